// The Linux body of the platform layer, called only by the layer's front
// (dos_calls.cpp in a user's build, the fault seam in a test build). Each
// call has the contract of its dos_* namesake in dos.h, on raw handles. The
// body is in rooms by concern: paths.cpp (the mapping and the search),
// files.cpp (files and locks), text.cpp (text streams and the console),
// terminal.cpp (keys), clock_signals.cpp (clock and stop requests),
// system.cpp (file-system types, processes, the host name, random bytes).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/dos.h"

namespace dos_host {

DosResult<int> open(const std::string& path, unsigned flags, int share);
DosError close(int handle);
DosResult<int32_t> read(int handle, void* buf, int32_t n);
DosResult<int32_t> write(int handle, const void* buf, int32_t n);
DosResult<int32_t> read_at(int handle, int32_t pos, void* buf, int32_t n);
DosResult<int32_t> write_at(int handle, int32_t pos, const void* buf, int32_t n);
DosResult<int32_t> copy_range(int from, int32_t from_pos, int to, int32_t to_pos, int32_t n);
DosResult<int32_t> seek(int handle, int32_t pos, int whence);
DosResult<int32_t> length(int handle);
DosError truncate(int handle, int32_t len);
DosError sync(int handle);
DosError sync_folder(const std::string& path);
DosError remove(const std::string& path);
DosError rename(const std::string& from, const std::string& to);
DosError replace(const std::string& from, const std::string& to);
DosError rename_exact(const std::string& from, const std::string& to, bool free_name);
DosResult<DosStat> stat(const std::string& path);
DosResult<DosStat> file_stat(int handle);
DosResult<bool> is_file(const std::string& path);
DosResult<int> open_unnamed(const std::string& path);
DosError link(int handle, const std::string& path);
DosError lock(int handle);
DosResult<bool> lock_held(int handle);
DosResult<uint32_t> file_system_type(const std::string& path);
int32_t process_id();
DosResult<bool> process_running(int32_t pid);
std::string host_name();
DosError random(void* buf, int32_t n);
DosResult<std::vector<DosFound>> search(const std::string& pattern, DosSearchWith with, bool fresh);
DosResult<std::vector<DosFound>> search(const std::string& folder, const std::vector<std::string>& patterns,
                                        DosSearchWith with, bool fresh);
DosResult<std::string> host_path(const std::string& path);
std::vector<std::string> owners_given();
void hold_names(bool held);
void refresh_names();

DosResult<void*> open_text(const std::string& path, DosTextMode mode);
DosResult<DosLineRead> read_line(void* stream, std::string& line, std::size_t max);
DosError write_text(void* stream, std::string_view bytes);
void close_text(void* stream);

void console_out(std::string_view bytes);
int console_err(std::string_view bytes);
bool console_is_terminal();

int32_t time();
DosDate local_time(int32_t t);

bool key_waiting();
int read_key();
bool pause_for_key(int ms);

void catch_stop();
bool stop_requested();

// The host form of a path as the calls above would map it ("" when it
// cannot be mapped); the fault seam matches its patterns against it.
std::string mapped(const std::string& path);
// Drops the folder index and its note queue (see folder_index::forget).
void forget_names();

}  // namespace dos_host
