// What the rooms of the fault seam share: the countdown that decides each
// call (fault_plans.cpp), the test settings it holds, and the power cut's
// undo log (power_cut.cpp) that the wrappers (fault_calls.cpp) feed.
// Internal to the platform layer's test build.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <string>

#include "platform/dos.h"
#include "platform/fault/dos_fault.h"

namespace fault_seam {

// What the seam decided for one call.
struct Fault {
    bool fail = false;
    DosError error = DosError::none;
    int short_bytes = -1;
};

// Counts one call of op (creating: an open that may create, which counts as
// Create too) and applies the armed plans it matches; path and host are what
// a plan's pattern is looked for in. A crash or power-cut plan ends the
// process here.
Fault check(FaultOp op, const std::string& path, const std::string& host, bool creating = false);

// The test settings of the seam (fault_set_version, fault_set_clock, ...).
struct Settings {
    int version = 0;  // 0: the host's answer
    bool clock_on = false;
    int32_t clock = 0;
    std::deque<char> keys;
    bool nosync = false;
    bool no_unnamed = false;
    int console_terminal = -1;  // -1: the host's answer; 0 or 1: staged
    uint32_t file_system_type = 0;  // 0: the host's answer
    bool power_armed = false;  // a power-cut plan is armed: the undo log records
};
Settings& settings();

// ---- the power cut's undo log (power_cut.cpp) ----------------------------
// Each records only while a power-cut plan is armed.

// The folder of a host path ("." for a bare name).
std::string folder_of(const std::string& host);
// [offset, offset + n) of the file open on fd is about to change (n < 0: the
// file is about to be cut or grown to offset).
void note_data_change(int fd, off_t offset, off_t n);
// A data sync of the file on fd: what it holds now is durable.
void note_data_sync(int fd);
// A sync of a folder: its entries as they are now are durable.
void note_folder_sync(const std::string& folder);
// A name made in its folder (a create or a link): a cut removes it.
void note_created(const std::string& host);
// A rename: a cut renames it back (it counts in the folder renamed into).
void note_renamed(const std::string& from, const std::string& to);
// A delete about to be made: an opening that keeps the file's inode, so that
// a cut can bring the file back; -1 when there is nothing to keep.
int keep_for_delete(const std::string& host, mode_t* mode);
// The delete was made (done) or not; kept is what keep_for_delete gave.
void note_deleted(const std::string& host, int kept, mode_t mode, bool done);
// Forgets the log (fault_clear).
void clear_undo_log();
// Throws away what was not made durable (each file keeping its first keep
// changes), then dies as a killed process does.
[[noreturn]] void power_cut(int keep);

}  // namespace fault_seam
