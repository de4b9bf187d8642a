// The rollback journal: undo records of one node operation, kept in memory
// and in "NNNNnnnn.twj" in the destination outbound, each synced before the
// change it undoes, and the recovery of a journal left by a killed run.
#include "outbound/journal.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "outbound/shared_open.h"
#include "run/dos.h"
#include "run/le.h"
#include "run/log.h"
#include "run/settings.h"

namespace {

constexpr char JOURNAL_MAGIC[4] = {'T', 'W', 'J', '1'};
constexpr const char* JOURNAL_EXT = ".TWJ";

enum ChangeKind : char {
    KEEP = 'K',           // old length and the bytes from `from` on
    CREATED = 'C',        // remove
    RENAMED = 'R',        // rename back
    REMOVED_EMPTY = 'E',  // create again, empty
};

struct Change {
    char kind = KEEP;
    std::string path;   // host path
    std::string path2;  // RENAMED: the new name
    int32_t length = 0;
    int32_t from = 0;
    std::string bytes;
    int32_t record_at = 0;  // where its record starts in the journal file
};

// Without journal_begin the changes are still recorded, in memory only, so
// that a failure is put back all the same.
struct Journal {
    bool open = false;  // a journal file belongs to it
    char path[PATH_SIZE] = {};
    int handle = -1;  // the journal file, once the first change is recorded
    int32_t end = 0;  // length of the journal file
    std::vector<Change> changes;
};

Journal journal;

uint32_t checksum(const std::string& bytes) {
    uint32_t h = 2166136261u;
    for (unsigned char c : bytes) h = (h ^ c) * 16777619u;
    return h;
}

void put16(std::string& out, uint16_t v) {
    unsigned char b[2];
    put_le16(b, v);
    out.append(reinterpret_cast<char*>(b), 2);
}

void put32(std::string& out, uint32_t v) {
    unsigned char b[4];
    put_le32(b, v);
    out.append(reinterpret_cast<char*>(b), 4);
}

std::string encode(const Change& c) {
    std::string r(1, c.kind);
    put16(r, static_cast<uint16_t>(c.path.size()));
    r += c.path;
    put16(r, static_cast<uint16_t>(c.path2.size()));
    r += c.path2;
    put32(r, static_cast<uint32_t>(c.length));
    put32(r, static_cast<uint32_t>(c.from));
    put32(r, static_cast<uint32_t>(c.bytes.size()));
    r += c.bytes;
    put32(r, checksum(r));
    return r;
}

// Decodes the record at pos. 1: one record (pos moved behind it); 0: the
// record is cut short (a run killed while writing it: its change was never
// made); -1: the bytes are no record.
int decode(const std::string& data, std::size_t& pos, Change& c) {
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    std::size_t at = pos;
    auto have = [&](std::size_t n) { return at + n <= data.size(); };
    if (!have(3)) return 0;
    c.kind = data[at];
    if (c.kind != KEEP && c.kind != CREATED && c.kind != RENAMED && c.kind != REMOVED_EMPTY) return -1;
    std::size_t n = le16(p + at + 1);
    at += 3;
    if (!have(n + 2)) return 0;
    c.path.assign(data, at, n);
    at += n;
    n = le16(p + at);
    at += 2;
    if (!have(n + 12)) return 0;
    c.path2.assign(data, at, n);
    at += n;
    c.length = le32s(p + at);
    c.from = le32s(p + at + 4);
    n = le32(p + at + 8);
    at += 12;
    if (n > data.size() || !have(n + 4)) return 0;
    c.bytes.assign(data, at, n);
    at += n;
    if (le32(p + at) != checksum(data.substr(pos, at - pos))) return at + 4 == data.size() ? 0 : -1;
    pos = at + 4;
    return 1;
}

// The journal path of the node of file_name in dest_dir.
bool journal_path_of(char* out, const char* dest_dir, const char* file_name) {
    int n = std::snprintf(out, PATH_SIZE, "%s%.8s%s", dest_dir, file_name, JOURNAL_EXT);
    return n > 0 && n < PATH_SIZE;
}

bool write_all(int h, const std::string& bytes) {
    return dos_write(h, bytes.data(), static_cast<int32_t>(bytes.size())) == static_cast<int32_t>(bytes.size());
}

void close_journal_file() {
    if (journal.handle >= 0) dos_close(journal.handle);
    journal.handle = -1;
}

// Appends one record to the journal file (creating it first) and syncs it.
int persist(Change& c) {
    if (journal.handle < 0) {
        journal.handle = open_shared(nullptr, nullptr, journal.path, OPEN_UPDATE, settings.share_mode);
        if (journal.handle < 0) return -1;
        journal.end = 0;
        if (dos_truncate(journal.handle, 0) != 0 ||
            !write_all(journal.handle, std::string(JOURNAL_MAGIC, sizeof JOURNAL_MAGIC))) {
            close_journal_file();
            dos_delete(journal.path);
            log_message(LOG_ERROR, "Unable to write journal %s", journal.path);
            return -1;
        }
        journal.end = sizeof JOURNAL_MAGIC;
        dos_sync_folder(journal.path);
    }
    std::string rec = encode(c);
    c.record_at = journal.end;
    if (dos_seek(journal.handle, journal.end, DOS_SEEK_SET) != journal.end || !write_all(journal.handle, rec) ||
        dos_sync(journal.handle) != 0) {
        dos_truncate(journal.handle, journal.end);
        log_message(LOG_ERROR, "Unable to write journal %s", journal.path);
        return -1;
    }
    journal.end += static_cast<int32_t>(rec.size());
    return 0;
}

int record(Change c) {
    if (journal.open && persist(c) != 0) return -1;
    journal.changes.push_back(std::move(c));
    return 0;
}

bool host_of(const char* path, std::string& out) {
    char host[4096];
    if (!dos_host_path(path, host, sizeof host)) {
        log_message(LOG_ERROR, "Unable to journal %s", path);
        return false;
    }
    out = host;
    return true;
}

bool exists(const std::string& path) {
    DosStat st;
    return dos_stat(path.c_str(), &st) == 0;
}

// Puts back what one change did. 0, or -1 when it could not be undone.
int undo_one(const Change& c) {
    switch (c.kind) {
        case KEEP: {
            int h = dos_open(c.path.c_str(), DOS_O_BINARY | DOS_O_RDWR, DOS_SHARE_COMPAT);
            if (h < 0) return -1;
            int32_t n = static_cast<int32_t>(c.bytes.size());
            bool ok = dos_truncate(h, c.from) == 0 && dos_seek(h, c.from, DOS_SEEK_SET) == c.from &&
                      dos_write(h, c.bytes.data(), n) == n && dos_truncate(h, c.length) == 0 && dos_sync(h) == 0;
            dos_close(h);
            return ok ? 0 : -1;
        }
        case CREATED:
            if (!exists(c.path)) return 0;
            return dos_delete(c.path.c_str());
        case RENAMED:
            if (exists(c.path)) return 0;  // the rename never happened
            return dos_rename(c.path2.c_str(), c.path.c_str());
        case REMOVED_EMPTY: {
            if (exists(c.path)) return 0;
            int h = dos_open(c.path.c_str(), DOS_O_BINARY | DOS_O_WRONLY | DOS_O_CREAT, DOS_SHARE_COMPAT);
            if (h < 0) return -1;
            dos_close(h);
            return 0;
        }
        default:
            return -1;
    }
}

// Whether an older record than the one at i made the file path exist: then
// a rollback that was itself cut short may already have removed it again (or
// renamed it back), and there is nothing left to restore in it.
bool made_by_older(const std::vector<Change>& changes, std::size_t i, const std::string& path) {
    for (std::size_t j = 0; j < i; ++j) {
        const Change& c = changes[j];
        if ((c.kind == CREATED && c.path == path) || (c.kind == RENAMED && c.path2 == path)) return true;
    }
    return false;
}

int undo_all(const std::vector<Change>& changes, std::size_t down_to) {
    int result = 0;
    for (std::size_t i = changes.size(); i > down_to; --i) {
        const Change& c = changes[i - 1];
        if (c.kind == KEEP && !exists(c.path) && made_by_older(changes, i - 1, c.path)) continue;
        if (undo_one(c) != 0) result = -1;
    }
    for (std::size_t i = changes.size(); i > down_to; --i) dos_sync_folder(changes[i - 1].path.c_str());
    return result;
}

// Removes the journal file for good; false when it stays.
bool remove_journal_file(const char* path) {
    if (dos_delete(path) != 0 && dos_errno() != DOS_ENOENT) return false;
    dos_sync_folder(path);
    return true;
}

}  // namespace

int journal_begin(const char* dest_dir, const char* file_name) {
    journal_end();
    journal = Journal{};
    if (!journal_path_of(journal.path, dest_dir, file_name)) {
        log_message(LOG_ERROR, "Unable to journal %s%s", dest_dir, file_name);
        return -1;
    }
    journal.open = true;
    return 0;
}

int journal_keep(const char* path, int handle, int32_t from) {
    Change c;
    c.kind = KEEP;
    if (!host_of(path, c.path)) return -1;
    int32_t here = dos_seek(handle, 0, DOS_SEEK_CUR);
    c.length = dos_length(handle);
    if (here < 0 || c.length < 0) {
        log_message(LOG_ERROR, "Unable to read %s", path);
        return -1;
    }
    c.from = from < 0 ? 0 : from > c.length ? c.length : from;
    c.bytes.resize(static_cast<std::size_t>(c.length - c.from));
    int32_t n = static_cast<int32_t>(c.bytes.size());
    if (dos_seek(handle, c.from, DOS_SEEK_SET) != c.from || (n > 0 && dos_read(handle, c.bytes.data(), n) != n)) {
        dos_seek(handle, here, DOS_SEEK_SET);
        log_message(LOG_ERROR, "Unable to read %s", path);
        return -1;
    }
    dos_seek(handle, here, DOS_SEEK_SET);
    return record(std::move(c));
}

int journal_created(const char* path) {
    Change c;
    c.kind = CREATED;
    if (!host_of(path, c.path)) return -1;
    return record(std::move(c));
}

int journal_renamed(const char* from, const char* to) {
    Change c;
    c.kind = RENAMED;
    if (!host_of(from, c.path) || !host_of(to, c.path2)) return -1;
    return record(std::move(c));
}

int journal_removed_empty(const char* path) {
    Change c;
    c.kind = REMOVED_EMPTY;
    if (!host_of(path, c.path)) return -1;
    return record(std::move(c));
}

int journal_mark() {
    return static_cast<int>(journal.changes.size());
}

int journal_undo(int mark) {
    std::size_t down_to = mark < 0 ? 0 : static_cast<std::size_t>(mark);
    if (down_to >= journal.changes.size()) return 0;
    int result = undo_all(journal.changes, down_to);
    if (result != 0) {
        log_message(LOG_ERROR, "Unable to undo changes recorded in %s", journal.path);
        return -1;  // the records stay, for the next run's recovery
    }
    // The journal forgets what was undone, on disk as in memory.
    journal.end = journal.changes[down_to].record_at;
    journal.changes.resize(down_to);
    if (journal.handle >= 0) {
        dos_truncate(journal.handle, journal.end);
        dos_sync(journal.handle);
    }
    return 0;
}

int journal_commit() {
    for (const Change& c : journal.changes) {
        const std::string& changed = c.kind == RENAMED ? c.path2 : c.path;
        if (c.kind == KEEP || c.kind == CREATED || c.kind == RENAMED) {
            int h = dos_open(changed.c_str(), DOS_O_BINARY | DOS_O_RDONLY, DOS_SHARE_COMPAT);
            if (h < 0 && c.kind == KEEP) {
                log_message(LOG_ERROR, "Unable to sync %s", changed.c_str());
                return -1;
            }
            if (h >= 0) {
                int r = dos_sync(h);
                dos_close(h);
                if (r != 0) {
                    log_message(LOG_ERROR, "Unable to sync %s", changed.c_str());
                    return -1;
                }
            }
        }
        dos_sync_folder(changed.c_str());
    }
    close_journal_file();
    if (journal.end > 0 && !remove_journal_file(journal.path)) {
        log_message(LOG_ERROR, "Unable to remove journal %s", journal.path);
        return -1;
    }
    journal = Journal{};
    return 0;
}

void journal_end() {
    bool undone = journal_undo(0) == 0;
    close_journal_file();
    if (undone && journal.end > 0) remove_journal_file(journal.path);
    journal = Journal{};
}

int journal_recover(const char* dest_dir, const char* file_name) {
    char path[PATH_SIZE];
    if (!journal_path_of(path, dest_dir, file_name)) return 0;
    DosStat st;
    if (dos_stat(path, &st) != 0) return 0;
    int h = dos_open(path, DOS_O_BINARY | DOS_O_RDONLY, DOS_SHARE_COMPAT);
    std::string data(static_cast<std::size_t>(st.size), '\0');
    bool read_ok = h >= 0 && dos_read(h, data.data(), st.size) == st.size;
    if (h >= 0) dos_close(h);
    if (!read_ok) {
        log_message(LOG_ERROR, "Unable to read journal %s; %s left alone", path, node_address);
        return -1;
    }
    std::vector<Change> changes;
    // A journal cut inside its magic was made by a run killed before its
    // first change: nothing to undo.
    if (data.size() >= sizeof JOURNAL_MAGIC) {
        if (std::memcmp(data.data(), JOURNAL_MAGIC, sizeof JOURNAL_MAGIC) != 0) {
            log_message(LOG_ERROR, "Unable to read journal %s; %s left alone", path, node_address);
            return -1;
        }
        std::size_t pos = sizeof JOURNAL_MAGIC;
        while (pos < data.size()) {
            Change c;
            int r = decode(data, pos, c);
            if (r == 0) break;
            if (r < 0) {
                log_message(LOG_ERROR, "Unable to read journal %s; %s left alone", path, node_address);
                return -1;
            }
            changes.push_back(std::move(c));
        }
    }
    if (undo_all(changes, 0) != 0) {
        log_message(LOG_ERROR, "Unable to roll back journal %s; %s left alone", path, node_address);
        return -1;
    }
    if (!remove_journal_file(path)) {
        log_message(LOG_ERROR, "Unable to remove journal %s; %s left alone", path, node_address);
        return -1;
    }
    log_message(LOG_ERROR, "Interrupted run undone for %s (%d changes)", node_address,
                static_cast<int>(changes.size()));
    return 0;
}
