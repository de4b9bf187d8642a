// The run's message log: one time-stamped line per message, to the console
// always and to the log file when one is open and the level is important
// enough.
#pragma once

#include <string>

#include "platform/dos.h"
#include "store/log.h"
#include "store/settings.h"

class RunLog : public Log {
public:
    // Reads the log level from settings at each message (the start-up may
    // still be changing it).
    explicit RunLog(const Settings& settings) : settings_(settings) {}

    // Logs "%c %02d %3s %02d:%02d:%02d TRWK %s" with the clock's time. The
    // log file gets the whole line (after one empty line before the run's
    // first), the console its first 79 characters where standard error is a
    // terminal, the whole line elsewhere (a pipe, a file, the journal).
    void write(int level, const std::string& text) override;

    // The last line logged, line end included (the task flag holds the Start
    // line as it went to the console).
    const std::string& last_line() const { return last_line_; }

    bool has_file() const { return file_.is_open(); }
    void set_file(DosText file) { file_ = std::move(file); }
    void close_file() { file_ = DosText(); }
    // Forgets that the run's empty line is still due (tests).
    void set_gap_pending(bool pending) { gap_pending_ = pending; }

private:
    const Settings& settings_;
    DosText file_;
    bool gap_pending_ = true;  // until the log file got this run's empty line
    std::string last_line_;
    std::string stamp_;       // the time part of the line head, for stamp_time_
    int32_t stamp_time_ = 0;
};
