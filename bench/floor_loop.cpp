// The floor a pass is measured against: the same opens, appends and deletes
// done by a plain loop, with no journal or case-blind lookups (and no flags
// but with SYNCS = 8).
//
// floor_loop SOURCE DEST [SYNCS]
//   For each file in SOURCE: read it, append it to the file of the same name
//   in DEST (created when missing), delete it. With SYNCS = 2 the appended
//   file's data and DEST's entries are forced to the disk for every file.
//   With SYNCS = 4 each append is also guarded by a small record file made
//   and synced before it and removed after it, as a rollback journal is:
//   the record's entry, the record, the data, the record's removal.
//   With SYNCS = 6 it syncs where a journalled move of one file onto an
//   existing one must: the record's entry and the record, the source
//   folder, the data, a commit record, the source folder after the delete
//   (the record's removal unsynced). SYNCS = 7 adds DEST's entry of a new
//   file after its data. SYNCS = 5 is 6 with the last sync shared: the
//   source folder synced after every 64th delete (and at the end), as
//   several nodes' journals could share it; it measures what sharing saves.
//   SYNCS = 8 is 6 with the names a move under busy flags and a claim
//   changes: a flag in each folder, handed on from file to file by a
//   rename before the record; the source renamed to a claim name before
//   the first source sync, and the claim deleted in place of the source.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: floor_loop SOURCE DEST [SYNCS]\n");
        return 2;
    }
    std::string src = argv[1], dst = argv[2];
    int syncs = argc > 3 ? std::atoi(argv[3]) : 0;
    int dst_dir = open(dst.c_str(), O_RDONLY | O_DIRECTORY);
    int src_dir = open(src.c_str(), O_RDONLY | O_DIRECTORY);
    DIR* d = opendir(src.c_str());
    if (d == nullptr || dst_dir < 0) return 1;
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') names.push_back(e->d_name);
    }
    closedir(d);
    std::vector<char> buf(1 << 20);
    long moved = 0;
    bool names_change = syncs == 8;
    std::string flag;  // the flag both folders hold now, after a file's name
    if (names_change && !names.empty()) {
        flag = names.front() + ".bsy";
        for (int dir : {src_dir, dst_dir}) {
            int f = openat(dir, flag.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
            if (f < 0 || close(f) != 0) return 1;
        }
    }
    for (const std::string& n : names) {
        std::string from = src + "/" + n;
        std::string record = n + ".jnl";
        if (names_change) {
            std::string next = n + ".bsy";
            if (next != flag) {
                for (int dir : {dst_dir, src_dir}) {
                    if (renameat(dir, flag.c_str(), dir, next.c_str()) != 0) return 1;
                }
                flag = next;
            }
        }
        if (syncs >= 5) {
            int j = openat(dst_dir, record.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            if (j < 0 || write(j, buf.data(), 75) != 75 || fsync(dst_dir) != 0) return 1;
            if (pwrite(j, buf.data(), 46, 75) != 46 || fdatasync(j) != 0) return 1;
            int in = open(from.c_str(), O_RDONLY);
            if (names_change) {
                std::string claim = from + "$";
                if (in < 0 || rename(from.c_str(), claim.c_str()) != 0) return 1;
                from = claim;
            }
            int out = openat(dst_dir, n.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
            if (in < 0 || out < 0 || fsync(src_dir) != 0) return 1;
            for (;;) {
                ssize_t r = read(in, buf.data(), buf.size());
                if (r < 0) return 1;
                if (r == 0) break;
                if (write(out, buf.data(), static_cast<size_t>(r)) != r) return 1;
            }
            if (fdatasync(out) != 0) return 1;
            if (syncs >= 7 && fsync(dst_dir) != 0) return 1;
            if (pwrite(j, buf.data(), 21, 121) != 21 || fdatasync(j) != 0) return 1;
            close(j);
            close(out);
            close(in);
            if (unlink(from.c_str()) != 0) return 1;
            if ((syncs != 5 || ++moved % 64 == 0) && fsync(src_dir) != 0) return 1;
            if (unlinkat(dst_dir, record.c_str(), 0) != 0) return 1;
            continue;
        }
        if (syncs >= 4) {
            int j = openat(dst_dir, record.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            if (j < 0 || write(j, buf.data(), 46) != 46 || fsync(dst_dir) != 0 || fdatasync(j) != 0) return 1;
            close(j);
        }
        int in = open(from.c_str(), O_RDONLY);
        int out = openat(dst_dir, n.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
        if (in < 0 || out < 0) return 1;
        for (;;) {
            ssize_t r = read(in, buf.data(), buf.size());
            if (r < 0) return 1;
            if (r == 0) break;
            if (write(out, buf.data(), static_cast<size_t>(r)) != r) return 1;
        }
        if (syncs >= 1 && fdatasync(out) != 0) return 1;
        close(out);
        close(in);
        if (syncs >= 4 && unlinkat(dst_dir, record.c_str(), 0) != 0) return 1;
        if (syncs >= 2 && fsync(dst_dir) != 0) return 1;
        if (unlink(from.c_str()) != 0) return 1;
    }
    if (syncs == 5 && moved % 64 != 0 && fsync(src_dir) != 0) return 1;
    if (!flag.empty()) {
        for (int dir : {src_dir, dst_dir}) {
            if (unlinkat(dir, flag.c_str(), 0) != 0) return 1;
        }
    }
    return 0;
}
