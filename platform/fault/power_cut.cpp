// The power cut of the fault seam: while a power-cut plan is armed, an undo
// log in memory of what it would take to bring every file and folder back to
// what the disk is sure to hold, applied at the cut before the process dies.
//
// For each file (by device and inode): the bytes each write overwrote and the
// length before it, since the file's last data sync. For the folders: the
// entries created (by an open or a link), renamed and removed since each
// folder's last sync (a rename counts in the folder it renames into). At the
// cut, each file keeps the first K of its unsynced changes and loses the
// rest, the unsynced folder entries are reversed newest first, and the
// process dies as by SIGKILL. The seam reaches the host directly here: this
// is test machinery below the platform layer, not a platform call of the
// program.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "platform/fault/seam.h"

namespace fault_seam {
namespace {

struct DataChange {
    off_t offset = 0;
    off_t length_before = 0;
    std::string old_bytes;  // what lay at offset before (within length_before)
};

struct FileUndo {
    int fd = -1;  // the seam's own read-write opening of the inode
    std::vector<DataChange> changes;
};

enum class EntryKind { Create, Rename, Delete };

struct EntryOp {
    EntryKind kind = EntryKind::Create;
    std::string folder;  // the folder whose sync makes it durable
    std::string path;    // created, renamed to, or removed
    std::string from;    // renamed from
    int fd = -1;         // a removed file: an opening that keeps its inode
    mode_t mode = 0600;
};

struct UndoLog {
    std::map<std::pair<dev_t, ino_t>, FileUndo> files;
    std::vector<EntryOp> entries;
};

UndoLog g_undo;

bool armed() {
    return settings().power_armed;
}

// The undo record of the file open on fd, made on its first unsynced change.
FileUndo* undo_for(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    auto key = std::make_pair(st.st_dev, st.st_ino);
    auto it = g_undo.files.find(key);
    if (it != g_undo.files.end()) return &it->second;
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    int own = ::open(self.c_str(), O_RDWR | O_CLOEXEC);
    if (own < 0) return nullptr;
    FileUndo& u = g_undo.files[key];
    u.fd = own;
    return &u;
}

void note_entry(EntryOp op) {
    if (armed()) g_undo.entries.push_back(std::move(op));
}

void copy_into(int from, const std::string& path, mode_t mode) {
    int to = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode & 07777);
    if (to < 0) return;
    char buf[65536];
    off_t at = 0;
    while (true) {
        ssize_t got = pread(from, buf, sizeof buf, at);
        if (got <= 0) break;
        if (::write(to, buf, static_cast<size_t>(got)) != got) break;
        at += got;
    }
    ::close(to);
}

}  // namespace

std::string folder_of(const std::string& host) {
    std::size_t slash = host.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : host.substr(0, slash);
}

void note_data_change(int fd, off_t offset, off_t n) {
    if (!armed()) return;
    FileUndo* u = undo_for(fd);
    if (u == nullptr) return;
    struct stat st;
    if (fstat(u->fd, &st) != 0) return;
    DataChange c;
    c.length_before = st.st_size;
    c.offset = offset;
    off_t end = n < 0 ? st.st_size : std::min<off_t>(offset + n, st.st_size);
    if (end > offset) {
        c.old_bytes.resize(static_cast<std::size_t>(end - offset));
        ssize_t got = pread(u->fd, c.old_bytes.data(), c.old_bytes.size(), offset);
        c.old_bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    }
    u->changes.push_back(std::move(c));
}

void note_data_sync(int fd) {
    if (!armed()) return;
    struct stat st;
    if (fstat(fd, &st) != 0) return;
    auto it = g_undo.files.find(std::make_pair(st.st_dev, st.st_ino));
    if (it == g_undo.files.end()) return;
    ::close(it->second.fd);
    g_undo.files.erase(it);
}

void note_folder_sync(const std::string& folder) {
    if (!armed()) return;
    std::vector<EntryOp> kept;
    for (EntryOp& e : g_undo.entries) {
        if (e.folder == folder) {
            if (e.fd >= 0) ::close(e.fd);
        } else {
            kept.push_back(std::move(e));
        }
    }
    g_undo.entries = std::move(kept);
}

void note_created(const std::string& host) {
    if (host.empty()) return;
    EntryOp op;
    op.kind = EntryKind::Create;
    op.path = host;
    op.folder = folder_of(host);
    note_entry(std::move(op));
}

void note_renamed(const std::string& from, const std::string& to) {
    if (from.empty()) return;
    EntryOp op;
    op.kind = EntryKind::Rename;
    op.from = from;
    op.path = to;
    op.folder = folder_of(to);
    note_entry(std::move(op));
}

int keep_for_delete(const std::string& host, mode_t* mode) {
    struct stat st;
    if (!armed() || host.empty() || ::lstat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    *mode = st.st_mode;
    return ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
}

void note_deleted(const std::string& host, int kept, mode_t mode, bool done) {
    if (kept < 0) return;
    if (!done || !armed()) {
        ::close(kept);
        return;
    }
    EntryOp op;
    op.kind = EntryKind::Delete;
    op.path = host;
    op.folder = folder_of(host);
    op.fd = kept;
    op.mode = mode;
    g_undo.entries.push_back(std::move(op));
}

void clear_undo_log() {
    for (auto& [key, u] : g_undo.files) ::close(u.fd);
    for (EntryOp& e : g_undo.entries) {
        if (e.fd >= 0) ::close(e.fd);
    }
    g_undo = UndoLog();
}

void power_cut(int keep) {
    for (auto& [key, u] : g_undo.files) {
        for (std::size_t i = u.changes.size(); i > static_cast<std::size_t>(keep); --i) {
            const DataChange& c = u.changes[i - 1];
            if (!c.old_bytes.empty()) (void)!pwrite(u.fd, c.old_bytes.data(), c.old_bytes.size(), c.offset);
            (void)!ftruncate(u.fd, c.length_before);
        }
    }
    for (auto it = g_undo.entries.rbegin(); it != g_undo.entries.rend(); ++it) {
        switch (it->kind) {
            case EntryKind::Create:
                ::unlink(it->path.c_str());
                break;
            case EntryKind::Rename:
                ::rename(it->path.c_str(), it->from.c_str());
                break;
            case EntryKind::Delete:
                copy_into(it->fd, it->path, it->mode);
                break;
        }
    }
    kill(getpid(), SIGKILL);
    _exit(137);
}

}  // namespace fault_seam
