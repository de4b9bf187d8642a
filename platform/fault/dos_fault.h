// The fault seam of a test build: a wrapper over every platform call that
// tests use to make chosen calls fail, writes fall short, the clock and the
// pause run on test time, keys arrive, or the process die at a chosen call.
// A user's build has none of it (its front is dos_calls.cpp).
#pragma once

#include <cstdint>
#include <string>

// The calls of dos.h by what they do. Every call is counted under its op;
// Any counts (and a plan for any matches) the file system's calls, Open to
// Link: those are the crash points. A plan that fails a call acts on the
// calls that can report a failure (an error, -1 from dos_console_err or
// dos_read_key); on the others only crash and term plans act.
enum class FaultOp {
    Open,      // every open (an unnamed file's too)
    Create,    // opens that may create (DOS_O_CREAT, unnamed files)
    Read,      // reads, positional reads, the read side of a copy range
    Write,     // writes, positional writes, the write side of a copy range
    Seek,
    Truncate,
    Sync,      // data syncs and folder syncs
    Rename,
    Delete,
    Status,    // status by path or handle, dos_is_file
    Search,
    Length,
    Close,
    Stream,    // the text streams: open, read a line, write, close
    Lock,      // taking or asking for a lock
    Link,      // naming an open file
    Path,      // dos_host_path
    Names,     // dos_hold_names, dos_refresh_names
    Console,   // dos_console_out, dos_console_err, dos_console_is_terminal
    Clock,     // dos_time, dos_local_time
    Keys,      // dos_key_waiting, dos_read_key, dos_pause_for_key
    Signals,   // dos_catch_stop, dos_stop_requested
    Version,   // dos_version
    System,    // file-system types, the process id, processes running, the host name, random bytes
    Any,       // every call of the ops Open to Link (for crash points)
};
constexpr int FAULT_OPS = 25;

struct FaultPlan {
    FaultOp op = FaultOp::Any;
    int nth = 1;               // the Nth matching call (1-based) fails
    int error = 13;            // the DOS error number it fails with
    bool persistent = false;   // from then on, not only once
    std::string pattern;       // only paths containing this text (ignoring case); empty = all
    int short_bytes = -1;      // for Write: store only this many bytes, then report disk full
    bool crash = false;        // end the process abruptly (SIGKILL) instead of failing
    bool terminate = false;    // send the process SIGTERM, then make the call as usual
    bool power_cut = false;    // with crash: first lose what was not made durable
    int keep = 0;              // with power_cut: each file keeps its first K unsynced changes
};

// Arms one plan / clears them all (and the call counts, nounnamed and fstype).
void fault_arm(const FaultPlan& plan);
void fault_clear();

// Number of calls of op made since the last fault_clear (Any counts them all).
long fault_calls(FaultOp op);

// Sets the reported DOS major version (0 = the host's answer).
void fault_set_version(int major);

// Test time: once set, dos_time returns it and a pause advances it instead of
// sleeping. fault_clock_off goes back to the host clock.
void fault_set_clock(int32_t t);
void fault_advance_clock(int32_t seconds);
void fault_clock_off();

// Keys that the keyboard test will report, in order.
void fault_feed_keys(const std::string& keys);

// Switches data syncs off (for measuring what they cost).
void fault_set_nosync(bool off);

// Makes the file system refuse unnamed files (as one without them does).
void fault_set_no_unnamed(bool off);

// Stages whether standard error is a terminal (1 yes, 0 no; -1 the host's
// answer again).
void fault_set_console_terminal(int answer);
// Makes every folder's file system answer this type (statfs's f_type, as
// FUSE's 0x65735546); 0 goes back to the host's answer. fault_clear resets it.
void fault_set_file_system_type(uint32_t type);

// Arms what TARNWICK_FAULTS says; the seam does this once by itself when the
// program starts. Its value is a list of plans separated by ";", each
// "op:nth:error[:persist][:pattern]", "write:nth:short=K[:persist][:pattern]",
// "crash:nth[:op[:pattern]]", "term:nth[:op[:pattern]]" or
// "powercut:nth[:op[:pattern]][:keep=K]", plus "version=N", "clock=T",
// "keys=TEXT", "nosync", "nounnamed", "fstype=N" (decimal or 0x hex). op is an op's name in lower case
// ("open" ... "link", "path", "names", "console", "clock", "keys",
// "signals", "version", "system", "any"); error a DOS error number.
//
// A power cut ends the process as a crash does, but first throws away what
// was not made durable: each file's writes and length changes since its last
// dos_sync (keeping the first K of them, 0 by default), and each folder's
// entries created (by an open, a text stream or a link), renamed (counted in
// the folder renamed into) or removed since its last dos_sync_folder. A data sync does not make a file's folder
// entry durable: a new file whose folder was not synced vanishes.
void fault_from_environment();
