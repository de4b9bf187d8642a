// log_message: the mailer-style line, the empty line before a run's first
// entry in the log file, and the 79-column console copy.
#include "run/log.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "run/dos.h"
#include "run/settings.h"

namespace {

std::string last_line;

}  // namespace

int log_message(int level, const char* format, ...) {
    settings.now_time = dos_time();
    DosDate d;
    dos_local_time(settings.now_time, &d);
    settings.today_code = DAY_CODES[d.weekday];

    if (level < 0 || level > 5) level = 0;
    char head[32];
    std::snprintf(head, sizeof head, "%c %02d %3s %02d:%02d:%02d TRWK ", LEVEL_CHARS[level], d.day,
                  MONTH_NAMES[(d.month - 1) % 12], d.hour, d.minute, d.second);

    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);

    std::string line = head + text;
    last_line = line + "\n";

    if (settings.log_file != nullptr && level < settings.log_level) {
        if (settings.log_gap_pending == 1) {
            std::fputc('\n', settings.log_file);
            settings.log_gap_pending = 0;
        }
        std::fputs(last_line.c_str(), settings.log_file);
        // A run that is killed must not take its last lines with it.
        std::fflush(settings.log_file);
    }

    std::string console = line.size() > 79 ? line.substr(0, 79) : line;
    console += '\n';
    int written = std::fputs(console.c_str(), stderr);
    std::fflush(stderr);
    return written < 0 ? -1 : static_cast<int>(console.size());
}

const char* last_log_line() {
    return last_line.c_str();
}
