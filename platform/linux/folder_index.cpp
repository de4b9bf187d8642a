// The folder index: the names of each folder the lookup has visited, read
// once and then kept current from inotify's notes.
//
// Why it can be current: the watch is set before the folder is read, so every
// creation, deletion and rename after the read is noted, by this program or
// any other (a tosser, binkd, another run); the kernel queues the note before
// the changing call returns. Once catch_up has applied the queued notes, the
// index says what a read of the folder at that moment would have said. The
// path mapping (paths.cpp, map_path) catches up before it answers that a
// name is missing, and says there why a name found is used as it stands. A
// lost queue (overflow) drops every index; the next lookup reads the folder
// again.
#include "platform/linux/folder_index.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <set>
#include <string_view>

#include "platform/dos_path.h"

namespace folder_index {
namespace {

struct Folder {
    NameIndex names;
    std::vector<std::string> paths;  // the host paths that lead here
    int fd = -1;                     // kept open for the folder's syncs, once one is asked for
    // The upper-case forms of the names whose answers a remembered mapping
    // rests on (find_kept): a change of a name of one of them ends the epoch.
    std::vector<std::string> kept_answers;
};

// A remote folder's names, in case-blind order and, among names equal but for
// case, in byte order; and how many lookups it has answered since its read.
struct Listing {
    std::vector<std::string> names;
    std::size_t uses = 0;
};

bool listing_less(const std::string& a, const std::string& b) {
    int c = strcasecmp(a.c_str(), b.c_str());
    return c != 0 ? c < 0 : a < b;
}

// The notes' queue, the folders by watch and the watches by path, the root
// names found and the remote folders' listings (ARCHITECTURE.md lists the
// body's other state kept for the run).
struct Index {
    int fd = -1;
    bool unusable = false;  // no inotify to be had: every lookup reads the folder
    std::map<int, Folder> folders;
    std::map<std::string, int> watches;
    std::set<std::string> remote;  // folders on a file system whose changes go unnoted
    std::set<std::string> root_names;  // the root's names found so far (see root_has)
    std::map<std::string, Listing> listings;  // the remote folders' (see listed_variant)
    bool held = false;             // see hold()
    bool stale = true;             // held, and not caught up since
    // Changes whenever an answer of find_kept may have changed: a mapping
    // kept (keep_mapping) holds while the epoch is the same.
    uint64_t epoch = 0;
    // Folder parts of paths mapped in this epoch: where the path starts, its
    // folder part as given, and their host form. A handful (the outbounds
    // and flag folders), looked through in turn.
    struct KeptMapping {
        std::string base, given, host;
    };
    std::vector<KeptMapping> kept_mappings;
    uint64_t kept_epoch = 0;
    // The folder folder_of found last, by its path, in its epoch.
    std::string last_dir;
    Folder* last_folder = nullptr;
    uint64_t last_epoch = 0;
};
Index g_index;
constexpr std::size_t KEPT_MAPPINGS_MAX = 16;

void drop_folder(int wd) {
    auto it = g_index.folders.find(wd);
    if (it == g_index.folders.end()) return;
    ++g_index.epoch;
    for (const std::string& p : it->second.paths) g_index.watches.erase(p);
    if (it->second.fd >= 0) close(it->second.fd);
    g_index.folders.erase(it);
    inotify_rm_watch(g_index.fd, wd);
}

void drop_all() {
    ++g_index.epoch;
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
void set_name(Folder& folder, const std::string& name, bool present, bool replaced,
              NameType type = NameType::unknown) {
    if (!folder.kept_answers.empty() &&
        std::find(folder.kept_answers.begin(), folder.kept_answers.end(), dos_upper(name)) != folder.kept_answers.end()) {
        ++g_index.epoch;
    }
    if (present) {
        folder.names.insert(name, type);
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
    // A note says whether the name is a folder, not what else it is: the
    // search asks the kernel about any other (and a name renamed onto an
    // existing one loses the type the read gave it).
    if ((e.mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
        set_name(it->second, name, true, (e.mask & IN_MOVED_TO) != 0,
                 (e.mask & IN_ISDIR) != 0 ? NameType::folder : NameType::unknown);
    }
    if ((e.mask & (IN_DELETE | IN_MOVED_FROM)) != 0) set_name(it->second, name, false, true);
}

bool open_queue() {
    if (g_index.fd >= 0) return true;
    if (g_index.unusable) return false;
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

// The type a folder's listing gives a name. A link is what it points to,
// which may change unnoted, and some file systems give no types at all:
// those are unknown, and asked about each time.
NameType type_of(unsigned char d_type) {
    switch (d_type) {
        case DT_REG:
            return NameType::regular;
        case DT_DIR:
            return NameType::folder;
        case DT_LNK:
        case DT_UNKNOWN:
            return NameType::unknown;
        default:
            return NameType::other;  // a pipe, a socket, a device
    }
}

constexpr uint32_t WATCHED = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                             IN_ONLYDIR;

// The index of the host folder dir, read now when it has none; nullptr when
// it cannot be indexed.
Folder* folder_of(const std::string& dir) {
    if (dir.empty() || dir[0] != '/') return nullptr;  // relative: the working folder may change
    if (dir == "/") return nullptr;                     // the root: see root_has
    // A pass asks about one folder many times in a row; a folder dropped
    // ends the epoch, so the one last found is still there while it holds.
    if (g_index.last_folder != nullptr && g_index.last_epoch == g_index.epoch && g_index.last_dir == dir) {
        return g_index.last_folder;
    }
    auto known = g_index.watches.find(dir);
    if (known != g_index.watches.end()) {
        Folder* folder = &g_index.folders[known->second];
        g_index.last_dir = dir;
        g_index.last_folder = folder;
        g_index.last_epoch = g_index.epoch;
        return folder;
    }
    if (!open_queue() || !changes_are_noted(dir)) return nullptr;
    int wd = inotify_add_watch(g_index.fd, dir.c_str(), WATCHED);
    if (wd < 0) return nullptr;
    auto [it, fresh] = g_index.folders.try_emplace(wd);
    Folder& folder = it->second;
    if (fresh) {
        // Read after the watch is set: what changes during the read is noted
        // and applied by the next catch_up, and a name both read and noted
        // counts once, with the note's type.
        DIR* d = opendir(dir.c_str());
        if (d == nullptr) {
            g_index.folders.erase(it);
            inotify_rm_watch(g_index.fd, wd);
            return nullptr;
        }
        folder.names.assign([d](std::string_view& name, NameType& type) {
            for (;;) {
                dirent* e = readdir(d);
                if (e == nullptr) return false;
                if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
                name = e->d_name;
                type = type_of(e->d_type);
                return true;
            }
        });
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

std::optional<std::string> find(const std::string& dir, const std::string& comp, NameType* type) {
    Folder* folder = folder_of(dir);
    if (folder == nullptr) return std::nullopt;
    return folder->names.find(comp, type);
}

std::optional<std::string> find_kept(const std::string& dir, const std::string& comp, NameType* type) {
    Folder* folder = folder_of(dir);
    if (folder == nullptr) return std::nullopt;
    std::string up = dos_upper(comp);
    if (std::find(folder->kept_answers.begin(), folder->kept_answers.end(), up) == folder->kept_answers.end()) {
        folder->kept_answers.push_back(std::move(up));
    }
    return folder->names.find(comp, type);
}

const std::string* kept_mapping(std::string_view base, std::string_view given) {
    if (g_index.kept_epoch != g_index.epoch) return nullptr;
    for (const Index::KeptMapping& k : g_index.kept_mappings) {
        if (k.given == given && k.base == base) return &k.host;
    }
    return nullptr;
}

void keep_mapping(std::string_view base, std::string_view given, const std::string& host) {
    if (g_index.kept_epoch != g_index.epoch) {
        g_index.kept_mappings.clear();
        g_index.kept_epoch = g_index.epoch;
    }
    // A run that maps more folders than that starts the memory over.
    if (g_index.kept_mappings.size() >= KEPT_MAPPINGS_MAX) g_index.kept_mappings.clear();
    g_index.kept_mappings.push_back(Index::KeptMapping{std::string(base), std::string(given), host});
}

int folder_fd(const std::string& dir) {
    Folder* folder = folder_of(dir);
    if (folder == nullptr) return -1;
    if (folder->fd < 0) folder->fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return folder->fd;
}

NameType type_of(const std::string& dir, const std::string& name) {
    Folder* folder = folder_of(dir);
    return folder == nullptr ? NameType::unknown : folder->names.type_of(name);
}

std::optional<std::size_t> count_names(const std::string& dir, std::string_view prefix) {
    Folder* folder = folder_of(dir);
    if (folder == nullptr) return std::nullopt;
    return folder->names.count_from(prefix);
}

bool for_each_name(const std::string& dir, std::string_view prefix,
                   const std::function<void(std::string_view, NameType)>& fn) {
    Folder* folder = folder_of(dir);
    if (folder == nullptr) return false;
    folder->names.for_each_from(prefix, fn);
    return true;
}

void forget() {
    ++g_index.epoch;
    if (g_index.fd >= 0) close(g_index.fd);
    g_index.fd = -1;
    for (auto& [wd, folder] : g_index.folders) {
        if (folder.fd >= 0) close(folder.fd);
    }
    g_index.folders.clear();
    g_index.watches.clear();
    g_index.listings.clear();
}

namespace {

// A listing's key: the folder's path, a relative one from the working
// folder (which a test changes between folders).
std::string listing_key(const std::string& dir) {
    if (!dir.empty() && dir[0] == '/') return dir;
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) return dir;
    return std::string(cwd) + "/" + (dir.empty() ? std::string(".") : dir);
}

}  // namespace

void listed(const std::string& dir, std::vector<std::string> names) {
    std::sort(names.begin(), names.end(), listing_less);
    Listing& l = g_index.listings[listing_key(dir)];
    l.names = std::move(names);
    l.uses = 0;
}

std::optional<std::string> listed_variant(const std::string& dir, const std::string& comp) {
    const std::string key = listing_key(dir);
    auto it = g_index.listings.find(key);
    if (it == g_index.listings.end() || it->second.uses >= std::max<std::size_t>(64, it->second.names.size())) {
        DIR* d = opendir(dir.empty() ? "." : dir.c_str());
        if (d == nullptr) return std::nullopt;
        std::vector<std::string> names;
        while (dirent* e = readdir(d)) names.emplace_back(e->d_name);
        closedir(d);
        listed(dir, std::move(names));
        it = g_index.listings.find(key);
    }
    Listing& l = it->second;
    ++l.uses;
    // The first name not below comp in case-blind order is its first match,
    // if any: among names equal but for case, the lowest in byte order.
    auto at = std::lower_bound(l.names.begin(), l.names.end(), comp, [](const std::string& a, const std::string& c) {
        return strcasecmp(a.c_str(), c.c_str()) < 0;
    });
    if (at != l.names.end() && strcasecmp(at->c_str(), comp.c_str()) == 0) return *at;
    return std::string();
}

void forget_listings() {
    g_index.listings.clear();
}

void forget_listing(const std::string& dir) {
    g_index.listings.erase(listing_key(dir));
}

bool root_has(const std::string& comp) {
    return g_index.root_names.count(comp) != 0;
}

void root_found(const std::string& comp) {
    g_index.root_names.insert(comp);
}

}  // namespace folder_index
