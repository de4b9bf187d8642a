// The Linux body of the platform layer: DOS paths mapped onto the host with
// case-blind lookup, file services with DOS error numbers, the directory
// search, clock and keyboard, and the fault seam that tests arm.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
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
#include <deque>
#include <map>

#include "run/dos.h"
#include "run/dos_fault.h"

namespace {

// ---- error numbers ------------------------------------------------------

int g_errno = 0;

// Folds the many host errors into the few DOS numbers that callers can test. Several different
// failures share one result: EROFS and EISDIR both come out as DOS_EACCES, and a number not listed
// here, such as EIO, becomes DOS_EUNKNOWN.
int map_errno(int e) {
    switch (e) {
        case ENOENT:
        case ENOTDIR:
        case ENAMETOOLONG:
            return DOS_ENOENT;
        case EACCES:
        case EPERM:
        case EROFS:
        case EBUSY:
        case ETXTBSY:
        case EISDIR:
            return DOS_EACCES;
        case EEXIST:
        case ENOTEMPTY:
            return DOS_EEXIST;
        case EINVAL:
            return DOS_EINVAL;
        case EMFILE:
        case ENFILE:
            return DOS_EMFILE;
        default:
            return DOS_EUNKNOWN;
    }
}

// Must run directly after the failed call, since another library call in between may overwrite
// errno. The -1 lets callers write the failure as a single return statement. A successful call
// does not reset g_errno, so it means something only after a failure.
int fail_errno() {
    g_errno = map_errno(errno);
    return -1;
}

// For failures this layer decides itself, where errno holds nothing useful; err is already a DOS
// number.
int fail_with(int err) {
    g_errno = err;
    return -1;
}

// ---- the fault seam -----------------------------------------------------

struct ArmedPlan {
    FaultPlan plan;
    // Counts only the calls that match this plan's operation and pattern, so nth is relative to
    // the plan and not to the program's total.
    long seen = 0;
};

struct Seam {
    std::vector<ArmedPlan> plans;
    // Indexed by the numeric value of FaultOp, so FAULT_OPS has to be larger than the highest
    // enumerator.
    long calls[FAULT_OPS] = {};
    // Zero means no override; dos_version then gives its normal answer.
    int version = 0;
    bool clock_on = false;
    int32_t clock = 0;
    // Scripted keys are taken from the front, ahead of anything typed at the terminal.
    std::deque<char> keys;
    bool nosync = false;
};

Seam g_seam;
// The one branch production code pays: true once a test touched the seam.
bool g_seam_on = false;

// What the seam decided for one call.
struct Fault {
    bool fail = false;
    int error = 0;
    // Negative means no limit. Zero is a real limit: the write then stores nothing.
    int short_bytes = -1;
};

// The casts to unsigned char matter because tolower is undefined for negative values, which a
// plain char can hold for bytes above 127. An empty needle matches at the start of a non-empty
// hay; seam_check tests for an empty pattern itself.
bool contains_ignoring_case(const std::string& hay, const std::string& needle) {
    auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
    return it != hay.end();
}

// Counts one call of op (an open that may create counts as Create too) and
// applies the plans it matches.
Fault seam_check(FaultOp op, const std::string& path, const std::string& host = std::string(),
                 bool creating = false) {
    Fault f;
    // Counting comes before plan matching, so fault_calls also sees calls that no plan touches.
    // One creating open adds one to Open, one to Create and one to Any.
    g_seam.calls[static_cast<int>(op)]++;
    if (creating) g_seam.calls[static_cast<int>(FaultOp::Create)]++;
    g_seam.calls[static_cast<int>(FaultOp::Any)]++;
    for (ArmedPlan& a : g_seam.plans) {
        const FaultPlan& p = a.plan;
        bool op_matches = p.op == op || p.op == FaultOp::Any || (creating && p.op == FaultOp::Create);
        if (!op_matches) continue;
        // The pattern is a plain substring, not a wildcard, and may appear in either the caller's
        // spelling or the mapped host path. Calls made on a handle pass only the host path
        // recorded at open.
        if (!p.pattern.empty() && !contains_ignoring_case(path, p.pattern) &&
            !contains_ignoring_case(host, p.pattern)) {
            continue;
        }
        a.seen++;
        // With nth 3 the plan hits the third matching call only; with persistent set it hits the
        // third, fourth, fifth and so on.
        bool hit = a.seen == p.nth || (p.persistent && a.seen > p.nth);
        if (!hit) continue;
        if (p.crash) {
            // SIGKILL cannot be caught, so no destructor, exit handler or stream flush runs. The
            // process stops before the host operation this check precedes.
            kill(getpid(), SIGKILL);
        }
        if (p.short_bytes >= 0) {
            // Only the nth call gets the partial count; later hits of a persistent plan store
            // nothing, like a disk that has filled up. With nth 2 and short_bytes 10, the second
            // write stores at most 10 bytes and the third stores 0.
            f.short_bytes = a.seen == p.nth ? p.short_bytes : 0;
        } else {
            f.fail = true;
            // The loop goes on after a hit, so when several plans hit the same call the last one's
            // error or byte limit wins. Callers look at fail before short_bytes.
            f.error = p.error;
        }
    }
    return f;
}

// ---- path mapping -------------------------------------------------------

bool is_sep(char c) {
    return c == '\\' || c == '/';
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool exists_exact(const std::string& p) {
    struct stat st;
    // lstat does not follow links, so a symbolic link counts as existing even when its target is
    // gone.
    return lstat(p.c_str(), &st) == 0;
}

std::string join(const std::string& dir, const std::string& name) {
    // An empty dir stands for the current folder and must not gain a slash, or a relative name
    // would turn into an absolute one.
    if (dir.empty()) return name;
    if (dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

// The real name of comp in host folder dir, or "" when it exists in no case.
std::string find_in_folder(const std::string& dir, const std::string& comp) {
    // The two cheap probes, the exact spelling and then lower case, avoid reading the folder in
    // the common cases. They also set the priority: an exact match wins over other case variants.
    if (exists_exact(join(dir, comp))) return comp;
    std::string low = lower(comp);
    if (low != comp && exists_exact(join(dir, low))) return low;
    DIR* d = opendir(dir.empty() ? "." : dir.c_str());
    if (d == nullptr) return std::string();
    std::string best;
    while (dirent* e = readdir(d)) {
        // readdir gives no fixed order, so the smallest name in byte order is chosen to keep the
        // result repeatable. If Readme and README both exist and readMe is asked for, README wins,
        // because E sorts before e.
        if (strcasecmp(e->d_name, comp.c_str()) == 0 && (best.empty() || best > e->d_name)) best = e->d_name;
    }
    closedir(d);
    return best;
}

// Maps a DOS or host path onto the host. The components that exist keep their
// real case; the rest are lower case. exists tells whether the whole path
// exists (in some case). False for an unmapped drive (error 2).
bool map_path(const char* path, std::string& host, bool* exists = nullptr) {
    std::string p = path != nullptr ? path : "";
    std::string base;
    std::size_t i = 0;
    if (p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]))) {
        char var[] = "TARNWICK_DRIVE_X";
        // The last array element is the terminating zero, so the index size minus 2 is the X
        // placeholder. For c:\data the variable looked up is TARNWICK_DRIVE_C.
        var[sizeof var - 2] = static_cast<char>(std::toupper(static_cast<unsigned char>(p[0])));
        const char* root = std::getenv(var);
        if (root == nullptr || *root == '\0') {
            g_errno = DOS_ENOENT;
            return false;
        }
        base = root;
        // Skips the letter and the colon only. C:DATA and C:\DATA therefore both start at the
        // drive's root folder; there is no current folder per drive.
        i = 2;
    } else if (!p.empty() && is_sep(p[0])) {
        base = "/";
    }
    std::vector<std::string> comps;
    while (i < p.size()) {
        while (i < p.size() && is_sep(p[i])) ++i;
        std::size_t j = i;
        while (j < p.size() && !is_sep(p[j])) ++j;
        if (j > i) comps.push_back(p.substr(i, j - i));
        i = j;
    }
    std::string cur = base;
    bool found = true;
    for (const std::string& c : comps) {
        // Dot components are kept as they are for the host to resolve and are not looked up in the
        // folder.
        if (c == "." || c == "..") {
            cur = cur.empty() ? c : join(cur, c);
            continue;
        }
        std::string real = found ? find_in_folder(cur, c) : std::string();
        if (real.empty()) {
            // Once one component is missing nothing below it can exist, so the remaining ones are
            // lower-cased without a search. With root /dos and an existing folder Data,
            // C:\DATA\NEW\A.TXT becomes /dos/Data/new/a.txt.
            found = false;
            real = lower(c);
        }
        cur = join(cur, real);
    }
    // An empty path, or a null one, ends up here and means the current folder.
    if (cur.empty()) cur.assign(1, '.');
    host = cur;
    // The final probe covers paths without searched components, such as a bare drive root or a
    // path of dots, for which found was never put to the test.
    if (exists != nullptr) *exists = found && exists_exact(host);
    return true;
}

// Handles and the host paths they were opened on (for the seam's patterns).
std::map<int, std::string> g_handles;

// Returns a reference, so the empty result has to be a static that outlives the call. Handles not
// opened through dos_open, such as standard input, have no entry and give the empty string.
const std::string& handle_path(int h) {
    static const std::string none;
    auto it = g_handles.find(h);
    return it == g_handles.end() ? none : it->second;
}

// ---- DOS wildcards over 8.3 names ---------------------------------------

// The 11-character form of an 8.3 name or pattern ("*" fills with "?");
// false when the name is not an 8.3 name.
bool fcb_form(const std::string& name, char out[11], bool pattern) {
    // Space padding gives names and patterns the same fixed columns: readme.md becomes README, two
    // spaces, MD and one space, with the extension starting at column 8.
    std::memset(out, ' ', 11);
    std::size_t dot = name.find('.');
    std::string base = name.substr(0, dot);
    std::string ext = dot == std::string::npos ? std::string() : name.substr(dot + 1);
    if (base.empty() || base.size() > 8 || ext.size() > 3 || ext.find('.') != std::string::npos) return false;
    // A host name with a trailing dot is refused, because it would have the same 11 characters as
    // the name without the dot. In a pattern the dot is allowed.
    if (dot != std::string::npos && ext.empty() && !pattern) return false;
    auto fill = [pattern](const std::string& part, char* dst, std::size_t width) {
        for (std::size_t k = 0; k < part.size() && k < width; ++k) {
            char c = static_cast<char>(std::toupper(static_cast<unsigned char>(part[k])));
            if (pattern && c == '*') {
                // A star fills the rest of its own part and ends it, so text after it is ignored:
                // AB*C gives AB and six question marks. The extension is separate, so a lone *
                // leaves it blank and matches only names without one, while *.* matches every
                // valid name.
                for (std::size_t m = k; m < width; ++m) dst[m] = '?';
                return true;
            }
            if (c == ' ' || (!pattern && (c == '?' || c == '*'))) return false;
            dst[k] = c;
        }
        return true;
    };
    return fill(base, out, 8) && fill(ext, out + 8, 3);
}

bool wildcard_match(const char pat[11], const char name[11]) {
    for (int k = 0; k < 11; ++k) {
        // A question mark also matches the padding, so A?.TXT finds both AB.TXT and A.TXT.
        if (pat[k] != '?' && pat[k] != name[k]) return false;
    }
    return true;
}

// ---- keyboard -----------------------------------------------------------

// Runs fn with the terminal in non-canonical, no-echo mode; the mode is
// changed with TCSANOW, so typed-ahead input stays pending.
template <typename Fn>
int with_raw_terminal(int vmin, Fn fn) {
    termios old;
    // When standard input is no terminal there is no mode to change, and fn simply runs.
    if (tcgetattr(0, &old) != 0) return fn();
    termios raw = old;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    // VMIN 1 makes a read wait for one byte, while 0 lets it return at once; with VTIME 0 no timer
    // is involved.
    raw.c_cc[VMIN] = static_cast<cc_t>(vmin);
    raw.c_cc[VTIME] = 0;
    tcsetattr(0, TCSANOW, &raw);
    int r = fn();
    tcsetattr(0, TCSANOW, &old);
    return r;
}

bool stdin_is_terminal() {
    return isatty(0) == 1;
}

int32_t clamp32(off_t v) {
    // The -1 marks a size that does not fit in 32 bits. dos_length turns it into an error, while
    // dos_stat and dos_find_first report INT32_MAX instead.
    return v > INT32_MAX ? -1 : static_cast<int32_t>(v);
}

}  // namespace

// ---- error numbers ------------------------------------------------------

int dos_errno() {
    return g_errno;
}

void dos_set_errno(int err) {
    g_errno = err;
}

const char* dos_error_text(int err) {
    switch (err) {
        case DOS_ENOENT:
            return "No such file or directory";
        case DOS_EACCES:
            return "Permission denied";
        case DOS_EEXIST:
            return "File exists";
        case DOS_EINVAL:
            return "Invalid argument";
        case DOS_EMFILE:
            return "Too many open files";
        default:
            return "Unknown error";
    }
}

int dos_version() {
    // A version override of 0 counts as none, so fault_set_version(0) restores the normal answer.
    if (g_seam_on && g_seam.version != 0) return g_seam.version;
    return 3;
}

// ---- files --------------------------------------------------------------

int dos_open(const char* path, unsigned flags, int share) {
    (void)share;  // Linux has no DOS sharing modes.
    std::string host;
    bool exists = false;
    if (!map_path(path, host, &exists)) return -1;
    bool create = (flags & DOS_O_CREAT) != 0;
    if (g_seam_on) {
        Fault f = seam_check(FaultOp::Open, path, host, create);
        // The injected failure comes before the host open, so a failed create leaves no file
        // behind.
        if (f.fail) return fail_with(f.error);
    }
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
            return fail_with(DOS_EINVAL);
    }
    if (create) {
        if ((flags & DOS_O_EXCL) != 0) {
            // A case variant counts as existing; the kernel then checks the
            // exact name, which is what arbitrates between processes.
            if (exists) return fail_with(DOS_EEXIST);
            mode |= O_CREAT | O_EXCL;
        } else {
            mode |= O_CREAT;
        }
    }
    // O_CLOEXEC keeps the descriptor out of programs started by exec. The mode 0666 is reduced by
    // the process umask and matters only when the file is created.
    int fd = ::open(host.c_str(), mode | O_CLOEXEC, 0666);
    if (fd < 0) return fail_errno();
    struct stat st;
    // Linux lets a folder be opened for reading, so the type has to be checked on the open
    // descriptor and the folder refused as DOS_EACCES.
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        return fail_with(DOS_EACCES);
    }
    g_handles[fd] = host;
    return fd;
}

int dos_close(int handle) {
    // The entry goes before the close because the host may hand the same number out again for the
    // next open.
    g_handles.erase(handle);
    if (::close(handle) != 0) return fail_errno();
    return 0;
}

int32_t dos_read(int handle, void* buf, int32_t n) {
    if (g_seam_on) {
        Fault f = seam_check(FaultOp::Read, handle_path(handle));
        if (f.fail) return fail_with(f.error);
    }
    if (n < 0) return fail_with(DOS_EINVAL);
    char* p = static_cast<char*>(buf);
    int32_t got = 0;
    // Repeats until n bytes have arrived, so a short count means end of file or an error after
    // some data. In the error case the bytes already in buf are reported and the error is not.
    while (got < n) {
        ssize_t r = ::read(handle, p + got, static_cast<size_t>(n - got));
        if (r < 0) {
            if (errno == EINTR) continue;
            if (got > 0) break;
            return fail_errno();
        }
        if (r == 0) break;
        got += static_cast<int32_t>(r);
    }
    return got;
}

int32_t dos_write(int handle, const void* buf, int32_t n) {
    if (n < 0) return fail_with(DOS_EINVAL);
    if (g_seam_on) {
        Fault f = seam_check(FaultOp::Write, handle_path(handle));
        if (f.fail) return fail_with(f.error);
        // The limit only ever lowers n: with a limit of 10, a write of 100 bytes stores 10 and
        // returns 10, and a write of 4 is unaffected.
        if (f.short_bytes >= 0 && f.short_bytes < n) n = f.short_bytes;
    }
    const char* p = static_cast<const char*>(buf);
    int32_t put = 0;
    while (put < n) {
        ssize_t w = ::write(handle, p + put, static_cast<size_t>(n - put));
        if (w < 0) {
            if (errno == EINTR) continue;
            // A full disk is a short count, as DOS reports it.
            if (put > 0 || errno == ENOSPC || errno == EDQUOT) break;
            return fail_errno();
        }
        put += static_cast<int32_t>(w);
    }
    return put;
}

int32_t dos_seek(int handle, int32_t pos, int whence) {
    if (g_seam_on) {
        Fault f = seam_check(FaultOp::Seek, handle_path(handle));
        if (f.fail) return fail_with(f.error);
    }
    // An unknown whence value is treated as a seek from the start of the file.
    int w = whence == DOS_SEEK_CUR ? SEEK_CUR : whence == DOS_SEEK_END ? SEEK_END : SEEK_SET;
    off_t r = lseek(handle, static_cast<off_t>(pos), w);
    if (r < 0) return fail_errno();
    if (r > INT32_MAX) return fail_with(DOS_EINVAL);
    return static_cast<int32_t>(r);
}

int32_t dos_length(int handle) {
    struct stat st;
    if (fstat(handle, &st) != 0) return fail_errno();
    int32_t len = clamp32(st.st_size);
    if (len < 0) return fail_with(DOS_EINVAL);
    return len;
}

int dos_truncate(int handle, int32_t len) {
    if (g_seam_on) {
        Fault f = seam_check(FaultOp::Truncate, handle_path(handle));
        if (f.fail) return fail_with(f.error);
    }
    if (len < 0) return fail_with(DOS_EINVAL);
    while (ftruncate(handle, static_cast<off_t>(len)) != 0) {
        if (errno != EINTR) return fail_errno();
    }
    return 0;
}

int dos_sync(int handle) {
    if (g_seam_on) {
        Fault f = seam_check(FaultOp::Sync, handle_path(handle));
        if (f.fail) return fail_with(f.error);
        // The skip comes after seam_check, so sync calls are still counted and can still be made
        // to fail while the real flush is turned off.
        if (g_seam.nosync) return 0;
    }
    if (fdatasync(handle) != 0) return fail_errno();
    return 0;
}

int dos_sync_folder(const char* path) {
    std::string host;
    if (!map_path(path, host)) return -1;
    if (g_seam_on) {
        Fault f = seam_check(FaultOp::Sync, path, host);
        if (f.fail) return fail_with(f.error);
        if (g_seam.nosync) return 0;
    }
    std::size_t slash = host.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : host.substr(0, slash);
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail_errno();
    int r = fsync(fd);
    ::close(fd);
    if (r != 0) return fail_errno();
    return 0;
}

int dos_delete(const char* path) {
    std::string host;
    bool exists = false;
    if (!map_path(path, host, &exists)) return -1;
    if (g_seam_on) {
        Fault f = seam_check(FaultOp::Delete, path, host);
        if (f.fail) return fail_with(f.error);
    }
    struct stat st;
    // lstat looks at the entry itself, so a symbolic link to a folder is removed as a link and not
    // refused as a folder.
    if (lstat(host.c_str(), &st) != 0) return fail_errno();
    if (S_ISDIR(st.st_mode)) return fail_with(DOS_EACCES);
    if (unlink(host.c_str()) != 0) return fail_errno();
    return 0;
}

int dos_rename(const char* from, const char* to) {
    std::string host_from, host_to;
    bool from_exists = false, to_exists = false;
    if (!map_path(from, host_from, &from_exists) || !map_path(to, host_to, &to_exists)) return -1;
    if (g_seam_on) {
        // Plans match the target name, not the source, so a pattern for a rename has to name the
        // destination.
        Fault f = seam_check(FaultOp::Rename, to, host_to);
        if (f.fail) return fail_with(f.error);
    }
    if (!from_exists) return fail_with(DOS_ENOENT);
    // The target was looked up in every case, which the kernel's exact check cannot do. It also
    // means a rename that changes only the case, such as Foo to FOO, fails with DOS_EEXIST.
    if (to_exists) return fail_with(DOS_EEXIST);
    if (renameat2(AT_FDCWD, host_from.c_str(), AT_FDCWD, host_to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // These two errors are taken to mean that the flag or the call is not supported, and only they
    // lead to the fallback.
    if (errno != EINVAL && errno != ENOSYS) return fail_errno();
    // A file system without the no-replace rename: link never replaces either.
    if (link(host_from.c_str(), host_to.c_str()) != 0) return fail_errno();
    if (unlink(host_from.c_str()) != 0) {
        // The clean-up unlink may overwrite errno, so the error that caused it is kept. Removing
        // the new link leaves the file under its old name alone.
        int saved = errno;
        unlink(host_to.c_str());
        errno = saved;
        return fail_errno();
    }
    return 0;
}

int dos_stat(const char* path, DosStat* st) {
    std::string host;
    bool exists = false;
    if (!map_path(path, host, &exists)) return -1;
    if (g_seam_on) {
        Fault f = seam_check(FaultOp::Status, path, host);
        if (f.fail) return fail_with(f.error);
    }
    struct stat s;
    if (::stat(host.c_str(), &s) != 0) return fail_errno();
    st->is_dir = S_ISDIR(s.st_mode);
    st->size = S_ISDIR(s.st_mode) ? 0 : clamp32(s.st_size);
    if (st->size < 0) st->size = INT32_MAX;
    return 0;
}

int dos_find_first(const char* pattern, DosFind* f) {
    f->names.clear();
    f->sizes.clear();
    f->next = 0;
    std::string p = pattern;
    std::size_t cut = p.find_last_of("\\/");
    std::string dir_part, name_part;
    if (cut != std::string::npos) {
        // The separator stays with the folder part, so \*.CFG searches the root; without it the
        // part would be empty and mean the current folder.
        dir_part = p.substr(0, cut + 1);
        name_part = p.substr(cut + 1);
    } else if (p.size() >= 2 && p[1] == ':') {
        dir_part = p.substr(0, 2);
        name_part = p.substr(2);
    } else {
        name_part = p;
    }
    std::string host = ".";
    if (!dir_part.empty() && !map_path(dir_part.c_str(), host)) return -1;
    if (g_seam_on) {
        Fault fault = seam_check(FaultOp::Search, pattern, host);
        if (fault.fail) return fail_with(fault.error);
    }
    char pat[11];
    if (!fcb_form(name_part, pat, true)) return fail_with(DOS_ENOENT);
    DIR* d = opendir(host.c_str());
    if (d == nullptr) return fail_with(DOS_ENOENT);
    std::vector<std::pair<std::string, int32_t>> found;
    while (dirent* e = readdir(d)) {
        // Skips the . and .. entries along with every hidden host file.
        if (e->d_name[0] == '.') continue;
        char name[11];
        if (!fcb_form(e->d_name, name, false) || !wildcard_match(pat, name)) continue;
        struct stat s;
        // Folders and special files are left out. stat follows links, so a link to a regular file
        // is listed with its target's size.
        if (::stat(join(host, e->d_name).c_str(), &s) != 0 || !S_ISREG(s.st_mode)) continue;
        std::string upper = e->d_name;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        int32_t size = clamp32(s.st_size);
        found.emplace_back(upper, size < 0 ? INT32_MAX : size);
    }
    closedir(d);
    // Sorting makes the order repeatable and brings equal names together, which unique needs. Host
    // files a.txt and A.TXT both become A.TXT, and the entry with the smaller size stays.
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end(),
                            [](const auto& a, const auto& b) { return a.first == b.first; }),
                found.end());
    for (auto& [name, size] : found) {
        f->names.push_back(name);
        f->sizes.push_back(size);
    }
    if (f->names.empty()) return fail_with(DOS_ENOENT);
    // The whole result is already stored in f, so dos_find_next only walks the lists. Files
    // created or deleted meanwhile do not disturb a running search.
    return dos_find_next(f);
}

int dos_find_next(DosFind* f) {
    // Running out of names is reported as DOS_ENOENT, the same as a first search that finds
    // nothing.
    if (f->next >= f->names.size()) return fail_with(DOS_ENOENT);
    std::snprintf(f->name, sizeof f->name, "%s", f->names[f->next].c_str());
    f->size = f->sizes[f->next];
    f->next++;
    return 0;
}

bool dos_host_path(const char* path, char* out, std::size_t size) {
    std::string host;
    if (!map_path(path, host)) return false;
    if (host[0] != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) == nullptr) {
            g_errno = DOS_EUNKNOWN;
            return false;
        }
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
    std::size_t len = std::strlen(path);
    // Mapping loses a trailing separator, so it is put back here when the caller wrote one, except
    // for the root, which already ends in a slash.
    if (len > 0 && is_sep(path[len - 1]) && folded != "/") folded += "/";
    // The one extra byte is the terminating zero. A result that does not fit is an error and
    // leaves out untouched, never shortened.
    if (folded.size() + 1 > size) {
        g_errno = DOS_EINVAL;
        return false;
    }
    std::memcpy(out, folded.c_str(), folded.size() + 1);
    return true;
}

std::FILE* dos_fopen_text(const char* path, const char* mode) {
    std::string host;
    if (!map_path(path, host)) return nullptr;
    std::FILE* f = std::fopen(host.c_str(), mode);
    if (f == nullptr) {
        fail_errno();
        return nullptr;
    }
    struct stat st;
    // Opening a folder for reading succeeds in fopen and only later reads fail, so it is refused
    // here.
    if (fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
        std::fclose(f);
        g_errno = DOS_EACCES;
        return nullptr;
    }
    return f;
}

// ---- clock and keyboard -------------------------------------------------

int32_t dos_time() {
    if (g_seam_on && g_seam.clock_on) return g_seam.clock;
    return static_cast<int32_t>(::time(nullptr));
}

void dos_local_time(int32_t t, DosDate* d) {
    time_t tt = static_cast<time_t>(t);
    struct tm tmv;
    // If the conversion fails, the caller's structure stays as it was.
    if (localtime_r(&tt, &tmv) == nullptr) return;
    d->weekday = tmv.tm_wday;
    d->day = tmv.tm_mday;
    // The C library counts months from 0 and years from 1900, so 5 and 124 become month 6 and year
    // 2024. The weekday is passed on unchanged, with 0 for Sunday.
    d->month = tmv.tm_mon + 1;
    d->year = tmv.tm_year + 1900;
    d->hour = tmv.tm_hour;
    d->minute = tmv.tm_min;
    d->second = tmv.tm_sec;
}

bool dos_key_waiting() {
    if (g_seam_on && !g_seam.keys.empty()) return true;
    if (!stdin_is_terminal()) return false;
    return with_raw_terminal(0, [] {
               // The poll has to run inside raw mode, because in line mode a key counts as input
               // only after Enter. A timeout of 0 makes it a pure check that consumes nothing.
               pollfd p{0, POLLIN, 0};
               return poll(&p, 1, 0) > 0 && (p.revents & POLLIN) ? 1 : 0;
           }) == 1;
}

int dos_read_key() {
    if (g_seam_on && !g_seam.keys.empty()) {
        char c = g_seam.keys.front();
        g_seam.keys.pop_front();
        // Going through unsigned char keeps bytes above 127 positive, so no key can be mistaken
        // for the -1 that means no key.
        return static_cast<unsigned char>(c);
    }
    if (!stdin_is_terminal()) return -1;
    return with_raw_terminal(1, [] {
        unsigned char c;
        ssize_t r = ::read(0, &c, 1);
        return r == 1 ? static_cast<int>(c) : -1;
    });
}

bool dos_pause_for_key(int ms) {
    if (g_seam_on && g_seam.clock_on) {
        // Under the test clock nothing sleeps; the clock advances by the pause rounded up to whole
        // seconds, so 1500 ms adds 2 and 1 ms adds 1. Code that waits for a time to pass therefore
        // makes progress.
        g_seam.clock += (ms + 999) / 1000;
        return dos_key_waiting();
    }
    if (g_seam_on && !g_seam.keys.empty()) return true;
    if (stdin_is_terminal()) {
        int r = with_raw_terminal(0, [ms] {
            pollfd p{0, POLLIN, 0};
            return poll(&p, 1, ms) > 0 && (p.revents & POLLIN) ? 1 : 0;
        });
        return r == 1;
    }
    struct timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    // nanosleep writes the remaining time back into ts, so a pause broken by a signal continues
    // with the rest and does not start over.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
    return false;
}

// ---- the seam's controls ------------------------------------------------

void fault_arm(const FaultPlan& plan) {
    g_seam_on = true;
    g_seam.plans.push_back(ArmedPlan{plan, 0});
}

void fault_clear() {
    // Drops the plans and the counters only. The version, clock, pending keys and nosync setting
    // stay, and the seam remains switched on.
    g_seam.plans.clear();
    for (long& c : g_seam.calls) c = 0;
}

long fault_calls(FaultOp op) {
    // The counters move only while the seam is on, so calls made before a test first touched it
    // are not included.
    return g_seam.calls[static_cast<int>(op)];
}

void fault_set_version(int major) {
    g_seam_on = true;
    g_seam.version = major;
}

void fault_set_clock(int32_t t) {
    g_seam_on = true;
    g_seam.clock_on = true;
    g_seam.clock = t;
}

void fault_advance_clock(int32_t seconds) {
    // Has a visible effect only once fault_set_clock has turned the test clock on; setting the
    // clock later replaces the sum.
    g_seam.clock += seconds;
}

void fault_clock_off() {
    g_seam.clock_on = false;
}

void fault_feed_keys(const std::string& keys) {
    g_seam_on = true;
    for (char c : keys) g_seam.keys.push_back(c);
}

void fault_set_nosync(bool off) {
    g_seam_on = true;
    g_seam.nosync = off;
}

namespace {

bool parse_op(const std::string& name, FaultOp* op) {
    static const std::pair<const char*, FaultOp> names[] = {
        {"open", FaultOp::Open},         {"create", FaultOp::Create}, {"read", FaultOp::Read},
        {"write", FaultOp::Write},       {"seek", FaultOp::Seek},     {"truncate", FaultOp::Truncate},
        {"sync", FaultOp::Sync},         {"rename", FaultOp::Rename}, {"delete", FaultOp::Delete},
        {"status", FaultOp::Status},     {"search", FaultOp::Search}, {"any", FaultOp::Any},
    };
    for (const auto& [n, o] : names) {
        if (name == n) {
            *op = o;
            return true;
        }
    }
    return false;
}

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (true) {
        std::size_t j = s.find(sep, i);
        // Empty fields are kept, so a;;b gives three items and the result has at least one
        // element. parse_plan relies on that when it reads f[0].
        out.push_back(s.substr(i, j == std::string::npos ? std::string::npos : j - i));
        if (j == std::string::npos) break;
        i = j + 1;
    }
    return out;
}

void parse_plan(const std::string& item) {
    if (item.empty()) return;
    if (item == "nosync") {
        fault_set_nosync(true);
        return;
    }
    if (item.rfind("version=", 0) == 0) {
        fault_set_version(std::atoi(item.c_str() + 8));
        return;
    }
    if (item.rfind("clock=", 0) == 0) {
        fault_set_clock(static_cast<int32_t>(std::atol(item.c_str() + 6)));
        return;
    }
    if (item.rfind("keys=", 0) == 0) {
        // Takes the rest of the item as it stands, colons included; a semicolon cannot be fed this
        // way because it separates items.
        fault_feed_keys(item.substr(5));
        return;
    }
    std::vector<std::string> f = split(item, ':');
    FaultPlan plan;
    if (f[0] == "crash") {
        plan.crash = true;
        // The form is crash, then optionally the call number and the operation: crash:3:sync kills
        // the process at the third sync. Without a number the first matching call is used.
        plan.nth = f.size() > 1 ? std::atoi(f[1].c_str()) : 1;
        if (f.size() > 2 && !parse_op(f[2], &plan.op)) return;
        fault_arm(plan);
        return;
    }
    // An item with an unknown operation or too few fields is dropped without a message.
    if (!parse_op(f[0], &plan.op) || f.size() < 3) return;
    plan.nth = std::atoi(f[1].c_str());
    if (f[2].rfind("short=", 0) == 0) {
        plan.short_bytes = std::atoi(f[2].c_str() + 6);
    } else {
        plan.error = std::atoi(f[2].c_str());
    }
    std::size_t k = 3;
    if (k < f.size() && f[k] == "persist") {
        plan.persistent = true;
        ++k;
    }
    // The form is operation, call number, error or short=count, then optionally persist and a
    // pattern. For example, write:2:short=10:persist:log cuts the second write to a path
    // containing log to 10 bytes and stores nothing from the third on. The pattern cannot hold a
    // colon, as split would cut it there.
    if (k < f.size()) plan.pattern = f[k];
    fault_arm(plan);
}

}  // namespace

// Has to be called before the file operations it is meant to affect, since the variable is not
// read anywhere else here. Plans are added to those already armed and do not replace them.
void fault_from_environment() {
    const char* plans = std::getenv("TARNWICK_FAULTS");
    if (plans == nullptr) return;
    for (const std::string& item : split(plans, ';')) parse_plan(item);
}
