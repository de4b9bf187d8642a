// The front of the platform layer in a user's build: every call goes
// straight to the Linux body.
#include "platform/dos.h"
#include "platform/linux/dos_host.h"

// Strips the owners off on the way in and puts them on on the way out: calls that take an open
// DosFile or DosText hand dos_host its bare handle or stream, and the three opens wrap what they
// get in an owner. The other arguments, results and errors pass through unchanged, and no state is
// kept here. Closing runs the other way: the owners' destructors come back through dos_close and
// dos_close_text. Only the version is answered on the spot, as 3, the first with file sharing.
int dos_version() {
    return 3;
}

DosResult<DosFile> dos_open(const std::string& path, unsigned flags, int share) {
    DosResult<int> r = dos_host::open(path, flags, share);
    // The error has to leave first, since value() on a failed result aborts the process.
    if (!r.ok()) return r.error();
    return DosFile(r.value());
}

// DosFile::close sets its own handle to -1 before it calls this, so a handle is closed once.
// Passing file.handle() here directly would leave the number in the DosFile, whose destructor
// would close it again, by then perhaps another file's.
DosError dos_close(int handle) {
    return dos_host::close(handle);
}

DosResult<int32_t> dos_read(const DosFile& file, void* buf, int32_t n) {
    return dos_host::read(file.handle(), buf, n);
}

// A short count is a success: if 60 of 100 bytes fit, ok() is true and value() is 60, so a caller
// must compare the count with n.
DosResult<int32_t> dos_write(const DosFile& file, const void* buf, int32_t n) {
    return dos_host::write(file.handle(), buf, n);
}

DosResult<int32_t> dos_read_at(const DosFile& file, int32_t pos, void* buf, int32_t n) {
    return dos_host::read_at(file.handle(), pos, buf, n);
}

DosResult<int32_t> dos_write_at(const DosFile& file, int32_t pos, const void* buf, int32_t n) {
    return dos_host::write_at(file.handle(), pos, buf, n);
}

DosResult<int32_t> dos_copy_range(const DosFile& from, int32_t from_pos, const DosFile& to, int32_t to_pos,
                                  int32_t n) {
    return dos_host::copy_range(from.handle(), from_pos, to.handle(), to_pos, n);
}

void dos_hold_names(bool held) {
    dos_host::hold_names(held);
}

void dos_refresh_names() {
    dos_host::refresh_names();
}

DosResult<int32_t> dos_seek(const DosFile& file, int32_t pos, int whence) {
    return dos_host::seek(file.handle(), pos, whence);
}

DosResult<int32_t> dos_length(const DosFile& file) {
    return dos_host::length(file.handle());
}

DosError dos_truncate(const DosFile& file, int32_t len) {
    return dos_host::truncate(file.handle(), len);
}

DosError dos_sync(const DosFile& file) {
    return dos_host::sync(file.handle());
}

DosError dos_sync_folder(const std::string& path) {
    return dos_host::sync_folder(path);
}

DosError dos_delete(const std::string& path) {
    return dos_host::remove(path);
}

DosError dos_rename(const std::string& from, const std::string& to) {
    return dos_host::rename(from, to);
}

DosError dos_replace(const std::string& from, const std::string& to) {
    return dos_host::replace(from, to);
}

// The default for free_name stands in dos.h alone; C++ does not allow it to be repeated here.
DosError dos_rename_exact(const std::string& from, const std::string& to, bool free_name) {
    return dos_host::rename_exact(from, to, free_name);
}

DosResult<DosStat> dos_stat(const std::string& path) {
    return dos_host::stat(path);
}

DosResult<bool> dos_is_file(const std::string& path) {
    return dos_host::is_file(path);
}

DosResult<DosStat> dos_file_stat(const DosFile& file) {
    return dos_host::file_stat(file.handle());
}

DosResult<DosFile> dos_open_unnamed(const std::string& path) {
    DosResult<int> r = dos_host::open_unnamed(path);
    if (!r.ok()) return r.error();
    return DosFile(r.value());
}

DosError dos_link(const DosFile& file, const std::string& path) {
    return dos_host::link(file.handle(), path);
}

// The interface has no unlock: the lock lasts as long as the DosFile, and moving another file into
// that object closes the old one and drops its lock.
DosError dos_lock(const DosFile& file) {
    return dos_host::lock(file.handle());
}

DosResult<bool> dos_lock_held(const DosFile& file) {
    return dos_host::lock_held(file.handle());
}

DosResult<std::vector<DosFound>> dos_search(const std::string& pattern, DosSearchWith with, bool fresh) {
    return dos_host::search(pattern, with, fresh);
}

DosResult<std::vector<DosFound>> dos_search(const std::string& folder, const std::vector<std::string>& patterns,
                                            DosSearchWith with, bool fresh) {
    return dos_host::search(folder, patterns, with, fresh);
}

DosResult<std::string> dos_host_path(const std::string& path) {
    return dos_host::host_path(path);
}

std::vector<std::string> dos_owners_given() {
    return dos_host::owners_given();
}

DosResult<DosText> dos_open_text(const std::string& path, DosTextMode mode) {
    DosResult<void*> r = dos_host::open_text(path, mode);
    if (!r.ok()) return r.error();
    return DosText(r.value());
}

// With max 5, "ABCDEFG" and its line end arrive as "ABCD", then "EFG" with the line end.
DosResult<DosLineRead> dos_read_line(DosText& text, std::string& line, std::size_t max) {
    return dos_host::read_line(text.stream(), line, max);
}

DosError dos_write_text(DosText& text, std::string_view bytes) {
    return dos_host::write_text(text.stream(), bytes);
}

// DosText has no close(); assigning an empty DosText closes a stream early, while calling this on
// text.stream() would have the destructor close it twice.
void dos_close_text(void* stream) {
    dos_host::close_text(stream);
}

void dos_console_out(std::string_view bytes) {
    dos_host::console_out(bytes);
}

int dos_console_err(std::string_view bytes) {
    return dos_host::console_err(bytes);
}

bool dos_console_is_terminal() {
    return dos_host::console_is_terminal();
}

DosResult<uint32_t> dos_file_system_type(const std::string& path) {
    return dos_host::file_system_type(path);
}

int32_t dos_process_id() {
    return dos_host::process_id();
}

// The system reuses process ids, so true does not prove that it is still the same process.
DosResult<bool> dos_process_running(int32_t pid) {
    return dos_host::process_running(pid);
}

std::string dos_host_name() {
    return dos_host::host_name();
}

DosError dos_random(void* buf, int32_t n) {
    return dos_host::random(buf, n);
}

int32_t dos_time() {
    return dos_host::time();
}

DosDate dos_local_time(int32_t t) {
    return dos_host::local_time(t);
}

bool dos_key_waiting() {
    return dos_host::key_waiting();
}

int dos_read_key() {
    return dos_host::read_key();
}

bool dos_pause_for_key(int ms) {
    return dos_host::pause_for_key(ms);
}

void dos_catch_stop() {
    dos_host::catch_stop();
}

bool dos_stop_requested() {
    return dos_host::stop_requested();
}
