// The fault seam of a test build: a wrapper over every platform call that
// tests use to make chosen calls fail, writes fall short, the clock and the
// pause run on test time, keys arrive, or the process die at a chosen call.
// A user's build has none of it (its front is dos_calls.cpp).
#pragma once

#include <cstdint>
#include <string>

enum class FaultOp {
    Open,      // every open
    Create,    // opens that may create (DOS_O_CREAT)
    Read,
    Write,
    Seek,
    Truncate,
    Sync,
    Rename,
    Delete,
    Status,
    Search,
    Length,
    Close,
    Stream,  // the text streams: open, read a line, write
    Lock,    // taking or asking for a lock
    Link,    // naming an open file
    Any,     // every call of the ops above (for crash points)
};
constexpr int FAULT_OPS = 17;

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

// Arms one plan / clears them all (and the call counts, and nounnamed).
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

// Arms what TARNWICK_FAULTS says; the seam does this once by itself when the
// program starts. Its value is a list of plans separated by ";", each
// "op:nth:error[:persist][:pattern]", "write:nth:short=K[:persist][:pattern]",
// "crash:nth[:op[:pattern]]", "term:nth[:op[:pattern]]" or
// "powercut:nth[:op[:pattern]][:keep=K]", plus "version=N", "clock=T",
// "keys=TEXT", "nosync", "nounnamed".
//
// A power cut ends the process as a crash does, but first throws away what
// was not made durable: each file's writes and length changes since its last
// dos_sync (keeping the first K of them, 0 by default), and each folder's
// entries created, renamed (counted in the folder renamed into) or removed
// since its last dos_sync_folder. A data sync does not make a file's folder
// entry durable: a new file whose folder was not synced vanishes.
void fault_from_environment();
