// The run's log: the mailer-style line, the empty line before a run's first
// entry in the log file, and the console copy (79 columns on a terminal).
#include "run/log.h"

#include <cstdio>

void RunLog::write(int level, const std::string& text) {
    if (level < 0 || level > 5) level = 0;
    // The stamp is made once a second: a busy pass logs thousands of lines
    // in one.
    int32_t now = dos_time();
    if (now != stamp_time_ || stamp_.empty()) {
        DosDate d = dos_local_time(now);
        char head[32];
        std::snprintf(head, sizeof head, "%02d %3s %02d:%02d:%02d TRWK ", d.day, MONTH_NAMES[(d.month - 1) % 12],
                      d.hour, d.minute, d.second);
        stamp_ = head;
        stamp_time_ = now;
    }
    // Made in place of the last one: a line a node costs no allocation.
    last_line_.clear();
    last_line_ += LEVEL_CHARS[level];
    last_line_ += ' ';
    last_line_ += stamp_;
    last_line_ += text;
    last_line_ += '\n';

    if (file_.is_open() && level < settings_.log_level) {
        if (gap_pending_) {
            (void)dos_write_text(file_, "\n");
            gap_pending_ = false;
        }
        (void)dos_write_text(file_, last_line_);
    }

    // Cut to a screen's width only where a person reads a screen: to a pipe,
    // a file or the system's journal the line goes whole. Asked for the long
    // lines only, which are few.
    constexpr std::size_t CONSOLE_WIDTH = 79;
    if (last_line_.size() - 1 <= CONSOLE_WIDTH || !dos_console_is_terminal()) {
        (void)dos_console_err(last_line_);
    } else {
        std::string console = last_line_.substr(0, CONSOLE_WIDTH);
        console += '\n';
        (void)dos_console_err(console);
    }
}
