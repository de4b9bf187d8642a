// The one settings record, the copy table and the run state of the file at
// hand. Everything lives for the whole run; Parts read and write the fields
// directly.
#pragma once

#include <cstdint>
#include <cstdio>

constexpr int PATH_SIZE = 144;   // 143 characters and the terminator
constexpr int COPY_SLOTS = 64;
constexpr int WORK_SIZE = 16384;
constexpr int BLOCK_SIZE = 16384;

inline constexpr const char* VERSION_STRING = "Tarnwick version 1.20";

// Names of outbound files already reported busy in this run.
struct BusyNode {
    BusyNode* next;
    char* name;
};

struct CopyEntry {
    int16_t zone;                  // zone of every node found in this source
    char source[PATH_SIZE];        // source outbound, normalised (upper case, "\", final "\")
    char destination[PATH_SIZE];   // destination outbound, same form
};

struct Settings {
    BusyNode* busy_list = nullptr;
    int32_t bundle_limit = 2147483647;       // MAXSIZE x 1024
    int32_t bundle_hard_limit = 2147483647;  // MAXSIZE x 1280
    int32_t bundle_min_part = 0;             // MAXSIZE x 128
    int16_t dv_present = 0;                  // -1 when DESQview is present
    int16_t first_wait = 1;                  // 1 until the waiting message is logged
    int16_t log_gap_pending = 1;             // 1 until the log file got this run's empty line
    int16_t log_level = 6;                   // LOGLEVEL: a message reaches the log below this
    int16_t no_out = 0;                      // /O, NOOUT: leave normal-flavour files alone
    int16_t copy_count = 0;                  // copy-table entries in use
    int16_t rename_flavours = 1;             // /R, NORENAME: 0 leaves names alone
    int16_t share_mode = -1;                 // /S /C, SHARED COMPATIBLE: -1, 0 or 64
    int16_t task_number = 0;                 // /Tnn, TASK: 0 = none
    int16_t wait_mode = 2;                   // /W /N, WAIT NOWAIT: 2 none, -1 WAIT, 0 NOWAIT
    uint16_t zone = 0;                       // the current node
    uint16_t net = 0;
    uint16_t node = 0;
    char flag_dir[PATH_SIZE] = {};           // FLAGS; later the task flag's path
    char config_path[PATH_SIZE] = "TARNWICK.CFG";
    char task_ext[4] = ".00";
    int32_t wait_seconds = 0;                // WAIT seconds; later the deadline
    CopyEntry copy_table[COPY_SLOTS] = {};
    int32_t now_time = 0;                    // the clock reading taken last
    std::FILE* log_file = nullptr;           // LOG
    const char* today_code = nullptr;        // one of DAY_CODES
};

extern Settings settings;

// Constant tables.
extern const char* const DAY_CODES[7];       // "SU" ... "SA", Sunday first
extern const char* const MONTH_NAMES[12];
inline constexpr const char* LEVEL_CHARS = "!*+:# ";
inline constexpr const char* FLAVOUR_PRIORITY = "HOFDCI";   // least urgent first
inline constexpr const char* BUSY_EXT = ".BSY";
inline constexpr const char* FLOW_PATTERN = "????????.?LO";
inline constexpr const char* PACKET_PATTERN = "????????.?UT";
inline constexpr const char* REQUEST_PATTERN = "????????.REQ";

// Run state of the file at hand (set by the outbound scan and the flavour
// resolution, read by the merges and the bundle placement).
extern char source_path[PATH_SIZE];
extern int source_handle;
extern char dest_path[PATH_SIZE];
extern int dest_handle;
extern char dest_label[13];
extern char node_address[18];
extern int flag_handle;

// The configuration line buffer during start-up; the packet copy's blocks.
extern char work_buffer[WORK_SIZE];
// Format tests, archive headers and copied blocks of the bundle operations.
extern unsigned char bundle_buffer[BLOCK_SIZE];

// Frees the busy list and leaves it empty.
void free_busy_list();

// Puts every field back to its program-start value (for tests).
void reset_settings();
