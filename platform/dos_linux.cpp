// The Linux body of the platform layer: DOS paths mapped onto the host with
// case-blind lookup, file services with DOS error numbers, the directory
// search, text streams, console, clock and keyboard, the locks and unnamed
// files of the flags, and the stop requests of signals.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "platform/dos_host.h"
#include "platform/dos_path.h"
#include "platform/folder_index.h"

namespace {

DosError map_errno(int e) {
    switch (e) {
        case ENOENT:
        case ENOTDIR:
        case ENAMETOOLONG:
            return DosError::no_file;
        case EACCES:
        case EPERM:
        case EROFS:
        case EBUSY:
        case ETXTBSY:
        case EISDIR:
            return DosError::access;
        case EEXIST:
        case ENOTEMPTY:
            return DosError::exists;
        case EINVAL:
            return DosError::invalid;
        case EMFILE:
        case ENFILE:
            return DosError::too_many;
        case ENOSPC:
        case EDQUOT:
            return DosError::disk_full;
        default:
            return DosError::unknown;
    }
}

DosError host_error() {
    return map_errno(errno);
}

// ---- path mapping -------------------------------------------------------

bool is_sep(char c) {
    return c == '\\' || c == '/';
}

bool exists_exact(const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

std::string join(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    if (dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

// The real name of comp in host folder dir, or "" when it exists in no case.
// The folder index answers when it can (indexed is then set); a folder it
// cannot index is looked at here, as the index would.
std::string find_in_folder(const std::string& dir, const std::string& comp, bool* indexed) {
    if (dir == "/") {
        // The root is looked at by its exact names (see folder_index.h),
        // once each; a name in another case is looked for as before.
        if (folder_index::root_has(comp)) {
            *indexed = true;
            return comp;
        }
        if (exists_exact(join(dir, comp))) {
            folder_index::root_found(comp);
            *indexed = true;
            return comp;
        }
    }
    if (std::optional<std::string> known = folder_index::find(dir, comp)) {
        *indexed = true;
        return *known;
    }
    *indexed = false;
    if (exists_exact(join(dir, comp))) return comp;
    std::string low = dos_lower(comp);
    if (low != comp && exists_exact(join(dir, low))) return low;
    DIR* d = opendir(dir.empty() ? "." : dir.c_str());
    if (d == nullptr) return std::string();
    std::string best;
    while (dirent* e = readdir(d)) {
        if (strcasecmp(e->d_name, comp.c_str()) == 0 && (best.empty() || best > e->d_name)) best = e->d_name;
    }
    closedir(d);
    return best;
}

// A path mapped onto the host. The components that exist keep their real
// case; the rest are lower case. exists tells whether the whole path exists
// (in some case).
struct Mapped {
    std::string host;
    bool exists = false;
    bool indexed = false;  // exists is the folder index's answer
    bool missed = false;   // the index said some component exists in no case
    bool used = false;     // the index answered for some component
};

// Maps a DOS or host path onto the host with the index as it stands; no_file
// for an unmapped drive.
DosResult<Mapped> map_path_now(const std::string& p) {
    std::string base;
    std::size_t i = 0;
    if (p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]))) {
        std::string var = "TARNWICK_DRIVE_";
        var += static_cast<char>(std::toupper(static_cast<unsigned char>(p[0])));
        const char* root = std::getenv(var.c_str());
        if (root == nullptr || *root == '\0') return DosError::no_file;
        base = root;
        i = 2;
    } else if (!p.empty() && is_sep(p[0])) {
        base = "/";
    }
    std::string cur = base;
    bool found = true;
    // The last component's answer came from the folder index (see map_path
    // for how far it is trusted): no need to ask the kernel again.
    bool last_indexed = false;
    bool missed = false;
    bool used = false;
    while (i < p.size()) {
        while (i < p.size() && is_sep(p[i])) ++i;
        std::size_t j = i;
        while (j < p.size() && !is_sep(p[j])) ++j;
        if (j > i) {
            std::string c = p.substr(i, j - i);
            last_indexed = false;
            if (c == "." || c == "..") {
                cur = cur.empty() ? c : join(cur, c);
            } else {
                std::string real = found ? find_in_folder(cur, c, &last_indexed) : std::string();
                if (real.empty() && last_indexed) missed = true;
                if (last_indexed) used = true;
                if (real.empty()) {
                    found = false;
                    real = dos_lower(c);
                }
                cur = join(cur, real);
            }
        }
        i = j;
    }
    Mapped m;
    m.host = cur.empty() ? std::string(".") : cur;
    m.indexed = last_indexed;
    m.missed = missed;
    m.used = used;
    m.exists = found && (last_indexed || exists_exact(m.host));
    return m;
}

// Maps a path onto the host. Which answers of the index are exact and which
// advisory. The index takes in this program's own creations, renames and
// deletions at once (noted), and other programs' changes when it catches
// up. An answer that a name exists in no case is exact, as of now: the index
// first takes in every change noted so far, then maps again; so is every
// answer of a mapping asked fresh, which a create asks for, so that a new
// name is made in lower case. Only while the run holds the names of a node
// (dos_hold_names: from just before it makes the node's busy flags until it
// is done with the node) is that catch-up made once for the two flags and
// once more after both are held (dos_refresh_names), at the first lookup
// that needs it, and the rest of the node's lookups are exact as of then:
// under the node's busy flags no program that honours them changes the
// node's files, and what one that does not could do is what it always could
// between a lookup and the call acting on it, add a letter-case variant of a
// name, while the kernel still decides on the exact name (an exclusive
// create fails, a link or rename never replaces). An answer that a name
// exists is taken as the index stands, since the call that acts on the name
// asks the kernel anyway: an open, status, delete or rename of a name
// another program removed meanwhile fails with no_file, and is then tried
// once more with the index caught up (on_mapped); a refusal that would rest
// on it alone (an exclusive create, a rename or link onto the name) is made
// only after a catch-up.
DosResult<Mapped> map_path(const std::string& p, bool fresh = false) {
    if (fresh) (void)folder_index::settle();
    DosResult<Mapped> m = map_path_now(p);
    if (!fresh && m.ok() && m.value().missed && folder_index::settle()) m = map_path_now(p);
    return m;
}

DosError error_of(DosError e) {
    return e;
}
template <typename T>
DosError error_of(const DosResult<T>& r) {
    return r.error();
}

// Runs act on the mapping of path. When it fails for a name that is not
// there, or that is, and the mapping rested on a found name of the index,
// the index catches up and act runs once more if the mapping changed: the
// found name was gone or was no longer the one the rules pick.
template <typename Act>
auto on_mapped(const std::string& path, Act act, bool fresh = false) -> decltype(act(Mapped{})) {
    DosResult<Mapped> m = map_path(path, fresh);
    if (!m.ok()) return m.error();
    auto r = act(m.value());
    DosError e = error_of(r);
    // A failure on a name the index said was missing is final: misses are
    // answered as exactly as map_path can.
    if ((e != DosError::no_file && e != DosError::exists) || !m.value().used || !m.value().exists) return r;
    folder_index::catch_up();
    DosResult<Mapped> again = map_path_now(path);
    if (!again.ok() || (again.value().host == m.value().host && again.value().exists == m.value().exists)) return r;
    return act(again.value());
}

// The host paths the open handles were opened on (for the seam's patterns).
std::map<int, std::string> g_handles;

int32_t size32(off_t v) {
    return v > INT32_MAX ? INT32_MAX : static_cast<int32_t>(v);
}

DosStat stat_of(const struct stat& s) {
    DosStat st;
    st.is_dir = S_ISDIR(s.st_mode);
    st.is_regular = S_ISREG(s.st_mode);
    st.size = st.is_dir ? 0 : size32(s.st_size);
    st.device = static_cast<uint64_t>(s.st_dev);
    st.inode = static_cast<uint64_t>(s.st_ino);
    st.modified = static_cast<int32_t>(s.st_mtime);
    st.links = s.st_nlink > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(s.st_nlink);
    return st;
}

// The folder of a host path ("." for a bare name).
std::string host_folder(const std::string& host) {
    std::size_t slash = host.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : host.substr(0, slash);
}

// ---- owners of the files made as root ----------------------------------

// The owners (user and group) that files made as root were given, and the
// owner of each folder a file was made in, looked at once per run.
std::set<std::pair<uid_t, gid_t>> g_owners_given;
std::map<std::string, std::pair<uid_t, gid_t>> g_folder_owners;

// Run as root, a file made in a folder takes the folder's owner and group
// while it is still unnamed or just made, so that the mailer and the tosser,
// which run as that owner, may append to it, truncate and delete it. Run as
// anyone else, the file is that user's as it should be, and chown is refused
// anyway (as it is to a sandboxed run): nothing is tried. A refusal as root
// leaves the file as it is: it is no reason to stop the run.
void give_to_folder_owner(int fd, const std::string& dir) {
    static const bool root = geteuid() == 0;
    static const gid_t group = getegid();
    if (!root) return;
    auto known = g_folder_owners.find(dir);
    if (known == g_folder_owners.end()) {
        struct stat folder;
        if (::stat(dir.c_str(), &folder) != 0) return;
        known = g_folder_owners.emplace(dir, std::make_pair(folder.st_uid, folder.st_gid)).first;
    }
    const auto [uid, gid] = known->second;
    if (uid == 0 && gid == group) return;
    if (fchown(fd, uid, gid) != 0) return;
    g_owners_given.insert({uid, gid});
}

// A stop asked for by a signal; the handler does nothing else.
volatile sig_atomic_t g_stop = 0;

void note_stop(int) {
    g_stop = 1;
}

// ---- keyboard -----------------------------------------------------------

// Whether the terminal on standard input is this process's to use: a
// process outside the terminal's foreground process group (a background
// job) would be stopped by the system at its first change of the mode. A
// terminal that is not the process's controlling one has no job control.
bool terminal_is_ours() {
    if (isatty(0) != 1) return false;
    pid_t fg = tcgetpgrp(0);
    if (fg == -1) return errno == ENOTTY;
    return fg == getpgrp();
}

// Runs fn with the terminal in non-canonical, no-echo mode, for that
// instant only; the mode is changed with TCSANOW, so typed-ahead input stays
// pending, and put back before returning. A signal meanwhile is only noted,
// so nothing ends the process between the two changes.
template <typename Fn>
int with_raw_terminal(int vmin, Fn fn) {
    termios old;
    if (tcgetattr(0, &old) != 0) return fn();
    termios raw = old;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_cc[VMIN] = static_cast<cc_t>(vmin);
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(0, TCSANOW, &raw) != 0) return fn();
    int r = fn();
    while (tcsetattr(0, TCSANOW, &old) != 0 && errno == EINTR) {
    }
    return r;
}

// Sleeps ms milliseconds, ending early at a stop request.
void sleep_ms(int ms) {
    struct timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    while (g_stop == 0 && nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

int32_t now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int32_t>((ts.tv_sec % 1000000) * 1000 + ts.tv_nsec / 1000000);
}

// Writes n bytes at pos, or at the file's position when pos is negative:
// the count written, short when the disk is full, as DOS reports it.
DosResult<int32_t> write_whole(int handle, const void* buf, int32_t n, off_t pos) {
    if (n < 0) return DosError::invalid;
    const char* p = static_cast<const char*>(buf);
    int32_t put = 0;
    while (put < n) {
        std::size_t left = static_cast<std::size_t>(n - put);
        ssize_t w = pos < 0 ? ::write(handle, p + put, left) : ::pwrite(handle, p + put, left, pos + put);
        if (w < 0) {
            if (errno == EINTR) continue;
            if (put > 0 || errno == ENOSPC || errno == EDQUOT) break;
            return host_error();
        }
        put += static_cast<int32_t>(w);
    }
    return put;
}

}  // namespace

namespace dos_host {

void hold_names(bool held) {
    folder_index::hold(held);
}

void refresh_names() {
    folder_index::refresh();
}

std::string mapped(const std::string& path) {
    DosResult<Mapped> m = map_path(path);
    return m.ok() ? m.value().host : std::string();
}

std::string handle_path(int handle) {
    auto it = g_handles.find(handle);
    return it == g_handles.end() ? std::string() : it->second;
}

DosResult<int> open(const std::string& path, unsigned flags, int share) {
    (void)share;  // Linux has no DOS sharing modes.
    int mode;
    switch (flags & 3u) {
        case DOS_O_WRONLY:
            mode = O_WRONLY;
            break;
        case DOS_O_RDWR:
            mode = O_RDWR;
            break;
        case DOS_O_RDONLY:
            mode = O_RDONLY;
            break;
        default:
            return DosError::invalid;
    }
    return on_mapped(path, [flags, mode](const Mapped& m) -> DosResult<int> {
        int how = mode;
        if ((flags & DOS_O_CREAT) != 0) {
            if ((flags & DOS_O_EXCL) != 0) {
                // A case variant counts as existing; the kernel then checks the
                // exact name, which is what arbitrates between processes.
                if (m.exists) return DosError::exists;
                how |= O_CREAT | O_EXCL;
            } else {
                how |= O_CREAT;
            }
        }
        int fd = ::open(m.host.c_str(), how | O_CLOEXEC, 0666);
        if (fd < 0) return host_error();
        if ((how & O_CREAT) != 0 && !m.exists) {
            folder_index::noted(m.host, true);
            give_to_folder_owner(fd, host_folder(m.host));
        }
        // Only a read-only open succeeds on a folder (the others fail with
        // EISDIR, access), so only it needs to look.
        struct stat st;
        if ((how & O_ACCMODE) == O_RDONLY && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
            ::close(fd);
            return DosError::access;
        }
        g_handles[fd] = m.host;
        return fd;
    }, (flags & (DOS_O_CREAT | DOS_O_EXCL)) == DOS_O_CREAT);
}

DosError close(int handle) {
    g_handles.erase(handle);
    if (::close(handle) != 0) return host_error();
    return DosError::none;
}

DosResult<int32_t> read(int handle, void* buf, int32_t n) {
    if (n < 0) return DosError::invalid;
    char* p = static_cast<char*>(buf);
    int32_t got = 0;
    while (got < n) {
        ssize_t r = ::read(handle, p + got, static_cast<size_t>(n - got));
        if (r < 0) {
            if (errno == EINTR) continue;
            if (got > 0) break;
            return host_error();
        }
        if (r == 0) break;
        got += static_cast<int32_t>(r);
    }
    return got;
}

DosResult<int32_t> write(int handle, const void* buf, int32_t n) {
    return write_whole(handle, buf, n, -1);
}

DosResult<int32_t> read_at(int handle, int32_t pos, void* buf, int32_t n) {
    if (n < 0 || pos < 0) return DosError::invalid;
    char* p = static_cast<char*>(buf);
    int32_t got = 0;
    while (got < n) {
        ssize_t r = ::pread(handle, p + got, static_cast<size_t>(n - got), static_cast<off_t>(pos) + got);
        if (r < 0) {
            if (errno == EINTR) continue;
            if (got > 0) break;
            return host_error();
        }
        got += static_cast<int32_t>(r);
        // A regular file reads short only at its end.
        if (r == 0 || got < n) break;
    }
    return got;
}

DosResult<int32_t> write_at(int handle, int32_t pos, const void* buf, int32_t n) {
    if (pos < 0) return DosError::invalid;
    return write_whole(handle, buf, n, pos);
}

DosResult<int32_t> copy_range(int from, int32_t from_pos, int to, int32_t to_pos, int32_t n) {
    if (n < 0 || from_pos < 0 || to_pos < 0) return DosError::invalid;
    int32_t done = 0;
    // In the kernel when both sides lie alike within a page (a whole copy):
    // no bytes through this process, and on a file system that shares
    // extents, none copied at all. Between unlike offsets (an append behind
    // a packet's messages) the kernel copies page by page, slower than a
    // large buffer (ext4: 0.115 s against 0.076 s for 200 MiB with the
    // data sync).
    constexpr int32_t PAGE = 4096;
    bool in_kernel = from_pos % PAGE == to_pos % PAGE;
    while (done < n && in_kernel) {
        loff_t in = static_cast<loff_t>(from_pos) + done, out = static_cast<loff_t>(to_pos) + done;
        ssize_t c = copy_file_range(from, &in, to, &out, static_cast<size_t>(n - done), 0);
        if (c < 0) {
            if (errno == EINTR) continue;
            if (errno == ENOSPC || errno == EDQUOT) return done;  // a full disk is a short count
            // Not between these files (another file system, an old kernel):
            // the bytes go through a buffer instead.
            if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF) {
                in_kernel = false;
                break;
            }
            if (done > 0) return done;
            return host_error();
        }
        if (c == 0) return done;
        done += static_cast<int32_t>(c);
    }
    if (done == n) return done;
    std::vector<char> buf(static_cast<std::size_t>(std::min<int32_t>(n - done, 1024 * 1024)));
    while (done < n) {
        int32_t want = std::min<int32_t>(n - done, static_cast<int32_t>(buf.size()));
        DosResult<int32_t> got = read_at(from, from_pos + done, buf.data(), want);
        if (!got.ok()) return done > 0 ? DosResult<int32_t>(done) : got;
        if (got.value() == 0) break;
        DosResult<int32_t> put = write_at(to, to_pos + done, buf.data(), got.value());
        if (!put.ok()) return done > 0 ? DosResult<int32_t>(done) : put;
        done += put.value();
        if (put.value() < got.value() || got.value() < want) break;
    }
    return done;
}

DosResult<int32_t> seek(int handle, int32_t pos, int whence) {
    int w = whence == DOS_SEEK_CUR ? SEEK_CUR : whence == DOS_SEEK_END ? SEEK_END : SEEK_SET;
    off_t r = lseek(handle, static_cast<off_t>(pos), w);
    if (r < 0) return host_error();
    if (r > INT32_MAX) return DosError::invalid;
    return static_cast<int32_t>(r);
}

DosResult<int32_t> length(int handle) {
    struct stat st;
    if (fstat(handle, &st) != 0) return host_error();
    if (st.st_size > INT32_MAX) return DosError::invalid;
    return static_cast<int32_t>(st.st_size);
}

DosError truncate(int handle, int32_t len) {
    if (len < 0) return DosError::invalid;
    while (ftruncate(handle, static_cast<off_t>(len)) != 0) {
        if (errno != EINTR) return host_error();
    }
    return DosError::none;
}

DosError sync(int handle) {
    if (fdatasync(handle) != 0) return host_error();
    return DosError::none;
}

DosError sync_folder(const std::string& path) {
    DosResult<Mapped> m = map_path(path);
    if (!m.ok()) return m.error();
    std::string dir = host_folder(m.value().host);
    // An indexed folder keeps a handle open for its syncs.
    int kept = folder_index::folder_fd(dir);
    if (kept >= 0) return fsync(kept) != 0 ? host_error() : DosError::none;
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return host_error();
    int r = fsync(fd);
    DosError err = r != 0 ? host_error() : DosError::none;
    ::close(fd);
    return err;
}

DosError remove(const std::string& path) {
    return on_mapped(path, [](const Mapped& m) {
        if (m.indexed && !m.exists) return DosError::no_file;
        // unlink refuses a folder (EISDIR: access).
        if (unlink(m.host.c_str()) != 0) return host_error();
        folder_index::noted(m.host, false);
        return DosError::none;
    });
}

// The no-replace rename of an existing mapped file onto target.
static DosError rename_mapped(const Mapped& f, const std::string& target) {
    if (!f.exists) return DosError::no_file;
    const char* a = f.host.c_str();
    const char* b = target.c_str();
    if (renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_NOREPLACE) != 0) {
        if (errno != EINVAL && errno != ENOSYS) return host_error();
        // A file system without the no-replace rename: link never replaces either.
        if (::link(a, b) != 0) return host_error();
        if (unlink(a) != 0) {
            DosError err = host_error();
            unlink(b);
            return err;
        }
    }
    folder_index::noted(f.host, false);
    folder_index::noted(target, true);
    return DosError::none;
}

DosError rename(const std::string& from, const std::string& to) {
    DosResult<Mapped> f = map_path(from);
    if (!f.ok()) return f.error();
    DosResult<Mapped> t = map_path(to);
    if (!t.ok()) return t.error();
    if (!f.value().exists) return DosError::no_file;
    if (t.value().exists && t.value().used) {
        // The refusal would rest on a found name of the index: make sure.
        folder_index::catch_up();
        t = map_path_now(to);
        if (!t.ok()) return t.error();
    }
    if (t.value().exists) return DosError::exists;
    const std::string target = t.value().host;
    return on_mapped(from, [&target](const Mapped& m) { return rename_mapped(m, target); });
}


DosResult<DosStat> stat(const std::string& path) {
    return on_mapped(path, [](const Mapped& m) -> DosResult<DosStat> {
        if (m.indexed && !m.exists) return DosError::no_file;
        struct stat s;
        if (::stat(m.host.c_str(), &s) != 0) return host_error();
        return stat_of(s);
    });
}

DosResult<bool> is_file(const std::string& path) {
    return on_mapped(path, [](const Mapped& m) -> DosResult<bool> {
        if (m.indexed && !m.exists) return DosError::no_file;
        if (m.indexed) {
            // A type the index knows is the one a status at its last
            // catch-up would have seen (see search): a name's type changes
            // only with its removal or replacement, which is noted.
            std::string name(name_part(m.host));
            switch (folder_index::type_of(host_folder(m.host), name)) {
                case folder_index::NameType::regular:
                    return true;
                case folder_index::NameType::folder:
                case folder_index::NameType::other:
                    return false;
                case folder_index::NameType::unknown:
                    break;
            }
        }
        struct stat s;
        if (::stat(m.host.c_str(), &s) != 0) return host_error();
        return S_ISREG(s.st_mode);
    });
}

DosResult<DosStat> file_stat(int handle) {
    struct stat s;
    if (fstat(handle, &s) != 0) return host_error();
    return stat_of(s);
}

DosResult<int> open_unnamed(const std::string& path) {
    DosResult<Mapped> m = map_path(path);
    if (!m.ok()) return m.error();
    std::string dir = host_folder(m.value().host);
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (fd < 0) {
        // The file systems that cannot make unnamed files say so in these.
        if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return DosError::invalid;
        return host_error();
    }
    give_to_folder_owner(fd, dir);
    g_handles[fd] = join(dir, "(unnamed)");
    return fd;
}

DosError link(int handle, const std::string& path) {
    DosResult<Mapped> m = map_path(path);
    if (!m.ok()) return m.error();
    if (m.value().exists && m.value().used) {
        // The refusal would rest on a found name of the index: make sure.
        folder_index::catch_up();
        m = map_path_now(path);
        if (!m.ok()) return m.error();
    }
    if (m.value().exists) return DosError::exists;
    // The /proc form names the open file itself and, unlike AT_EMPTY_PATH,
    // needs no capability; linkat never replaces an existing name.
    std::string self = "/proc/self/fd/" + std::to_string(handle);
    if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, m.value().host.c_str(), AT_SYMLINK_FOLLOW) != 0) return host_error();
    folder_index::noted(m.value().host, true);
    g_handles[handle] = m.value().host;
    return DosError::none;
}

DosError lock(int handle) {
    struct flock fl{};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    while (fcntl(handle, F_OFD_SETLK, &fl) != 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EACCES) return DosError::access;
        return host_error();
    }
    return DosError::none;
}

DosResult<bool> lock_held(int handle) {
    struct flock fl{};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    if (fcntl(handle, F_OFD_GETLK, &fl) != 0) return host_error();
    return fl.l_type != F_UNLCK;
}

DosResult<std::vector<DosFound>> search(const std::string& pattern, DosSearchWith with, bool fresh) {
    std::size_t cut = pattern.find_last_of("\\/");
    std::string dir_part, base;
    if (cut != std::string::npos) {
        dir_part = pattern.substr(0, cut + 1);
        base = pattern.substr(cut + 1);
    } else if (pattern.size() >= 2 && pattern[1] == ':') {
        dir_part = pattern.substr(0, 2);
        base = pattern.substr(2);
    } else {
        base = pattern;
    }
    std::string host = ".";
    if (!dir_part.empty()) {
        DosResult<Mapped> m = map_path(dir_part);
        if (!m.ok()) return m.error();
        host = m.value().host;
    }
    char pat[11];
    if (!fcb_form(base, pat, true)) return DosError::no_file;
    auto matches = [&pat](std::string_view n) { return !n.empty() && n[0] != '.' && fcb_name_matches(pat, n); };
    std::vector<DosFound> found;
    // Which names are ordinary files. The index knows the type of each name
    // its read of the folder listed (a link and a file system that lists no
    // types excepted) and of each folder a note announced; it forgets the
    // type when a note says the name was made or replaced. A name's type
    // changes only with its removal or replacement, and every one of those
    // up to the catch-up below is noted, so a type the index knows is the
    // one a stat at that moment would have seen; a change after it is the
    // same race a stat always had with the caller's use of the name, and
    // the caller's open of the file asks the kernel again (and fails on a
    // name gone or no longer a file's). Only a name of unknown type, or one
    // whose size is asked for, is looked at here.
    auto take = [&](std::string_view n, folder_index::NameType type) {
        if (type == folder_index::NameType::folder || type == folder_index::NameType::other || !matches(n)) return;
        int32_t size = 0;
        if (type != folder_index::NameType::regular || with == DosSearchWith::sizes) {
            struct stat s;
            if (::stat(join(host, std::string(n)).c_str(), &s) != 0 || !S_ISREG(s.st_mode)) return;
            if (with == DosSearchWith::sizes) size = size32(s.st_size);
        }
        found.push_back(DosFound{dos_upper(n), size});
    };
    // Only names that begin with the pattern's letters before its first
    // wildcard or dot can match: the index hands out just those, in place.
    if (fresh) {
        folder_index::catch_up();
    } else {
        (void)folder_index::settle();
    }
    std::string_view prefix = std::string_view(base).substr(0, base.find_first_of("?*."));
    // Room for every name of the range: the pages of what stays unused are
    // never touched, and the list never grows by copying itself (over a
    // folder of many nodes it is the pass's largest piece of memory).
    std::size_t range = 0;
    if (folder_index::for_each_name(host, prefix, [&range](std::string_view, folder_index::NameType) { ++range; })) {
        found.reserve(range);
        (void)folder_index::for_each_name(host, prefix, take);
    } else {
        DIR* d = opendir(host.c_str());
        if (d == nullptr) return DosError::no_file;
        while (dirent* e = readdir(d)) take(e->d_name, folder_index::NameType::unknown);
        closedir(d);
    }
    // The index hands names out in the order of their upper-case forms,
    // letter-case variants together; a folder read here comes unordered.
    auto by_name = [](const DosFound& a, const DosFound& b) { return a.name < b.name; };
    if (!std::is_sorted(found.begin(), found.end(), by_name)) std::sort(found.begin(), found.end(), by_name);
    found.erase(std::unique(found.begin(), found.end(),
                            [](const DosFound& a, const DosFound& b) { return a.name == b.name; }),
                found.end());
    if (found.empty()) return DosError::no_file;
    // The list is kept while its nodes are handled: not with room to spare.
    if (found.capacity() - found.size() > found.size() / 8) found.shrink_to_fit();
    return found;
}

DosResult<std::string> host_path(const std::string& path) {
    DosResult<Mapped> m = map_path(path);
    if (!m.ok()) return m.error();
    std::string host = m.value().host;
    if (host[0] != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) == nullptr) return DosError::unknown;
        host = host == "." ? std::string(cwd) : join(cwd, host);
    }
    // Fold "." and ".." so that two spellings of one folder compare equal.
    std::vector<std::string> parts;
    std::size_t i = 0;
    while (i < host.size()) {
        std::size_t j = host.find('/', i);
        if (j == std::string::npos) j = host.size();
        std::string c = host.substr(i, j - i);
        if (c == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!c.empty() && c != ".") {
            parts.push_back(c);
        }
        i = j + 1;
    }
    std::string folded;
    for (const std::string& c : parts) folded += "/" + c;
    if (folded.empty()) folded.assign(1, '/');
    if (!path.empty() && is_sep(path.back()) && folded != "/") folded += "/";
    return folded;
}

DosResult<void*> open_text(const std::string& path, DosTextMode mode) {
    return on_mapped(path, [mode](const Mapped& m) -> DosResult<void*> {
        // Opened without waiting, so that a named pipe or a device put under the
        // name cannot hang the run; only a regular file is read or appended to.
        int flags = mode == DosTextMode::read ? O_RDONLY : (O_WRONLY | O_CREAT | O_APPEND);
        int fd = ::open(m.host.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
        if (fd < 0) return host_error();
        if ((flags & O_CREAT) != 0 && !m.exists) folder_index::noted(m.host, true);
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            return DosError::access;
        }
        if ((flags & O_CREAT) != 0 && !m.exists) give_to_folder_owner(fd, host_folder(m.host));
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        std::FILE* f = fdopen(fd, mode == DosTextMode::read ? "r" : "a");
        if (f == nullptr) {
            ::close(fd);
            return host_error();
        }
        return static_cast<void*>(f);
    });
}

bool read_line(void* stream, std::string& line, std::size_t max) {
    line.assign(max, '\0');
    if (std::fgets(line.data(), static_cast<int>(max), static_cast<std::FILE*>(stream)) == nullptr) {
        line.clear();
        return false;
    }
    line.resize(std::strlen(line.c_str()));
    return true;
}

DosError write_text(void* stream, std::string_view bytes) {
    std::FILE* f = static_cast<std::FILE*>(stream);
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // A run that is killed must not take its last lines with it.
    ok = std::fflush(f) == 0 && ok;
    return ok ? DosError::none : DosError::unknown;
}

void close_text(void* stream) {
    std::fclose(static_cast<std::FILE*>(stream));
}

void console_out(std::string_view bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
}

int console_err(std::string_view bytes) {
    std::size_t n = std::fwrite(bytes.data(), 1, bytes.size(), stderr);
    std::fflush(stderr);
    return n == bytes.size() ? static_cast<int>(n) : -1;
}

int32_t time() {
    return static_cast<int32_t>(::time(nullptr));
}

DosDate local_time(int32_t t) {
    DosDate d;
    time_t tt = static_cast<time_t>(t);
    struct tm tmv;
    if (localtime_r(&tt, &tmv) == nullptr) return d;
    d.weekday = tmv.tm_wday;
    d.day = tmv.tm_mday;
    d.month = tmv.tm_mon + 1;
    d.year = tmv.tm_year + 1900;
    d.hour = tmv.tm_hour;
    d.minute = tmv.tm_min;
    d.second = tmv.tm_sec;
    return d;
}

bool key_waiting() {
    if (!terminal_is_ours()) return false;
    return with_raw_terminal(0, [] {
               pollfd p{0, POLLIN, 0};
               return poll(&p, 1, 0) > 0 && (p.revents & POLLIN) ? 1 : 0;
           }) == 1;
}

int read_key() {
    if (!terminal_is_ours()) return -1;
    return with_raw_terminal(1, [] {
        unsigned char c;
        ssize_t r = ::read(0, &c, 1);
        return r == 1 ? static_cast<int>(c) : -1;
    });
}

bool pause_for_key(int ms) {
    if (!terminal_is_ours()) {
        sleep_ms(ms);
        return false;
    }
    // In the normal mode the terminal wakes the wait only at a line's end; a
    // single key is found by the test that follows. A terminal that reports
    // input it cannot deliver (hung up) is slept on for the rest.
    int32_t start = now_ms();
    pollfd p{0, POLLIN, 0};
    int r = poll(&p, 1, ms);
    if (key_waiting()) return true;
    if (r > 0 && g_stop == 0) {
        int32_t spent = now_ms() - start;
        if (spent >= 0 && spent < ms) sleep_ms(ms - spent);
    }
    return false;
}

void catch_stop() {
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
    // No SA_RESTART: a wait ends at the signal, and the program's own reads
    // and writes go on after EINTR.
    struct sigaction note{};
    note.sa_handler = note_stop;
    sigemptyset(&note.sa_mask);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        // A signal the starter ignores (nohup, a job started with "&" by a
        // shell without job control) stays ignored.
        struct sigaction was{};
        if (sigaction(sig, nullptr, &was) == 0 && was.sa_handler == SIG_IGN) continue;
        sigaction(sig, &note, nullptr);
    }
}

bool stop_requested() {
    return g_stop != 0;
}

std::vector<std::string> owners_given() {
    std::vector<std::string> names;
    for (const auto& [uid, gid] : g_owners_given) {
        struct passwd* pw = getpwuid(uid);
        struct group* gr = getgrgid(gid);
        names.push_back((pw != nullptr ? std::string(pw->pw_name) : std::to_string(uid)) + ":" +
                        (gr != nullptr ? std::string(gr->gr_name) : std::to_string(gid)));
    }
    return names;
}

}  // namespace dos_host
