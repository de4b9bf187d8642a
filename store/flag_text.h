// What a busy flag or task flag holds: the text this program writes into
// every flag it makes, the texts older runs of it wrote, the texts of other
// programs (binkd's pid, a tosser's empty flag), and whether an existing
// flag's maker has ended where that can be known.
#pragma once

#include <cstdint>
#include <string>

// The text of a flag this run makes: its pid as a mailer writes its own
// ("%10d\n", which ifcico and binkd read as a pid and honour while it
// runs), then a line naming this program, the task number in two lower-case
// hex digits ("00" without one), the host name and the run's token:
//
//     "     12345\ntarnwick 01 myhost 3f9a0c12d4e5b6a7\n"
//
// A task flag holds its Start line after these two lines.
std::string flag_text(int32_t pid, int task_number, const std::string& host, const std::string& token);
// This process's pid, asked once.
int32_t own_pid();
// The same for this run: its pid, the host name, this run's token.
std::string own_flag_text(int task_number);

// This run's token: 16 lower-case hex digits made once per run from the
// clock, the pid and the system's random bytes.
const std::string& run_token();
// This machine's name as a flag holds it: no blanks or control characters
// (each becomes "_"), at most 64 bytes, "-" when it cannot be had.
const std::string& flag_host_name();

// What a flag's text says, read back.
enum class FlagTextKind {
    own,        // this program's text (any run's: compare the token)
    task_text,  // an older run's 4-byte task-number text, "%02x\n\0" (tasks 1 to 255)
    empty,      // nothing: an older run without a task number, or a tosser's
    pid_only,   // a number alone on its line: binkd's or ifcico's
    other,      // anything else (an older run's task flag holds its Start line)
};
struct FlagText {
    FlagTextKind kind = FlagTextKind::other;
    int32_t pid = 0;        // own, pid_only: the number of its first line
    int task_number = 0;    // own, task_text
    std::string host;       // own
    std::string token;      // own
    std::string rest;       // own: what follows the two lines; other: all of it
};
FlagText parse_flag_text(const std::string& bytes);

// Whether the file system of this magic number (statfs's f_type) keeps a
// file's locks for every machine that writes there: the local disks (this
// kernel is everyone), NFS (v4 locks in the protocol, v3 through its lock
// service) and the cluster file systems; not FUSE (sshfs, bindfs: each
// kernel's own), not SMB (whether a lock reaches the server depends on the
// mount's nobrl and on the server), not one this table does not know.
bool locks_kept_for_everyone(uint32_t file_system_type);

// What decides whether an existing flag may be taken over as an ended
// run's: all of it read without taking anything.
struct FlagFacts {
    bool task_flag = false;       // a task flag (else a node's busy flag)
    FlagText text;
    bool lock_free = false;       // no open file on this machine holds its lock
    bool locks_shared = false;    // its folder's file system keeps locks for everyone
    bool same_host = false;       // its text names this machine
    bool pid_ended = false;       // the pid it names runs no more on this machine
    int own_task_number = 0;      // this run's
};
// True when the flag's maker has ended for sure: a flag of this program
// (of any task number) whose lock is free where locks are kept for everyone,
// or that names this machine and a pid that no longer runs here; an older
// run's task-number text of this run's task number, or an older task flag,
// whose lock is free. Never another program's flag (empty, a pid only, any
// other text of a busy flag).
bool maker_has_ended(const FlagFacts& facts);

// Whether a busy flag of this many bytes can hold a text maker_has_ended may
// judge an ended run's (this program's, or an older run's task text): a
// flag of another size (empty, a mailer's pid) is not worth reading.
bool busy_flag_size_may_be_ours(int64_t size);
