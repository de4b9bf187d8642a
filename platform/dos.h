// The operating-system services the program relies on, spoken the way DOS
// speaks them: paths in DOS form, DOS error numbers, an owned file handle,
// the directory search, text streams, the clock and the keyboard. The Linux
// body is in linux/; nothing else calls the host.
//
// Error contract: a call returns its error (DosError::none on success) or a
// DosResult whose value exists only when there is no error. No call leaves
// its error behind in a global (the layer's own state is the folder index
// and the noted stop request).
//
// Paths are held in DOS form (upper case, "\" separators). The layer maps
// them to the host: "\" and "/" both separate, a rooted path starts at the
// host root, a relative one at the working directory, and "X:" at the folder
// named by TARNWICK_DRIVE_X. Each component is looked up ignoring case (the
// exact name first, then its lower-case form, then the first case-blind match
// in byte order); a name that exists in no case is created in lower case.
// The lookups and the search are answered from an index of each folder's
// names (folder_index.h), which other programs' changes reach through the
// kernel's change notes; linux/paths.cpp says which of its answers are exact.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dos_error.h"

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

// A value or the error that kept it from being made: a tagged result, whose
// value exists only on success. value() on a failed result is a programming
// fault and ends the process; ask ok() (or error()) first.
template <typename T>
class [[nodiscard]] DosResult {
public:
    DosResult(T v) : value_(std::move(v)) {}  // NOLINT: a value converts to its success
    DosResult(DosError e) : error_(e == DosError::none ? DosError::unknown : e) {}  // NOLINT: an error to its failure

    bool ok() const { return error_ == DosError::none; }
    DosError error() const { return error_; }
    T& value() & {
        if (!ok()) std::abort();
        return *value_;
    }
    const T& value() const& {
        if (!ok()) std::abort();
        return *value_;
    }
    T&& value() && {
        if (!ok()) std::abort();
        return std::move(*value_);
    }

private:
    std::optional<T> value_;
    DosError error_ = DosError::none;
};

// An open file. It closes itself when it goes out of scope; close() closes
// it earlier and tells whether that worked.
class DosFile {
public:
    DosFile() = default;
    explicit DosFile(int handle) : handle_(handle) {}
    ~DosFile();
    DosFile(DosFile&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }
    DosFile& operator=(DosFile&& other) noexcept;
    DosFile(const DosFile&) = delete;
    DosFile& operator=(const DosFile&) = delete;

    bool is_open() const { return handle_ >= 0; }
    int handle() const { return handle_; }
    DosError close();

private:
    int handle_ = -1;
};

// Major version of the system; file sharing exists from 3 on. Linux answers 3
// (sharing values are accepted and have no effect), unless a test sets it.
int dos_version();

// Opens a file. Create never truncates; a created file is an ordinary
// read/write file named in lower case. An exclusive create fails with
// exists when the name exists in any case.
DosResult<DosFile> dos_open(const std::string& path, unsigned flags, int share);
// Closes a handle (DosFile does this; nothing else should).
DosError dos_close(int handle);

// Reads up to n bytes: the count, 0 at the end.
DosResult<int32_t> dos_read(const DosFile& file, void* buf, int32_t n);
// Writes n bytes: the count written, short when the disk is full.
DosResult<int32_t> dos_write(const DosFile& file, const void* buf, int32_t n);
// The same at the position pos, leaving the file's position alone. A read
// shorter than n reached the end (of a regular file: no further call is
// made to find it).
DosResult<int32_t> dos_read_at(const DosFile& file, int32_t pos, void* buf, int32_t n);
DosResult<int32_t> dos_write_at(const DosFile& file, int32_t pos, const void* buf, int32_t n);
// Copies up to n bytes of from, at from_pos, into to at to_pos, in the
// kernel where it can: the count copied, short when from ended (or the disk
// is full). Neither file's position moves.
DosResult<int32_t> dos_copy_range(const DosFile& from, int32_t from_pos, const DosFile& to, int32_t to_pos,
                                  int32_t n);
// Positions the file; the new position. Past the end is fine.
DosResult<int32_t> dos_seek(const DosFile& file, int32_t pos, int whence);
// Length of an open file, keeping its position.
DosResult<int32_t> dos_length(const DosFile& file);
// Cuts (or extends) an open file to len bytes.
DosError dos_truncate(const DosFile& file, int32_t len);
// Forces an open file's data to the disk.
DosError dos_sync(const DosFile& file);
// Forces the folder that holds path (its entries: creations, renames,
// deletions) to the disk.
DosError dos_sync_folder(const std::string& path);

// Deletes a regular file (a missing one: no_file).
DosError dos_delete(const std::string& path);
// Renames; never replaces an existing file in any case (exists).
DosError dos_rename(const std::string& from, const std::string& to);
// Renames from onto to, replacing a file of that name in one step: a reader
// of to finds the old file or the new one, never neither. For a report
// another program collects; the mail's files are never replaced.
DosError dos_replace(const std::string& from, const std::string& to);
// As dos_rename, but to's name part is used exactly as spelled (its folder
// is mapped), never looked up in another case: a file goes back under the
// very name it had. free_name: to is a name no other program writes, found
// free under the node's busy flags; where the file system has no no-replace
// rename (FUSE) it is checked free once more and renamed onto in one step
// instead of linked and unlinked (which leaves one file under two names when
// the run is killed between the two).
DosError dos_rename_exact(const std::string& from, const std::string& to, bool free_name = false);

struct DosStat {
    bool is_dir = false;
    bool is_regular = false;
    int32_t size = 0;     // INT32_MAX for a larger file
    uint64_t device = 0;  // with inode, tells one file from another
    uint64_t inode = 0;
    int32_t modified = 0;  // the last change of its content, in clock seconds
    uint32_t links = 0;    // the names it has (0: an open file whose names are all gone)
};
// Status of any directory entry, hidden ones and directories included.
DosResult<DosStat> dos_stat(const std::string& path);
// Whether path is an ordinary file (no_file when it is missing), as a
// status would say: from the folder index when it knows the name's type
// (the folder's listing or a note said it, as of its last catch-up), else
// from the kernel.
DosResult<bool> dos_is_file(const std::string& path);
// Status of an open file.
DosResult<DosStat> dos_file_stat(const DosFile& file);

// ---- flags: unnamed files, naming them, and their locks ----------------
// An unnamed file in the folder of path (path's name part is not used),
// open for reading and writing: it has no name until dos_link gives it one,
// and disappears when it is closed without one. invalid when the file
// system cannot make unnamed files.
DosResult<DosFile> dos_open_unnamed(const std::string& path);
// Gives an open file (unnamed or not) the further name path; never replaces
// an existing file in any case (exists).
DosError dos_link(const DosFile& file, const std::string& path);
// Takes the lock of an open file (a write lock on all of it that belongs to
// this open file, not to the process, and goes when the file is closed or
// the process ends, however it ends). access when another open file holds
// it; the file must be open for writing.
DosError dos_lock(const DosFile& file);
// Whether another open file holds a lock on the file. Asks only: takes
// nothing, and works on a file open for reading.
DosResult<bool> dos_lock_held(const DosFile& file);

// ---- what a flag says of its maker: the folder's file system, processes --
// The kind of file system that holds the folder of path (path's name part is
// not used): statfs's f_type, the magic number of the file system's type,
// asked of the system once per folder.
DosResult<uint32_t> dos_file_system_type(const std::string& path);
// This process's id.
int32_t dos_process_id();
// Whether the process pid runs on this machine (one that exists but may not
// be signalled runs too); invalid for a pid below 1.
DosResult<bool> dos_process_running(int32_t pid);
// This machine's name; empty when it cannot be had.
std::string dos_host_name();
// Fills buf with n bytes from the system's random source.
DosError dos_random(void* buf, int32_t n);

// One name a directory search found.
struct DosFound {
    std::string name;   // upper case
    int32_t size = 0;   // 0 when the search was asked for names only
    // The names of a case-sensitive folder this one stands for ("A.OUT",
    // "a.out"): an 8.3 name has at most 2048 spellings.
    std::int16_t spellings = 1;
    std::int16_t pattern = 0;  // of a search with several patterns, the first one the name matched
};
// What a directory search finds out besides the names: the sizes cost a
// status call per name, which most searches do not need.
enum class DosSearchWith { sizes, names_only };
// A directory search over 8.3 names with DOS wildcards, ordinary files only
// (names beginning with "." count as hidden), ignoring case. The folder is
// read once; names come back in upper case, in name order, each once. No
// match is no_file. Fresh, the folder's index first takes in every change
// noted so far; otherwise (a search under a node's busy flags, which no
// program that honours them crosses) it answers as the lookups do, exact as
// of the last catch-up (see dos_hold_names).
DosResult<std::vector<DosFound>> dos_search(const std::string& pattern, DosSearchWith with = DosSearchWith::sizes,
                                            bool fresh = true);
// The same search with several patterns over one folder (folder ends in a
// separator or a drive's colon, or is empty for the current one), read
// once: each name found once, with the first of the patterns it matched.
DosResult<std::vector<DosFound>> dos_search(const std::string& folder, const std::vector<std::string>& patterns,
                                            DosSearchWith with = DosSearchWith::sizes, bool fresh = true);

// Held (true) from just before a node's busy flags are made until the run is
// done with the node: the lookups then take in other programs' changes
// once, at the first that needs it, instead of at each name found missing
// (see linux/paths.cpp for why that is exact enough under the flags). Each
// hold starts afresh; false ends it.
void dos_hold_names(bool held);
// While held: other programs' changes are taken in again at the next lookup
// that needs it (once both flags of the node are held, so that all a tosser
// wrote before it let the node go is seen).
void dos_refresh_names();

// The absolute host path of a DOS or host path, every existing component in
// its real case on disk and the rest in lower case, "." and ".." folded.
DosResult<std::string> dos_host_path(const std::string& path);

// Run as root, every file the layer creates (opened with create, unnamed,
// or a text stream appended to) takes the owner and group of its folder
// before it has a name or just after its exclusive create, so that the
// programs that own the folder keep full use of it. The owners given so far
// in this process, as "user:group" (numbers where a name is unknown), each
// once; empty when none was given, as always when not run as root.
std::vector<std::string> dos_owners_given();

// A text stream on a mapped path, read line by line or appended to. It
// closes itself.
class DosText {
public:
    DosText() = default;
    explicit DosText(void* stream) : stream_(stream) {}
    ~DosText();
    DosText(DosText&& other) noexcept : stream_(other.stream_) { other.stream_ = nullptr; }
    DosText& operator=(DosText&& other) noexcept;
    DosText(const DosText&) = delete;
    DosText& operator=(const DosText&) = delete;

    bool is_open() const { return stream_ != nullptr; }
    void* stream() const { return stream_; }

private:
    void* stream_ = nullptr;
};
enum class DosTextMode { read, append };
// Opens a text stream; a folder is refused with access.
DosResult<DosText> dos_open_text(const std::string& path, DosTextMode mode);
// What a line read found: a line, or the end of the stream.
enum class DosLineRead { line, end };
// The next line, its line end included, in pieces of at most max - 1
// characters: line, or end at the end; a failed read is its error. line is
// empty unless a line was read.
DosResult<DosLineRead> dos_read_line(DosText& text, std::string& line, std::size_t max);
// Writes the bytes and pushes them to the file at once.
DosError dos_write_text(DosText& text, std::string_view bytes);
// Closes a text stream (DosText does this).
void dos_close_text(void* stream);

// The console: standard output and standard error. Failures are not
// reported: nothing of the run may depend on a console.
void dos_console_out(std::string_view bytes);
int dos_console_err(std::string_view bytes);
// Whether standard error is a terminal, where a person reads the lines on a
// screen (not a pipe, a file or the system's journal).
bool dos_console_is_terminal();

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
DosDate dos_local_time(int32_t t);

// The keyboard, when standard input is a terminal and this process is in
// its foreground; otherwise no key ever waits and the terminal is never
// touched. The terminal's mode is changed only for the instant of a test or
// a read, and put back before the call returns.
bool dos_key_waiting();
// Reads one key without echo; -1 when none can be read.
int dos_read_key();
// Waits up to ms milliseconds in the terminal's normal mode, ending early
// when a stop is requested or a line is typed; true when a key is waiting
// afterwards.
bool dos_pause_for_key(int ms);

// Stop requests. dos_catch_stop ignores SIGPIPE (a console whose reader has
// gone makes its writes fail, nothing more) and has SIGTERM, SIGINT and
// SIGHUP only noted; dos_stop_requested tells whether one came since.
void dos_catch_stop();
bool dos_stop_requested();
