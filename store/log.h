// The message log as the lower floors see it: one message at a level, sent
// to whatever the run set up (the run's log writes the mailer-style line to
// the console and the log file).
#pragma once

#include <string>

// Levels and what they are used for.
constexpr int LOG_ERROR = 0;   // "!" errors and warnings
constexpr int LOG_BUSY = 1;    // "*" busy nodes
constexpr int LOG_RENAME = 2;  // "+" flavour renames
constexpr int LOG_COPY = 3;    // ":" files moved
constexpr int LOG_BUNDLE = 4;  // "#" mail bundles
constexpr int LOG_RUN = 5;     // " " start, end, waiting

class Log {
public:
    virtual ~Log() = default;
    // Logs one message text at a level from 0 to 5.
    virtual void write(int level, const std::string& text) = 0;
};

// A log that keeps nothing, for work that must pass over what it cannot do
// without a word (the stale-bundle sweep).
class SilentLog : public Log {
public:
    void write(int, const std::string&) override {}
};

// Fills a printf-style format and logs the text.
void log_message(Log& log, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
