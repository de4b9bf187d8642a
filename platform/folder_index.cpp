// The folder index: the names of each folder the lookup has visited, read
// once and then kept current from inotify's notes.
//
// Why it can be current: the watch is set before the folder is read, so every
// creation, deletion and rename after the read is noted, by this program or
// any other (a tosser, binkd, another run); the kernel queues the note before
// the changing call returns. Once catch_up has applied the queued notes, the
// index says what a read of the folder at that moment would have said. The
// path mapping (dos_linux.cpp, map_path) catches up before it answers that a
// name is missing, and says there why a name found is used as it stands. A
// lost queue (overflow) drops every index; the next lookup reads the folder
// again.
#include "platform/folder_index.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <set>

namespace folder_index {
namespace {

char fold(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string upper(std::string_view s) {
    std::string u(s);
    for (char& c : u) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return u;
}

// Names in case-blind byte order, the letter-case variants of one name next
// to each other in byte order: the first of them is the all-upper-case form
// when it exists, and the all-upper-case form of a name is where its
// variants begin.
struct CaseBlindOrder {
    bool operator()(const std::string& a, const std::string& b) const {
        std::size_t n = a.size() < b.size() ? a.size() : b.size();
        for (std::size_t i = 0; i < n; ++i) {
            unsigned char x = static_cast<unsigned char>(fold(a[i])), y = static_cast<unsigned char>(fold(b[i]));
            if (x != y) return x < y;
        }
        if (a.size() != b.size()) return a.size() < b.size();
        return a < b;
    }
};

bool same_blind(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

bool starts_blind(std::string_view name, std::string_view prefix) {
    return name.size() >= prefix.size() && same_blind(name.substr(0, prefix.size()), prefix);
}

struct Folder {
    std::set<std::string, CaseBlindOrder> names;
    std::vector<std::string> paths;  // the host paths that lead here
    int fd = -1;                     // kept open for the folder's syncs, once one is asked for
};

// The notes' queue, the folders by watch and the watches by path. This and
// the table of open handles are the program's only state outside a call.
struct Index {
    int fd = -1;
    bool unusable = false;  // no inotify to be had: every lookup reads the folder
    std::map<int, Folder> folders;
    std::map<std::string, int> watches;
    std::set<std::string> remote;  // folders on a file system whose changes go unnoted
    bool held = false;             // see hold()
    bool stale = true;             // held, and not caught up since
};
Index g_index;

void drop_folder(int wd) {
    auto it = g_index.folders.find(wd);
    if (it == g_index.folders.end()) return;
    for (const std::string& p : it->second.paths) g_index.watches.erase(p);
    if (it->second.fd >= 0) close(it->second.fd);
    g_index.folders.erase(it);
    inotify_rm_watch(g_index.fd, wd);
}

void drop_all() {
    for (auto& [wd, folder] : g_index.folders) {
        inotify_rm_watch(g_index.fd, wd);
        if (folder.fd >= 0) close(folder.fd);
    }
    g_index.folders.clear();
    g_index.watches.clear();
}

// A name in a folder went away or was replaced: the paths through it (a
// folder or a link to one) may now lead elsewhere.
void drop_paths_below(const Folder& folder, const std::string& name) {
    std::vector<int> gone;
    for (const std::string& p : folder.paths) {
        std::string below = p + "/" + name;
        for (auto it = g_index.watches.lower_bound(below); it != g_index.watches.end(); ++it) {
            const std::string& k = it->first;
            if (k.compare(0, below.size(), below) != 0) break;
            if (k.size() == below.size() || k[below.size()] == '/') gone.push_back(it->second);
        }
    }
    for (int wd : gone) drop_folder(wd);
}

// A name of a folder made or gone. Each note sets the name's state, so
// applying a note again, or after this program applied its own change
// directly, ends where the folder is: the last note of a name is its state.
void set_name(Folder& folder, const std::string& name, bool present, bool replaced) {
    if (present) {
        folder.names.insert(name);
    } else {
        folder.names.erase(name);
    }
    if (!present || replaced) drop_paths_below(folder, name);
}

void apply(const inotify_event& e) {
    if ((e.mask & IN_Q_OVERFLOW) != 0) {
        drop_all();
        return;
    }
    auto it = g_index.folders.find(e.wd);
    if (it == g_index.folders.end()) return;
    if ((e.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) != 0) {
        drop_folder(e.wd);
        return;
    }
    if (e.len == 0) return;
    std::string name(e.name);
    if ((e.mask & (IN_CREATE | IN_MOVED_TO)) != 0) set_name(it->second, name, true, (e.mask & IN_MOVED_TO) != 0);
    if ((e.mask & (IN_DELETE | IN_MOVED_FROM)) != 0) set_name(it->second, name, false, true);
}

// A forked child shares the parent's queue: were it to read the queue, the
// parent would miss those notes. The child starts an index of its own.
void forget_after_fork() {
    if (g_index.fd >= 0) close(g_index.fd);
    g_index.fd = -1;
    for (auto& [wd, folder] : g_index.folders) {
        if (folder.fd >= 0) close(folder.fd);
    }
    g_index.folders.clear();
    g_index.watches.clear();
}

bool open_queue() {
    if (g_index.fd >= 0) return true;
    if (g_index.unusable) return false;
    static bool fork_handler = pthread_atfork(nullptr, nullptr, forget_after_fork) == 0;
    if (!fork_handler) {
        g_index.unusable = true;
        return false;
    }
    g_index.fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (g_index.fd < 0) g_index.unusable = true;
    return g_index.fd >= 0;
}

// Whether every change to the folder passes through this machine's kernel,
// so that inotify notes it: a local file system. On a network file system
// (NFS, SMB, a FUSE mount) another machine's tosser or mailer would change
// the folder unnoted; such a folder is read at each lookup, as it always was.
bool changes_are_noted(const std::string& dir) {
    if (g_index.remote.count(dir) != 0) return false;
    struct statfs fs;
    if (statfs(dir.c_str(), &fs) != 0) return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
        case 0xEF53UL:      // ext2, ext3, ext4
        case 0x9123683EUL:  // btrfs
        case 0x58465342UL:  // xfs
        case 0x01021994UL:  // tmpfs
        case 0x858458F6UL:  // ramfs
        case 0xF2F52010UL:  // f2fs
        case 0x3153464AUL:  // jfs
        case 0x52654973UL:  // reiserfs
        case 0x2FC12FC1UL:  // zfs
        case 0xCA451A4EUL:  // bcachefs
        case 0x794C7630UL:  // overlayfs
        case 0x4D44UL:      // vfat, msdos
        case 0x2011BAB0UL:  // exfat
            return true;
        default:
            g_index.remote.insert(dir);
            return false;
    }
}

constexpr uint32_t WATCHED = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                             IN_ONLYDIR;

// The index of the host folder dir, read now when it has none; nullptr when
// it cannot be indexed.
Folder* folder_of(const std::string& dir) {
    if (dir.empty() || dir[0] != '/') return nullptr;  // relative: the working folder may change
    auto known = g_index.watches.find(dir);
    if (known != g_index.watches.end()) return &g_index.folders[known->second];
    if (!open_queue() || !changes_are_noted(dir)) return nullptr;
    int wd = inotify_add_watch(g_index.fd, dir.c_str(), WATCHED);
    if (wd < 0) return nullptr;
    auto [it, fresh] = g_index.folders.try_emplace(wd);
    Folder& folder = it->second;
    if (fresh) {
        // Read after the watch is set: what changes during the read is noted
        // and applied by the next catch_up, and names are a set, so a name
        // both read and noted counts once.
        DIR* d = opendir(dir.c_str());
        if (d == nullptr) {
            g_index.folders.erase(it);
            inotify_rm_watch(g_index.fd, wd);
            return nullptr;
        }
        while (dirent* e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) folder.names.insert(e->d_name);
        }
        closedir(d);
    }
    // Another spelling of a folder already indexed shares its index.
    folder.paths.push_back(dir);
    g_index.watches[dir] = wd;
    catch_up();
    return g_index.watches.count(dir) != 0 ? &g_index.folders[wd] : nullptr;
}

}  // namespace

void hold(bool on) {
    g_index.held = on;
    g_index.stale = true;
}

void refresh() {
    g_index.stale = true;
}

bool settle() {
    if (g_index.held && !g_index.stale) return false;
    catch_up();
    return true;
}

void noted(const std::string& host_path, bool present) {
    std::size_t slash = host_path.rfind('/');
    if (slash == std::string::npos || slash + 1 == host_path.size()) return;
    std::string dir = slash == 0 ? std::string("/") : host_path.substr(0, slash);
    auto known = g_index.watches.find(dir);
    if (known == g_index.watches.end()) return;
    auto it = g_index.folders.find(known->second);
    if (it != g_index.folders.end()) set_name(it->second, host_path.substr(slash + 1), present, !present);
}

void catch_up() {
    g_index.stale = false;
    if (g_index.fd < 0) return;
    constexpr ssize_t LARGEST_NOTE = static_cast<ssize_t>(sizeof(inotify_event) + NAME_MAX + 1);
    alignas(inotify_event) char buf[65536];
    for (;;) {
        ssize_t n = read(g_index.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n < 0 && errno != EAGAIN) drop_all();
            return;
        }
        for (ssize_t at = 0; at < n;) {
            const inotify_event* e = reinterpret_cast<const inotify_event*>(buf + at);
            apply(*e);
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
        // A read hands out every note it has room for: with room left over,
        // the queue was empty, and another read would only say so.
        if (n <= static_cast<ssize_t>(sizeof buf) - LARGEST_NOTE) return;
    }
}

std::optional<std::string> find(const std::string& dir, const std::string& comp) {
    Folder* folder = folder_of(dir);
    if (folder == nullptr) return std::nullopt;
    const auto& names = folder->names;
    auto first = names.lower_bound(upper(comp));
    if (first == names.end() || !same_blind(*first, comp)) return std::string();
    if (names.count(comp) != 0) return comp;
    std::string low(comp);
    for (char& c : low) c = fold(c);
    if (names.count(low) != 0) return low;
    return *first;
}

int folder_fd(const std::string& dir) {
    Folder* folder = folder_of(dir);
    if (folder == nullptr) return -1;
    if (folder->fd < 0) folder->fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return folder->fd;
}

std::optional<std::vector<std::string>> names_from(const std::string& dir, std::string_view prefix) {
    Folder* folder = folder_of(dir);
    if (folder == nullptr) return std::nullopt;
    std::vector<std::string> out;
    for (auto it = folder->names.lower_bound(upper(prefix)); it != folder->names.end(); ++it) {
        if (!starts_blind(*it, prefix)) break;
        out.push_back(*it);
    }
    return out;
}

namespace {

std::set<std::string> g_root_names;  // part of the index: the root's names found so far

}  // namespace

bool root_has(const std::string& comp) {
    return g_root_names.count(comp) != 0;
}

void root_found(const std::string& comp) {
    g_root_names.insert(comp);
}

}  // namespace folder_index
