// The operating-system services the program relies on, spoken the way DOS
// speaks them: handles or -1, and an error number that stays set until the
// next failure. The Linux body is dos_linux.cpp; nothing else calls the host.
//
// Error contract: on failure a call returns -1 (or false) and sets the error
// number; outputs are defined only on success.
//
// Paths are held in DOS form (upper case, "\" separators). The layer maps
// them to the host: "\" and "/" both separate, a rooted path starts at the
// host root, a relative one at the working directory, and "X:" at the folder
// named by TARNWICK_DRIVE_X. Each component is looked up ignoring case (the
// exact name first, then its lower-case form, then the first case-blind match
// in byte order); a name that exists in no case is created in lower case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Error numbers.
constexpr int DOS_ENOENT = 2;
constexpr int DOS_EACCES = 13;
constexpr int DOS_EEXIST = 17;
constexpr int DOS_EINVAL = 22;
constexpr int DOS_EMFILE = 24;
constexpr int DOS_EUNKNOWN = -1;

// Open flags (the low-level open flags of the DOS C library).
constexpr unsigned DOS_O_RDONLY = 0x0000;
constexpr unsigned DOS_O_WRONLY = 0x0001;
constexpr unsigned DOS_O_RDWR = 0x0002;
constexpr unsigned DOS_O_CREAT = 0x0100;
constexpr unsigned DOS_O_EXCL = 0x0400;
constexpr unsigned DOS_O_BINARY = 0x8000;

// Sharing values; DOS_SHARE_NONE asks for no sharing mode at all (DOS 2).
constexpr int DOS_SHARE_COMPAT = 0;
constexpr int DOS_SHARE_DENYNONE = 64;
constexpr int DOS_SHARE_NONE = -2;

// Seek origins.
constexpr int DOS_SEEK_SET = 0;
constexpr int DOS_SEEK_CUR = 1;
constexpr int DOS_SEEK_END = 2;

// The error number of the last failure, and setting it (the outbound scan
// clears it before a merge).
int dos_errno();
void dos_set_errno(int err);

// The text of an error number: one of the six of the shared-open table.
const char* dos_error_text(int err);

// Major version of the system; file sharing exists from 3 on. Linux answers 3
// (sharing values are accepted and have no effect), unless a test sets it.
int dos_version();

// Opens a file; returns a handle (>= 0) or -1. Create never truncates; a
// created file is an ordinary read/write file named in lower case.
int dos_open(const char* path, unsigned flags, int share);
int dos_close(int handle);

// Reads up to n bytes: the count, 0 at the end, -1 on an error.
int32_t dos_read(int handle, void* buf, int32_t n);
// Writes n bytes: the count written (short when the disk is full), -1 on an
// error.
int32_t dos_write(int handle, const void* buf, int32_t n);
// Positions the handle; returns the new position or -1. Past the end is fine.
int32_t dos_seek(int handle, int32_t pos, int whence);
// Length of an open file, keeping its position; -1 on an error.
int32_t dos_length(int handle);
// Cuts (or extends) an open file to len bytes; 0 or -1.
int dos_truncate(int handle, int32_t len);
// Forces an open file's data to the disk; 0 or -1.
int dos_sync(int handle);
// Forces the folder that holds path (its entries: creations, renames,
// deletions) to the disk; 0 or -1.
int dos_sync_folder(const char* path);

// Deletes a regular file; 0 or -1 (missing file: error 2).
int dos_delete(const char* path);
// Renames; never replaces an existing file (in any case): 0 or -1 (error 17
// when the new name exists).
int dos_rename(const char* from, const char* to);

struct DosStat {
    bool is_dir = false;
    int32_t size = 0;
};
// Status of any directory entry, hidden ones and directories included; 0 or -1.
int dos_stat(const char* path, DosStat* st);

// A directory search over 8.3 names with DOS wildcards, ordinary files only
// (names beginning with "." count as hidden), ignoring case. The folder is
// read once, when the search starts; names come back in upper case, in name
// order. Each search owns its record, so searches nest.
struct DosFind {
    std::vector<std::string> names;
    std::vector<int32_t> sizes;
    std::size_t next = 0;
    char name[13] = {};
    int32_t size = 0;
};
// 0 with the first name in f.name, or -1 (error 2) when nothing matches.
int dos_find_first(const char* pattern, DosFind* f);
// 0 with the next name, or -1 when there are no more.
int dos_find_next(DosFind* f);

// The absolute host path of a DOS or host path, every existing component in
// its real case on disk and the rest in lower case. Returns false (error 2 for
// an unmapped drive, 22 for a result that does not fit) with out unchanged.
bool dos_host_path(const char* path, char* out, std::size_t size);

// Opens a text stream on a mapped path ("r" or "a"); nullptr on failure.
std::FILE* dos_fopen_text(const char* path, const char* mode);

// The clock: seconds, and their local date and time.
struct DosDate {
    int weekday = 0;  // 0 = Sunday
    int day = 1;
    int month = 1;  // 1 to 12
    int year = 1980;
    int hour = 0;
    int minute = 0;
    int second = 0;
};
int32_t dos_time();
void dos_local_time(int32_t t, DosDate* d);

// The keyboard, when standard input is a terminal; otherwise no key ever waits.
bool dos_key_waiting();
// Reads one key without echo; -1 when none can be read.
int dos_read_key();
// Waits up to ms milliseconds, ending early when a key arrives; true when a
// key is waiting afterwards.
bool dos_pause_for_key(int ms);
