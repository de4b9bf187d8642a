// Files and locks: open and close, reads and writes (positional ones and the
// kernel copy among them), seek, length, truncation, syncs, delete and the
// no-replace rename, status, and the unnamed files, links and locks of the
// busy flags.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <unordered_map>

#include "platform/dos_path.h"
#include "platform/linux/dos_host.h"
#include "platform/linux/linux_host.h"

using namespace linux_host;

namespace {

// Whether the folder index has the host path's name as an ordinary file.
bool regular_in_index(const std::string& host) {
    std::size_t slash = host.rfind('/');
    std::string name = slash == std::string::npos ? host : host.substr(slash + 1);
    return folder_index::type_of(host_folder(host), name) == folder_index::NameType::regular;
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
        // EISDIR, access), so only it needs to look, unless the index has
        // the name as an ordinary file (its listing or a note said so).
        struct stat st;
        if ((how & O_ACCMODE) == O_RDONLY && !(m.indexed && m.exists && regular_in_index(m.host)) &&
            fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
            ::close(fd);
            return DosError::access;
        }
        return fd;
    }, (flags & (DOS_O_CREAT | DOS_O_EXCL)) == DOS_O_CREAT);
}

DosError close(int handle) {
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

namespace {

// Whether this kernel may answer a file's size from attributes cached for a
// while, rather than from the server: FUSE (sshfs, bindfs), NFS and SMB.
// There a file another machine appended to a moment ago still shows its old
// size, and a write at that offset would cut the other machine's lines.
// Decided once per device: a folder's files are all on one.
bool attributes_cached(int handle, dev_t device) {
    static std::unordered_map<dev_t, bool> known;
    auto found = known.find(device);
    if (found != known.end()) return found->second;
    struct statfs fs;
    if (fstatfs(handle, &fs) != 0) return false;  // asked again next time
    bool cached = false;
    switch (static_cast<unsigned long>(fs.f_type)) {
        case 0x65735546UL:  // FUSE
        case 0x6969UL:      // NFS
        case 0x517BUL:      // SMB
        case 0xFF534D42UL:  // CIFS
        case 0xFE534D42UL:  // SMB2
            cached = true;
            break;
        default:
            break;
    }
    known.emplace(device, cached);
    return cached;
}

// What a folder's file system refused once, so that later calls there go
// straight to the way that works: FUSE (sshfs, bindfs) has neither the
// no-replace rename nor unnamed files. Decided by the first refusal in each
// folder (a type table would miss file systems it does not list), for the
// rest of the run.
struct FolderAbilities {
    bool no_replace_rename = true;
    bool unnamed_files = true;
};

FolderAbilities& abilities_of(const std::string& dir) {
    static std::unordered_map<std::string, FolderAbilities> known;
    return known[dir];
}

}  // namespace

DosResult<int32_t> length(int handle) {
    struct stat st;
    if (fstat(handle, &st) != 0) return host_error();
    off_t size = st.st_size;
    if (attributes_cached(handle, st.st_dev)) {
        // Asked of the server itself (FUSE and NFS then skip their cache).
        struct statx sx;
        if (statx(handle, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_SIZE, &sx) != 0) return host_error();
        if ((sx.stx_mask & STATX_SIZE) != 0) size = static_cast<off_t>(sx.stx_size);
    }
    if (size > INT32_MAX) return DosError::invalid;
    return static_cast<int32_t>(size);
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

// The no-replace rename of an existing mapped file onto target. Where the
// file system has no no-replace rename, a target proven free (a name no
// other program writes) is renamed onto in one step; any other falls back to
// link and unlink, which never replace either.
static DosError rename_mapped(const Mapped& f, const std::string& target, bool free_name = false) {
    if (!f.exists) return DosError::no_file;
    const char* a = f.host.c_str();
    const char* b = target.c_str();
    FolderAbilities& can = abilities_of(host_folder(f.host));
    if (!can.no_replace_rename || renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_NOREPLACE) != 0) {
        if (can.no_replace_rename) {
            if (errno != EINVAL && errno != ENOSYS) return host_error();
            can.no_replace_rename = false;
        }
        struct stat st;
        if (free_name) {
            if (::lstat(b, &st) == 0) return DosError::exists;
            if (errno != ENOENT) return host_error();
            if (::rename(a, b) != 0) return host_error();
            folder_index::noted(f.host, false);
            folder_index::noted(target, true);
            return DosError::none;
        }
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

DosError replace(const std::string& from, const std::string& to) {
    DosResult<Mapped> f = map_path(from);
    if (!f.ok()) return f.error();
    DosResult<Mapped> t = map_path(to);
    if (!t.ok()) return t.error();
    if (!f.value().exists) return DosError::no_file;
    if (::rename(f.value().host.c_str(), t.value().host.c_str()) != 0) return host_error();
    folder_index::noted(f.value().host, false);
    folder_index::noted(t.value().host, true);
    return DosError::none;
}

DosError rename_exact(const std::string& from, const std::string& to, bool free_name) {
    DosResult<Mapped> t = map_path(to);
    if (!t.ok()) return t.error();
    // The folder as mapped, the name as spelled: only the kernel decides
    // whether that exact name is taken.
    const std::string target = join(host_folder(t.value().host), std::string(name_part(to)));
    return on_mapped(from, [&target, free_name](const Mapped& m) { return rename_mapped(m, target, free_name); });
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
            switch (m.type) {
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
    FolderAbilities& can = abilities_of(dir);
    if (!can.unnamed_files) return DosError::invalid;
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (fd < 0) {
        // The file systems that cannot make unnamed files say so in these.
        if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
            can.unnamed_files = false;
            return DosError::invalid;
        }
        return host_error();
    }
    give_to_folder_owner(fd, dir);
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

}  // namespace dos_host
