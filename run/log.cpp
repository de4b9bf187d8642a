// The run's log: the mailer-style line, the empty line before a run's first
// entry in the log file, and the 79-column console copy.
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
    std::string line;
    line.reserve(2 + stamp_.size() + text.size() + 1);
    line += LEVEL_CHARS[level];
    line += ' ';
    line += stamp_;
    line += text;
    last_line_ = line + "\n";

    if (file_.is_open() && level < settings_.log_level) {
        if (gap_pending_) {
            (void)dos_write_text(file_, "\n");
            gap_pending_ = false;
        }
        (void)dos_write_text(file_, last_line_);
    }

    std::string console = line.size() > 79 ? line.substr(0, 79) : line;
    console += '\n';
    (void)dos_console_err(console);
}
