// The configuration of a run: every setting the start-up gathers from the
// command line and the configuration file, and the copy table. Built once by
// the start-up, then read-only for the rest of the run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

inline constexpr const char* VERSION_STRING = "Tarnwick version 1.20";

constexpr int COPY_SLOTS = 64;
constexpr int32_t BLOCK_SIZE = 16384;
// The block of a straight copy of bytes (a packet's messages, a bundle copied
// whole): large enough that a read and a write cost little beside the bytes
// they move, small enough to keep the run's memory small.
constexpr int32_t COPY_BLOCK = 256 * 1024;

// Constant tables.
extern const char* const DAY_CODES[7];  // "SU" ... "SA", Sunday first
extern const char* const MONTH_NAMES[12];
inline constexpr const char* LEVEL_CHARS = "!*+:# ";
inline constexpr const char* FLAVOUR_PRIORITY = "HOFDCI";  // least urgent first
inline constexpr const char* BUSY_EXT = ".BSY";
inline constexpr const char* FLOW_PATTERN = "????????.?LO";
inline constexpr const char* PACKET_PATTERN = "????????.?UT";
inline constexpr const char* REQUEST_PATTERN = "????????.REQ";
inline constexpr const char* JOURNAL_PATTERN = "????????.TWJ";

// One COPY statement.
struct CopyEntry {
    uint16_t zone = 0;        // zone of every node found in this source
    std::string source;       // source outbound, normalised (upper case, "\", final "\")
    std::string destination;  // destination outbound, same form

    // The destination's last folder name, at most 12 characters: the label
    // of every "Busy", "Copy" and bundle line.
    std::string destination_label() const;
};

enum class WaitMode { unset, wait, nowait };  // /W /N, WAIT NOWAIT

struct Settings {
    int32_t bundle_limit = INT32_MAX;       // MAXSIZE x 1024
    int32_t bundle_hard_limit = INT32_MAX;  // MAXSIZE x 1280
    int32_t bundle_min_part = 0;            // MAXSIZE x 128
    int log_level = 6;                      // LOGLEVEL: a message reaches the log below this
    bool no_out = false;                    // /O, NOOUT: leave normal-flavour files alone
    bool rename_flavours = true;            // /R, NORENAME: false leaves names alone
    int share_mode = -1;                    // /S /C, SHARED COMPATIBLE: -1, 0 or 64
    int task_number = 0;                    // /Tnn, TASK: 0 = none
    WaitMode wait_mode = WaitMode::unset;
    int32_t wait_seconds = 0;               // WAIT seconds: 0 = no limit
    std::string flag_dir;                   // FLAGS
    std::string config_path = "TARNWICK.CFG";
    std::vector<CopyEntry> copy_table;      // at most COPY_SLOTS

    // The task flag's extension, ".xx" in lower-case hexadecimal (".00"
    // without a task number).
    std::string task_ext() const;
};

// Today's day code by the clock.
const char* today_code();
