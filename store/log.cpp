// Filling a message's format before it reaches the log.
#include "store/log.h"

#include <cstdarg>
#include <cstdio>

void log_message(Log& log, int level, const char* format, ...) {
    // Filled once into a buffer of a line's size; only a longer message is
    // measured and filled again (a busy pass logs a line a node).
    char line[256];
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::string text;
    if (n > 0 && static_cast<std::size_t>(n) < sizeof line) {
        text.assign(line, static_cast<std::size_t>(n));
    } else if (n > 0) {
        text.assign(static_cast<std::size_t>(n), '\0');
        std::vsnprintf(text.data(), text.size() + 1, format, again);
    }
    va_end(again);
    log.write(level, text);
}
