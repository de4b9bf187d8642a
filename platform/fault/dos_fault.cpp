// The front of the platform layer in a test build: each call passes the
// armed plans first, then goes to the Linux body. One small record holds the
// seam's state.
#include "platform/fault/dos_fault.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <utility>
#include <vector>

#include "platform/dos.h"
#include "platform/dos_host.h"

namespace {

// Sits between the program and dos_host: file calls go through seam_check, which counts them by
// op, walks the armed plans and may kill or signal the process or hand back a Fault that the
// wrapper turns into an error or a shorter write. Otherwise the call goes on to dos_host. While a
// power-cut plan is armed, the wrappers also record in g_power how to undo a change, and
// successful syncs drop those records. Clock, keys and version come from g_seam when a test has
// set them. Plans come from fault_arm or, before main, from the environment.
struct ArmedPlan {
    FaultPlan plan;
    // Counts only the calls that match this plan's op and pattern, so two plans with different
    // patterns reach their nth call independently.
    long seen = 0;
};

struct Seam {
    std::vector<ArmedPlan> plans;
    // Indexed by the numeric value of FaultOp, so FAULT_OPS must stay above the highest enumerator
    // when one is added.
    long calls[FAULT_OPS] = {};
    int version = 0;
    // A separate flag, because 0 is a usable test time and cannot mean that the clock is off.
    bool clock_on = false;
    int32_t clock = 0;
    std::deque<char> keys;
    bool nosync = false;
    bool no_unnamed = false;
};

// Must stay above g_from_environment: globals of one file are constructed in order, and that
// initializer already pushes plans into this object. The same holds for g_power.
Seam g_seam;

// ---- power cuts ---------------------------------------------------------
//
// Once a power-cut plan is armed, the seam keeps in memory what it would take
// to bring every file and folder back to what the disk is sure to hold: for
// each file (by device and inode) the bytes each write overwrote and the
// length before it, since the file's last data sync; for the folders, the
// entries created, renamed and removed since each folder's last sync (a
// rename counts in the folder it renames into). At the cut, each file keeps
// the first K of its unsynced changes and loses the rest, the unsynced
// folder entries are reversed newest first, and the process dies as by
// SIGKILL. The seam reaches the host directly here: this is test machinery
// below the platform layer, not a platform call of the program.

struct DataChange {
    off_t offset = 0;
    off_t length_before = 0;
    std::string old_bytes;  // what lay at offset before (within length_before)
};

struct FileUndo {
    // Owned here and closed by note_data_sync or fault_clear. It outlives the program's own
    // handle, so a file that was written and closed can still be rolled back, and while it is open
    // the inode number cannot be reused for another file.
    int fd = -1;  // the seam's own read-write opening of the inode
    std::vector<DataChange> changes;
};

enum class EntryKind { Create, Rename, Delete };

struct EntryOp {
    EntryKind kind = EntryKind::Create;
    std::string folder;  // the folder whose sync makes it durable
    std::string path;    // created, renamed to, or removed
    std::string from;    // renamed from
    // Owned by the record once it is in g_power.entries; -1 for kinds that need no opening.
    int fd = -1;         // a removed file: an opening that keeps its inode
    mode_t mode = 0600;
};

// Changes made before armed turns true are not recorded, so a cut treats them as durable.
struct PowerCut {
    bool armed = false;
    std::map<std::pair<dev_t, ino_t>, FileUndo> files;
    std::vector<EntryOp> entries;
};

PowerCut g_power;

// Gives the text by which entries and folder syncs are matched: "/a/b" gives "/a", "/x" gives "/",
// and a bare "x" gives ".". A trailing slash counts as the separator, so "/a/b/" gives "/a/b".
std::string folder_of(const std::string& host) {
    std::size_t slash = host.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : host.substr(0, slash);
}

// The undo record of the file open on fd, made on its first unsynced change.
FileUndo* undo_for(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    // Keyed by inode and not by handle or path, so changes through two handles of one file land in
    // one log in the order they happened, and a rename does not split it.
    auto key = std::make_pair(st.st_dev, st.st_ino);
    auto it = g_power.files.find(key);
    if (it != g_power.files.end()) return &it->second;
    // Opening through /proc/self/fd reaches the same inode whatever its name is now, and gives
    // read and write access even when fd itself was opened for only one of them.
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    int own = ::open(self.c_str(), O_RDWR | O_CLOEXEC);
    if (own < 0) return nullptr;
    FileUndo& u = g_power.files[key];
    u.fd = own;
    return &u;
}

// Records that [offset, offset + n) of the file on fd is about to change
// (n < 0: the file is about to be cut or grown to offset).
void note_data_change(int fd, off_t offset, off_t n) {
    if (!g_power.armed) return;
    FileUndo* u = undo_for(fd);
    if (u == nullptr) return;
    struct stat st;
    if (fstat(u->fd, &st) != 0) return;
    DataChange c;
    c.length_before = st.st_size;
    c.offset = offset;
    // Only bytes that exist now need saving. Writing 20 bytes at 90 of a 100-byte file gives end =
    // min(110, 100) = 100, so 10 bytes are kept; cutting that file to 40 keeps the 60 bytes from
    // 40 on. A write starting at or past the end saves none, and length_before alone undoes it.
    off_t end = n < 0 ? st.st_size : std::min<off_t>(offset + n, st.st_size);
    if (end > offset) {
        c.old_bytes.resize(static_cast<std::size_t>(end - offset));
        ssize_t got = pread(u->fd, c.old_bytes.data(), c.old_bytes.size(), offset);
        // Trims to what was really read, so an undo does not write filler bytes into the file.
        c.old_bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    }
    u->changes.push_back(std::move(c));
}

// A data sync of the file on fd: what it holds now is durable.
void note_data_sync(int fd) {
    if (!g_power.armed) return;
    struct stat st;
    if (fstat(fd, &st) != 0) return;
    // Looked up by inode, so a sync through one handle also settles changes made through another.
    // The next change starts a new, empty log.
    auto it = g_power.files.find(std::make_pair(st.st_dev, st.st_ino));
    if (it == g_power.files.end()) return;
    ::close(it->second.fd);
    g_power.files.erase(it);
}

// A sync of a folder: its entries as they are now are durable.
void note_folder_sync(const std::string& folder) {
    if (!g_power.armed) return;
    std::vector<EntryOp> kept;
    for (EntryOp& e : g_power.entries) {
        if (e.folder == folder) {
            // The removal is durable now, so the inode held for bringing the file back can go.
            if (e.fd >= 0) ::close(e.fd);
        } else {
            kept.push_back(std::move(e));
        }
    }
    g_power.entries = std::move(kept);
}

// Takes over op.fd. A caller holding an open descriptor must check that the seam is armed first,
// as dos_delete does, because an unarmed call drops the record without closing it.
void note_entry(EntryOp op) {
    if (g_power.armed) g_power.entries.push_back(std::move(op));
}

// Brings a removed file back as a new inode with the old contents and permission bits. The mask
// strips the file type from st_mode, and positional reads make the result independent of the
// descriptor's own offset.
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

// Throws away what was not made durable (each file keeping its first keep
// changes), then dies as a killed process does.
[[noreturn]] void power_cut(int keep) {
    // File contents go back before folder entries, so a removed file that copy_into recreates
    // below is copied with its unsynced writes already undone.
    for (auto& [key, u] : g_power.files) {
        // Walks from the newest change down and stops at keep: with 3 changes and keep 1 it undoes
        // the third, then the second, and leaves the first. Overlapping writes need this order, as
        // a later change saved bytes that an earlier one had written.
        for (std::size_t i = u.changes.size(); i > static_cast<std::size_t>(keep); --i) {
            const DataChange& c = u.changes[i - 1];
            if (!c.old_bytes.empty()) (void)!pwrite(u.fd, c.old_bytes.data(), c.old_bytes.size(), c.offset);
            (void)!ftruncate(u.fd, c.length_before);
        }
    }
    // Later entries may reuse names of earlier ones. If A was removed and then created again, the
    // new A is unlinked first and the old one copied back; the other order would delete the
    // restored file.
    for (auto it = g_power.entries.rbegin(); it != g_power.entries.rend(); ++it) {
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
    // SIGKILL cannot be caught, so no handlers, destructors or stream flushes run that could put
    // lost data back on disk.
    kill(getpid(), SIGKILL);
    _exit(137);
}

// What the seam decided for one call.
struct Fault {
    // Error has a meaning only when this is true. Both this and short_bytes can be set when two
    // plans hit one call; the writers test fail first.
    bool fail = false;
    DosError error = DosError::none;
    // The most bytes a write may store; -1 sets no limit and 0 stores nothing. Wrappers other than
    // the writing ones ignore it.
    int short_bytes = -1;
};

bool contains_ignoring_case(const std::string& hay, const std::string& needle) {
    auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end(), [](char a, char b) {
        // The casts matter because std::tolower is undefined for negative values, which a plain
        // char above 127 may be.
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
    return it != hay.end();
}

// Counts one call of op (an open that may create counts as Create too) and
// applies the plans it matches.
Fault seam_check(FaultOp op, const std::string& path, const std::string& host, bool creating = false) {
    Fault f;
    // Counted before the plans are looked at, so fault_calls includes calls that are then made to
    // fail. A creating open adds one each to Open, Create and Any.
    g_seam.calls[static_cast<int>(op)]++;
    if (creating) g_seam.calls[static_cast<int>(FaultOp::Create)]++;
    g_seam.calls[static_cast<int>(FaultOp::Any)]++;
    // A hit does not end the loop: later plans must still count this call in their own seen. When
    // several failing plans hit together, the error of the last one armed stands.
    for (ArmedPlan& a : g_seam.plans) {
        const FaultPlan& p = a.plan;
        bool op_matches = p.op == op || p.op == FaultOp::Any || (creating && p.op == FaultOp::Create);
        if (!op_matches) continue;
        if (!p.pattern.empty() && !contains_ignoring_case(path, p.pattern) &&
            !contains_ignoring_case(host, p.pattern)) {
            continue;
        }
        a.seen++;
        // With nth 3, matching calls 1 and 2 pass and the third hits; the fourth and later ones
        // hit only if the plan is persistent.
        bool hit = a.seen == p.nth || (p.persistent && a.seen > p.nth);
        if (!hit) continue;
        // Has to come before the plain crash test, since a power-cut plan has crash set too and
        // would otherwise die without the rollback. It does not return.
        if (p.crash && p.power_cut) power_cut(p.keep);
        if (p.crash) kill(getpid(), SIGKILL);
        if (p.terminate) {
            kill(getpid(), SIGTERM);
            // A term plan leaves the Fault unchanged, so the call still goes ahead unless another
            // plan stops it.
            continue;
        }
        if (p.short_bytes >= 0) {
            // A persistent short plan acts like a disk that fills up: with nth 2 and short=5 the
            // second write stores up to 5 bytes and later ones store none.
            f.short_bytes = a.seen == p.nth ? p.short_bytes : 0;
        } else {
            f.fail = true;
            f.error = dos_error_from_number(p.error);
        }
    }
    return f;
}

// Lets a pattern match either the path as the program wrote it or the host path it maps to.
Fault check_path(FaultOp op, const std::string& path, bool creating = false) {
    return seam_check(op, path, dos_host::mapped(path), creating);
}

// A handle call has no DOS path to hand, so patterns are matched against the host path of the
// handle alone.
Fault check_handle(FaultOp op, int handle) {
    std::string host = dos_host::handle_path(handle);
    return seam_check(op, host, host);
}

// Keeps empty fields, so "a::b" gives three, and returns at least one field even for empty text.
// That is why parse_plan may read f[0] unchecked.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (true) {
        std::size_t j = s.find(sep, i);
        out.push_back(s.substr(i, j == std::string::npos ? std::string::npos : j - i));
        if (j == std::string::npos) break;
        i = j + 1;
    }
    return out;
}

// Matches exact lower-case names. On an unknown name it returns false and leaves *op as it was.
bool parse_op(const std::string& name, FaultOp* op) {
    static const std::pair<const char*, FaultOp> names[] = {
        {"open", FaultOp::Open},     {"create", FaultOp::Create}, {"read", FaultOp::Read},
        {"write", FaultOp::Write},   {"seek", FaultOp::Seek},     {"truncate", FaultOp::Truncate},
        {"sync", FaultOp::Sync},     {"rename", FaultOp::Rename}, {"delete", FaultOp::Delete},
        {"status", FaultOp::Status}, {"search", FaultOp::Search}, {"length", FaultOp::Length},
        {"close", FaultOp::Close},   {"stream", FaultOp::Stream}, {"lock", FaultOp::Lock},
        {"link", FaultOp::Link},     {"any", FaultOp::Any},
    };
    for (const auto& [n, o] : names) {
        if (name == n) {
            *op = o;
            return true;
        }
    }
    return false;
}

// Turns one item of the list into a setting or an armed plan. Items it cannot parse are dropped
// without a message.
void parse_plan(const std::string& item) {
    if (item.empty()) return;
    if (item == "nosync") {
        fault_set_nosync(true);
        return;
    }
    if (item == "nounnamed") {
        fault_set_no_unnamed(true);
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
    // These prefixed settings are tested before the split at ":", so "keys=a:b" feeds all three
    // characters. A ";" cannot be fed this way, as it already ended the item.
    if (item.rfind("keys=", 0) == 0) {
        fault_feed_keys(item.substr(5));
        return;
    }
    std::vector<std::string> f = split(item, ':');
    FaultPlan plan;
    if (f[0] == "crash" || f[0] == "term" || f[0] == "powercut") {
        plan.crash = f[0] != "term";
        plan.terminate = f[0] == "term";
        plan.power_cut = f[0] == "powercut";
        plan.nth = f.size() > 1 ? std::atoi(f[1].c_str()) : 1;
        // Tells a keep field from an op or pattern, since both of those may be left out. It
        // indexes f directly, so k must be checked against the size first.
        auto is_keep = [&f](std::size_t k) { return f[k].rfind("keep=", 0) == 0; };
        std::size_t k = 2;
        if (k < f.size() && !is_keep(k)) {
            if (!parse_op(f[k], &plan.op)) return;
            ++k;
        }
        // For "powercut:3:write:data:keep=2" k is 3 here: the pattern becomes "data", k moves to 4
        // and keep becomes 2. With "powercut:3:keep=2" the op and pattern steps are both skipped
        // and the plan matches any op.
        if (k < f.size() && !is_keep(k)) plan.pattern = f[k++];
        if (k < f.size() && is_keep(k)) plan.keep = std::atoi(f[k].c_str() + 5);
        fault_arm(plan);
        return;
    }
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
    // One field only, so a pattern cannot contain ":".
    if (k < f.size()) plan.pattern = f[k];
    fault_arm(plan);
}

// The program arms what its environment asks for before main runs.
const bool g_from_environment = (fault_from_environment(), true);

}  // namespace

// ---- the seam's controls ------------------------------------------------

void fault_arm(const FaultPlan& plan) {
    g_seam.plans.push_back(ArmedPlan{plan, 0});
    // Recording starts here and stays on until fault_clear, even after other plans are added.
    if (plan.crash && plan.power_cut) g_power.armed = true;
}

// Leaves the version, the clock, the fed keys and nosync as they are; those have their own
// setters. The descriptors are closed by hand because replacing g_power would only forget their
// numbers. Files on disk are not rolled back.
void fault_clear() {
    g_seam.plans.clear();
    g_seam.no_unnamed = false;
    for (auto& [key, u] : g_power.files) ::close(u.fd);
    for (EntryOp& e : g_power.entries) {
        if (e.fd >= 0) ::close(e.fd);
    }
    g_power = PowerCut();
    for (long& c : g_seam.calls) c = 0;
}

long fault_calls(FaultOp op) {
    return g_seam.calls[static_cast<int>(op)];
}

void fault_set_version(int major) {
    g_seam.version = major;
}

void fault_set_clock(int32_t t) {
    g_seam.clock_on = true;
    g_seam.clock = t;
}

void fault_advance_clock(int32_t seconds) {
    g_seam.clock += seconds;
}

void fault_clock_off() {
    g_seam.clock_on = false;
}

void fault_feed_keys(const std::string& keys) {
    for (char c : keys) g_seam.keys.push_back(c);
}

void fault_set_nosync(bool off) {
    g_seam.nosync = off;
}

void fault_set_no_unnamed(bool off) {
    g_seam.no_unnamed = off;
}

void fault_from_environment() {
    (void)g_from_environment;
    const char* plans = std::getenv("TARNWICK_FAULTS");
    if (plans == nullptr) return;
    // Adds to what is already armed, so calling this again without fault_clear arms the same plans
    // twice.
    for (const std::string& item : split(plans, ';')) parse_plan(item);
}

// ---- the platform calls -------------------------------------------------

int dos_version() {
    // A version of 0 means none was set, and 3 is reported.
    return g_seam.version != 0 ? g_seam.version : 3;
}

DosResult<DosFile> dos_open(const std::string& path, unsigned flags, int share) {
    Fault f = check_path(FaultOp::Open, path, (flags & DOS_O_CREAT) != 0);
    if (f.fail) return f.error;
    struct stat before;
    bool existed = true;
    if (g_power.armed && (flags & DOS_O_CREAT) != 0) {
        std::string host = dos_host::mapped(path);
        // Existence must be asked before the open, which would itself create the file. The default
        // of true keeps opens that cannot create, or that run unarmed, from being recorded.
        existed = !host.empty() && ::lstat(host.c_str(), &before) == 0;
    }
    DosResult<int> r = dos_host::open(path, flags, share);
    if (!r.ok()) return r.error();
    if (!existed) {
        EntryOp op;
        op.kind = EntryKind::Create;
        op.path = dos_host::handle_path(r.value());
        op.folder = folder_of(op.path);
        note_entry(std::move(op));
    }
    return DosFile(r.value());
}

DosError dos_close(int handle) {
    Fault f = check_handle(FaultOp::Close, handle);
    // A faked close still closes.
    DosError err = dos_host::close(handle);
    return f.fail ? f.error : err;
}

DosResult<int32_t> dos_read(const DosFile& file, void* buf, int32_t n) {
    Fault f = check_handle(FaultOp::Read, file.handle());
    if (f.fail) return f.error;
    return dos_host::read(file.handle(), buf, n);
}

DosResult<int32_t> dos_write(const DosFile& file, const void* buf, int32_t n) {
    // Refused before the seam sees it, so an invalid length is not counted and uses up no plan.
    if (n < 0) return DosError::invalid;
    Fault f = check_handle(FaultOp::Write, file.handle());
    if (f.fail) return f.error;
    // Limits only a write longer than the plan allows: short=10 leaves a 4-byte write whole. The
    // smaller n also goes into the undo record, so that covers just the bytes passed on.
    if (f.short_bytes >= 0 && f.short_bytes < n) n = f.short_bytes;
    if (g_power.armed && n > 0) {
        // Seeking by 0 from the current position only reads it. On a handle that cannot seek this
        // gives -1 and nothing is recorded.
        off_t at = lseek(file.handle(), 0, SEEK_CUR);
        if (at >= 0) note_data_change(file.handle(), at, n);
    }
    return dos_host::write(file.handle(), buf, n);
}

DosResult<int32_t> dos_read_at(const DosFile& file, int32_t pos, void* buf, int32_t n) {
    Fault f = check_handle(FaultOp::Read, file.handle());
    if (f.fail) return f.error;
    return dos_host::read_at(file.handle(), pos, buf, n);
}

DosResult<int32_t> dos_write_at(const DosFile& file, int32_t pos, const void* buf, int32_t n) {
    if (n < 0) return DosError::invalid;
    Fault f = check_handle(FaultOp::Write, file.handle());
    if (f.fail) return f.error;
    if (f.short_bytes >= 0 && f.short_bytes < n) n = f.short_bytes;
    if (n > 0 && pos >= 0) note_data_change(file.handle(), pos, n);
    return dos_host::write_at(file.handle(), pos, buf, n);
}

DosResult<int32_t> dos_copy_range(const DosFile& from, int32_t from_pos, const DosFile& to, int32_t to_pos,
                                  int32_t n) {
    if (n < 0) return DosError::invalid;
    // A read of the one and a write of the other, as the seam sees it.
    Fault r = check_handle(FaultOp::Read, from.handle());
    if (r.fail) return r.error;
    // Checked only if the read side passed, so a failed read does not count as a write. A copy
    // that passes both counts twice under Any, giving a crash plan two points to stop at.
    Fault w = check_handle(FaultOp::Write, to.handle());
    if (w.fail) return w.error;
    if (w.short_bytes >= 0 && w.short_bytes < n) n = w.short_bytes;
    if (n > 0 && to_pos >= 0) note_data_change(to.handle(), to_pos, n);
    return dos_host::copy_range(from.handle(), from_pos, to.handle(), to_pos, n);
}

void dos_hold_names(bool held) {
    dos_host::hold_names(held);
}

void dos_refresh_names() {
    dos_host::refresh_names();
}

DosResult<int32_t> dos_seek(const DosFile& file, int32_t pos, int whence) {
    Fault f = check_handle(FaultOp::Seek, file.handle());
    if (f.fail) return f.error;
    return dos_host::seek(file.handle(), pos, whence);
}

DosResult<int32_t> dos_length(const DosFile& file) {
    Fault f = check_handle(FaultOp::Length, file.handle());
    if (f.fail) return f.error;
    return dos_host::length(file.handle());
}

DosError dos_truncate(const DosFile& file, int32_t len) {
    Fault f = check_handle(FaultOp::Truncate, file.handle());
    if (f.fail) return f.error;
    // The length of -1 marks a change of size: it saves everything from len to the present end.
    if (len >= 0) note_data_change(file.handle(), len, -1);
    return dos_host::truncate(file.handle(), len);
}

DosError dos_sync(const DosFile& file) {
    Fault f = check_handle(FaultOp::Sync, file.handle());
    if (f.fail) return f.error;
    // After seam_check, so skipped syncs are still counted and can still be made to fail. It also
    // returns before note_data_sync, so under nosync a power cut treats the data as not durable.
    if (g_seam.nosync) return DosError::none;
    DosError err = dos_host::sync(file.handle());
    if (err == DosError::none) note_data_sync(file.handle());
    return err;
}

DosError dos_sync_folder(const std::string& path) {
    Fault f = check_path(FaultOp::Sync, path);
    if (f.fail) return f.error;
    if (g_seam.nosync) return DosError::none;
    DosError err = dos_host::sync_folder(path);
    // Only a sync that succeeded settles entries; after a failed one they remain subject to the
    // cut.
    if (err == DosError::none && g_power.armed) note_folder_sync(folder_of(dos_host::mapped(path)));
    return err;
}

DosError dos_delete(const std::string& path) {
    Fault f = check_path(FaultOp::Delete, path);
    if (f.fail) return f.error;
    if (!g_power.armed) return dos_host::remove(path);
    // Until its folder is synced the removed file may come back: keep its
    // inode open.
    EntryOp op;
    op.kind = EntryKind::Delete;
    op.path = dos_host::mapped(path);
    op.folder = folder_of(op.path);
    struct stat st;
    if (!op.path.empty() && ::lstat(op.path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        // Opened before the removal, while the path still leads to the file; the open descriptor
        // then keeps the contents readable without a name.
        op.fd = ::open(op.path.c_str(), O_RDONLY | O_CLOEXEC);
        op.mode = st.st_mode;
    }
    DosError err = dos_host::remove(path);
    // If the removal failed there is nothing to undo, and without a descriptor there is nothing to
    // restore from, so no entry is recorded.
    if (err != DosError::none || op.fd < 0) {
        if (op.fd >= 0) ::close(op.fd);
        return err;
    }
    note_entry(std::move(op));
    return err;
}

DosError dos_rename(const std::string& from, const std::string& to) {
    // Patterns are tested against the new name only; a plan aimed at the old name does not match.
    Fault f = check_path(FaultOp::Rename, to);
    if (f.fail) return f.error;
    std::string old_host = g_power.armed ? dos_host::mapped(from) : std::string();
    DosError err = dos_host::rename(from, to);
    if (err == DosError::none && g_power.armed && !old_host.empty()) {
        EntryOp op;
        op.kind = EntryKind::Rename;
        op.from = old_host;
        op.path = dos_host::mapped(to);
        op.folder = folder_of(op.path);
        note_entry(std::move(op));
    }
    return err;
}

DosResult<DosStat> dos_stat(const std::string& path) {
    Fault f = check_path(FaultOp::Status, path);
    if (f.fail) return f.error;
    return dos_host::stat(path);
}

DosResult<bool> dos_is_file(const std::string& path) {
    Fault f = check_path(FaultOp::Status, path);
    if (f.fail) return f.error;
    return dos_host::is_file(path);
}

DosResult<DosStat> dos_file_stat(const DosFile& file) {
    Fault f = check_handle(FaultOp::Status, file.handle());
    if (f.fail) return f.error;
    return dos_host::file_stat(file.handle());
}

DosResult<DosFile> dos_open_unnamed(const std::string& path) {
    Fault f = check_path(FaultOp::Open, path, true);
    if (f.fail) return f.error;
    // Comes after the check, so a refused attempt still counts as Open and Create.
    if (g_seam.no_unnamed) return DosError::invalid;
    DosResult<int> r = dos_host::open_unnamed(path);
    if (!r.ok()) return r.error();
    return DosFile(r.value());
}

DosError dos_link(const DosFile& file, const std::string& path) {
    Fault f = check_path(FaultOp::Link, path);
    if (f.fail) return f.error;
    return dos_host::link(file.handle(), path);
}

DosError dos_lock(const DosFile& file) {
    Fault f = check_handle(FaultOp::Lock, file.handle());
    if (f.fail) return f.error;
    return dos_host::lock(file.handle());
}

DosResult<bool> dos_lock_held(const DosFile& file) {
    Fault f = check_handle(FaultOp::Lock, file.handle());
    if (f.fail) return f.error;
    return dos_host::lock_held(file.handle());
}

DosResult<std::vector<DosFound>> dos_search(const std::string& pattern, DosSearchWith with, bool fresh) {
    Fault f = check_path(FaultOp::Search, pattern);
    if (f.fail) return f.error;
    return dos_host::search(pattern, with, fresh);
}

DosResult<std::string> dos_host_path(const std::string& path) {
    return dos_host::host_path(path);
}

std::vector<std::string> dos_owners_given() {
    return dos_host::owners_given();
}

DosResult<DosText> dos_open_text(const std::string& path, DosTextMode mode) {
    Fault f = check_path(FaultOp::Stream, path);
    if (f.fail) return f.error;
    bool existed = true;
    if (g_power.armed && mode != DosTextMode::read) {
        std::string host = dos_host::mapped(path);
        struct stat st;
        existed = !host.empty() && ::lstat(host.c_str(), &st) == 0;
    }
    DosResult<void*> r = dos_host::open_text(path, mode);
    if (!r.ok()) return r.error();
    if (g_power.armed && mode != DosTextMode::read) {
        // A text stream is never synced: all it appends is lost at a cut.
        int fd = fileno(static_cast<std::FILE*>(r.value()));
        struct stat st;
        // One record stands for all later output of the stream. Its offset equals the present
        // length, so no bytes are saved and undoing it just cuts the file back. For keep it counts
        // as a single change, however much is written.
        if (fstat(fd, &st) == 0) note_data_change(fd, st.st_size, -1);
        if (!existed) {
            EntryOp op;
            op.kind = EntryKind::Create;
            op.path = dos_host::mapped(path);
            op.folder = folder_of(op.path);
            note_entry(std::move(op));
        }
    }
    return DosText(r.value());
}

bool dos_read_line(DosText& text, std::string& line, std::size_t max) {
    Fault f = seam_check(FaultOp::Stream, "", "");
    // The bool result has no room for an error, so an armed failure shows as false with an emptied
    // line.
    if (f.fail) {
        line.clear();
        return false;
    }
    return dos_host::read_line(text.stream(), line, max);
}

DosError dos_write_text(DosText& text, std::string_view bytes) {
    Fault f = seam_check(FaultOp::Stream, "", "");
    if (f.fail) return f.error;
    return dos_host::write_text(text.stream(), bytes);
}

void dos_close_text(void* stream) {
    dos_host::close_text(stream);
}

void dos_console_out(std::string_view bytes) {
    dos_host::console_out(bytes);
}

int dos_console_err(std::string_view bytes) {
    return dos_host::console_err(bytes);
}

int32_t dos_time() {
    if (g_seam.clock_on) return g_seam.clock;
    return dos_host::time();
}

DosDate dos_local_time(int32_t t) {
    return dos_host::local_time(t);
}

bool dos_key_waiting() {
    if (!g_seam.keys.empty()) return true;
    return dos_host::key_waiting();
}

int dos_read_key() {
    if (!g_seam.keys.empty()) {
        char c = g_seam.keys.front();
        g_seam.keys.pop_front();
        // Goes through unsigned char so that a fed key above 127 comes back positive.
        return static_cast<unsigned char>(c);
    }
    return dos_host::read_key();
}

bool dos_pause_for_key(int ms) {
    if (g_seam.clock_on) {
        // Rounds up to whole seconds, so a 1 ms pause advances the clock by 1 and 1500 ms by 2.
        // Rounding down would leave a loop of short pauses waiting for a time that never comes.
        g_seam.clock += (ms + 999) / 1000;
        return dos_key_waiting();
    }
    if (!g_seam.keys.empty()) return true;
    return dos_host::pause_for_key(ms);
}

void dos_catch_stop() {
    dos_host::catch_stop();
}

bool dos_stop_requested() {
    return dos_host::stop_requested();
}
