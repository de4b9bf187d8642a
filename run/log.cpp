// The run's log: the mailer-style line, the empty line before a run's first
// entry in the log file, and the 79-column console copy.
#include "run/log.h"

#include <cstdio>

void RunLog::write(int level, const std::string& text) {
    DosDate d = dos_local_time(dos_time());
    if (level < 0 || level > 5) level = 0;
    char head[32];
    std::snprintf(head, sizeof head, "%c %02d %3s %02d:%02d:%02d TRWK ", LEVEL_CHARS[level], d.day,
                  MONTH_NAMES[(d.month - 1) % 12], d.hour, d.minute, d.second);
    std::string line = head + text;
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
