// The front of the platform layer in a test build: every call of dos.h is
// counted and passes the armed plans (fault_plans.cpp) first, feeds the power
// cut's undo log (power_cut.cpp) with what it changes, then goes to the Linux
// body. Here too what only tests need of the body: the host path of each
// open handle (for the plans' patterns) and the fork handler.
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <utility>

#include "platform/dos.h"
#include "platform/fault/seam.h"
#include "platform/linux/dos_host.h"

using fault_seam::Fault;

namespace {

// The host path each open handle was opened on (or last named by a link).
std::map<int, std::string> g_handles;

// A test that forks keeps the parent's note queue in the child: were the
// child to read it, the parent would miss those notes. The child starts an
// index of its own (the program never forks).
const bool g_fork_handler = pthread_atfork(nullptr, nullptr, [] { dos_host::forget_names(); }) == 0;

// Counts a call on a path and applies the plans; host is set to the path's
// host form, which the plans' patterns are looked for in too.
Fault check_path(FaultOp op, const std::string& path, std::string* host, bool creating = false) {
    *host = dos_host::mapped(path);
    return fault_seam::check(op, path, *host, creating);
}

Fault check_path(FaultOp op, const std::string& path) {
    std::string host;
    return check_path(op, path, &host);
}

Fault check_handle(FaultOp op, int handle) {
    auto it = g_handles.find(handle);
    const std::string host = it == g_handles.end() ? std::string() : it->second;
    return fault_seam::check(op, host, host);
}

// Counts a call that names no file.
Fault check_call(FaultOp op) {
    return fault_seam::check(op, std::string(), std::string());
}

fault_seam::Settings& seam() {
    return fault_seam::settings();
}

bool host_exists(const std::string& host) {
    struct stat st;
    return !host.empty() && ::lstat(host.c_str(), &st) == 0;
}

// The bytes a write may store: all, or what a short-write plan leaves.
int32_t allowed(const Fault& f, int32_t n) {
    return f.short_bytes >= 0 && f.short_bytes < n ? f.short_bytes : n;
}

}  // namespace

// ---- files and locks ---------------------------------------------------------

int dos_version() {
    (void)check_call(FaultOp::Version);
    return seam().version != 0 ? seam().version : 3;
}

DosResult<DosFile> dos_open(const std::string& path, unsigned flags, int share) {
    (void)g_fork_handler;
    std::string host;
    const bool creating = (flags & DOS_O_CREAT) != 0;
    Fault f = check_path(FaultOp::Open, path, &host, creating);
    if (f.fail) return f.error;
    bool existed = !seam().power_armed || !creating || host_exists(host);
    DosResult<int> r = dos_host::open(path, flags, share);
    if (!r.ok()) return r.error();
    g_handles[r.value()] = host;
    if (!existed) fault_seam::note_created(dos_host::mapped(path));
    return DosFile(r.value());
}

DosError dos_close(int handle) {
    Fault f = check_handle(FaultOp::Close, handle);
    g_handles.erase(handle);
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
    if (n < 0) return DosError::invalid;
    Fault f = check_handle(FaultOp::Write, file.handle());
    if (f.fail) return f.error;
    n = allowed(f, n);
    if (seam().power_armed && n > 0) {
        off_t at = lseek(file.handle(), 0, SEEK_CUR);
        if (at >= 0) fault_seam::note_data_change(file.handle(), at, n);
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
    n = allowed(f, n);
    if (n > 0 && pos >= 0) fault_seam::note_data_change(file.handle(), pos, n);
    return dos_host::write_at(file.handle(), pos, buf, n);
}

DosResult<int32_t> dos_copy_range(const DosFile& from, int32_t from_pos, const DosFile& to, int32_t to_pos,
                                  int32_t n) {
    if (n < 0) return DosError::invalid;
    // A read of the one and a write of the other, as the seam sees it.
    Fault r = check_handle(FaultOp::Read, from.handle());
    if (r.fail) return r.error;
    Fault w = check_handle(FaultOp::Write, to.handle());
    if (w.fail) return w.error;
    n = allowed(w, n);
    if (n > 0 && to_pos >= 0) fault_seam::note_data_change(to.handle(), to_pos, n);
    return dos_host::copy_range(from.handle(), from_pos, to.handle(), to_pos, n);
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
    if (len >= 0) fault_seam::note_data_change(file.handle(), len, -1);
    return dos_host::truncate(file.handle(), len);
}

DosError dos_sync(const DosFile& file) {
    Fault f = check_handle(FaultOp::Sync, file.handle());
    if (f.fail) return f.error;
    if (seam().nosync) return DosError::none;
    DosError err = dos_host::sync(file.handle());
    if (err == DosError::none) fault_seam::note_data_sync(file.handle());
    return err;
}

DosError dos_sync_folder(const std::string& path) {
    std::string host;
    Fault f = check_path(FaultOp::Sync, path, &host);
    if (f.fail) return f.error;
    if (seam().nosync) return DosError::none;
    DosError err = dos_host::sync_folder(path);
    if (err == DosError::none) fault_seam::note_folder_sync(fault_seam::folder_of(host));
    return err;
}

DosError dos_delete(const std::string& path) {
    std::string host;
    Fault f = check_path(FaultOp::Delete, path, &host);
    if (f.fail) return f.error;
    // Until its folder is synced the removed file may come back: its inode
    // is kept open.
    mode_t mode = 0600;
    int kept = fault_seam::keep_for_delete(host, &mode);
    DosError err = dos_host::remove(path);
    fault_seam::note_deleted(host, kept, mode, err == DosError::none);
    return err;
}

DosError dos_rename(const std::string& from, const std::string& to) {
    Fault f = check_path(FaultOp::Rename, to);
    if (f.fail) return f.error;
    std::string old_host = seam().power_armed ? dos_host::mapped(from) : std::string();
    DosError err = dos_host::rename(from, to);
    if (err == DosError::none && seam().power_armed) fault_seam::note_renamed(old_host, dos_host::mapped(to));
    return err;
}

DosError dos_replace(const std::string& from, const std::string& to) {
    Fault f = check_path(FaultOp::Rename, to);
    if (f.fail) return f.error;
    std::string old_host = seam().power_armed ? dos_host::mapped(from) : std::string();
    DosError err = dos_host::replace(from, to);
    if (err == DosError::none && seam().power_armed) fault_seam::note_renamed(old_host, dos_host::mapped(to));
    return err;
}

DosError dos_rename_exact(const std::string& from, const std::string& to, bool free_name) {
    Fault f = check_path(FaultOp::Rename, to);
    if (f.fail) return f.error;
    std::string old_host = seam().power_armed ? dos_host::mapped(from) : std::string();
    DosError err = dos_host::rename_exact(from, to, free_name);
    if (err == DosError::none && seam().power_armed) fault_seam::note_renamed(old_host, dos_host::mapped(to));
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
    std::string host;
    Fault f = check_path(FaultOp::Open, path, &host, true);
    if (f.fail) return f.error;
    if (seam().no_unnamed) return DosError::invalid;
    DosResult<int> r = dos_host::open_unnamed(path);
    if (!r.ok()) return r.error();
    g_handles[r.value()] = fault_seam::folder_of(host) + "/(unnamed)";
    return DosFile(r.value());
}

DosError dos_link(const DosFile& file, const std::string& path) {
    std::string host;
    Fault f = check_path(FaultOp::Link, path, &host);
    if (f.fail) return f.error;
    DosError err = dos_host::link(file.handle(), path);
    if (err != DosError::none) return err;
    g_handles[file.handle()] = host;
    // A new name like any other: until its folder is synced a cut takes it.
    fault_seam::note_created(host);
    return err;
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

// ---- paths and the search ----------------------------------------------------

DosResult<std::vector<DosFound>> dos_search(const std::string& pattern, DosSearchWith with, bool fresh) {
    Fault f = check_path(FaultOp::Search, pattern);
    if (f.fail) return f.error;
    return dos_host::search(pattern, with, fresh);
}

DosResult<std::vector<DosFound>> dos_search(const std::string& folder, const std::vector<std::string>& patterns,
                                            DosSearchWith with, bool fresh) {
    // Staged as the search of its first pattern would be.
    Fault f = check_path(FaultOp::Search, folder + (patterns.empty() ? std::string() : patterns.front()));
    if (f.fail) return f.error;
    return dos_host::search(folder, patterns, with, fresh);
}

void dos_hold_names(bool held) {
    (void)check_call(FaultOp::Names);
    dos_host::hold_names(held);
}

void dos_refresh_names() {
    (void)check_call(FaultOp::Names);
    dos_host::refresh_names();
}

DosResult<std::string> dos_host_path(const std::string& path) {
    // Matched against the path as given: its mapping is the call itself.
    Fault f = fault_seam::check(FaultOp::Path, path, std::string());
    if (f.fail) return f.error;
    return dos_host::host_path(path);
}

// ---- text streams and the console --------------------------------------------

std::vector<std::string> dos_owners_given() {
    (void)check_call(FaultOp::Path);
    return dos_host::owners_given();
}

DosResult<DosText> dos_open_text(const std::string& path, DosTextMode mode) {
    std::string host;
    Fault f = check_path(FaultOp::Stream, path, &host);
    if (f.fail) return f.error;
    const bool appending = seam().power_armed && mode != DosTextMode::read;
    bool existed = !appending || host_exists(host);
    DosResult<void*> r = dos_host::open_text(path, mode);
    if (!r.ok()) return r.error();
    if (appending) {
        // A text stream is never synced: all it appends is lost at a cut.
        int fd = fileno(static_cast<std::FILE*>(r.value()));
        struct stat st;
        if (fstat(fd, &st) == 0) fault_seam::note_data_change(fd, st.st_size, -1);
        if (!existed) fault_seam::note_created(dos_host::mapped(path));
    }
    return DosText(r.value());
}

DosResult<DosLineRead> dos_read_line(DosText& text, std::string& line, std::size_t max) {
    Fault f = check_call(FaultOp::Stream);
    if (f.fail) {
        line.clear();
        return f.error;
    }
    return dos_host::read_line(text.stream(), line, max);
}

DosError dos_write_text(DosText& text, std::string_view bytes) {
    Fault f = check_call(FaultOp::Stream);
    if (f.fail) return f.error;
    return dos_host::write_text(text.stream(), bytes);
}

void dos_close_text(void* stream) {
    // A close has nothing to report: a plan can only end the process here.
    (void)check_call(FaultOp::Stream);
    dos_host::close_text(stream);
}

void dos_console_out(std::string_view bytes) {
    if (check_call(FaultOp::Console).fail) return;
    dos_host::console_out(bytes);
}

int dos_console_err(std::string_view bytes) {
    if (check_call(FaultOp::Console).fail) return -1;
    return dos_host::console_err(bytes);
}

bool dos_console_is_terminal() {
    (void)check_call(FaultOp::Console);
    if (seam().console_terminal >= 0) return seam().console_terminal == 1;
    return dos_host::console_is_terminal();
}

// ---- file-system types, processes, the host name, random bytes -------------

DosResult<uint32_t> dos_file_system_type(const std::string& path) {
    Fault f = check_path(FaultOp::System, path);
    if (f.fail) return f.error;
    if (seam().file_system_type != 0) return seam().file_system_type;
    return dos_host::file_system_type(path);
}

int32_t dos_process_id() {
    (void)check_call(FaultOp::System);
    return dos_host::process_id();
}

DosResult<bool> dos_process_running(int32_t pid) {
    Fault f = check_call(FaultOp::System);
    if (f.fail) return f.error;
    return dos_host::process_running(pid);
}

std::string dos_host_name() {
    if (check_call(FaultOp::System).fail) return std::string();
    return dos_host::host_name();
}

DosError dos_random(void* buf, int32_t n) {
    Fault f = check_call(FaultOp::System);
    if (f.fail) return f.error;
    return dos_host::random(buf, n);
}

// ---- clock, keys and signals -------------------------------------------------

int32_t dos_time() {
    (void)check_call(FaultOp::Clock);
    if (seam().clock_on) return seam().clock;
    return dos_host::time();
}

DosDate dos_local_time(int32_t t) {
    (void)check_call(FaultOp::Clock);
    return dos_host::local_time(t);
}

bool dos_key_waiting() {
    (void)check_call(FaultOp::Keys);
    if (!seam().keys.empty()) return true;
    return dos_host::key_waiting();
}

int dos_read_key() {
    if (check_call(FaultOp::Keys).fail) return -1;
    if (!seam().keys.empty()) {
        char c = seam().keys.front();
        seam().keys.pop_front();
        return static_cast<unsigned char>(c);
    }
    return dos_host::read_key();
}

bool dos_pause_for_key(int ms) {
    (void)check_call(FaultOp::Keys);
    if (seam().clock_on) {
        seam().clock += (ms + 999) / 1000;
        return !seam().keys.empty() || dos_host::key_waiting();
    }
    if (!seam().keys.empty()) return true;
    return dos_host::pause_for_key(ms);
}

void dos_catch_stop() {
    (void)check_call(FaultOp::Signals);
    dos_host::catch_stop();
}

bool dos_stop_requested() {
    (void)check_call(FaultOp::Signals);
    return dos_host::stop_requested();
}
