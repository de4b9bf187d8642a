// The message log: one time-stamped line per message, to the console always
// and to the log file when one is open and the level is important enough.
#pragma once

// Levels and what they are used for.
constexpr int LOG_ERROR = 0;   // "!" errors and warnings
constexpr int LOG_BUSY = 1;    // "*" busy nodes
constexpr int LOG_RENAME = 2;  // "+" flavour renames
constexpr int LOG_COPY = 3;    // ":" files moved
constexpr int LOG_BUNDLE = 4;  // "#" mail bundles
constexpr int LOG_RUN = 5;     // " " start, end, waiting

// Logs one message "%c %02d %3s %02d:%02d:%02d TRWK %s"; refreshes now_time
// and today_code. The log file gets the whole line, the console its first 79
// characters. Returns the console write's result.
int log_message(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The text of the last line logged, line end included (the task flag holds
// the Start line as it went to the console).
const char* last_log_line();
