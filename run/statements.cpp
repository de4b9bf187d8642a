// Configuration statements: the keyword table, reading one statement line into
// the settings and the copy table, and the check of a configured directory.
#include "run/statements.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "run/dos.h"
#include "run/log.h"
#include "run/settings.h"

namespace {

// A saved line (the line as written, for messages) lies behind the line
// buffer of the start-up in work_buffer.
constexpr int SAVED_LINE_AT = 2048;
constexpr int SAVED_LINE_SIZE = 2048;

// Room the task flag's name ("TASK" and ".xx") needs behind its directory.
constexpr std::size_t FLAG_DIR_MAX = PATH_SIZE - 1 - 7;

const char* const SEPARATORS = " \t\n\f\r\v";

enum Keyword {
    KW_WAIT,
    KW_NOWAIT,
    KW_COPY,
    KW_COMPATIBLE,
    KW_SHARED,
    KW_LOG,
    KW_NOOUT,
    KW_LOGLEVEL,
    KW_FLAGS,
    KW_TASK,
    KW_MAXSIZE,
    KW_NORENAME,
    KW_COUNT,
};

const char* const KEYWORDS[KW_COUNT] = {"WAIT", "NOWAIT", "COPY",  "COMPATIBLE", "SHARED",  "LOG",
                                        "NOOUT", "LOGLEVEL", "FLAGS", "TASK",      "MAXSIZE", "NORENAME"};

char upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Compares at most the first five characters ignoring case, stopping where
// either string ends: a keyword of four letters or fewer matches only itself,
// a longer one every token that begins with its first five letters.
bool keyword_matches(const char* token, const char* keyword) {
    for (int i = 0; i < 5; ++i) {
        if (upper(token[i]) != upper(keyword[i])) return false;
        if (token[i] == '\0') return true;
    }
    return true;
}

int find_keyword(const char* token) {
    for (int k = 0; k < KW_COUNT; ++k) {
        if (keyword_matches(token, KEYWORDS[k])) return k;
    }
    return -1;
}

// The next token of the line at *cursor, NUL-terminated in place; nullptr when
// the line holds no more.
char* next_token(char** cursor) {
    char* p = *cursor + std::strspn(*cursor, SEPARATORS);
    if (*p == '\0') {
        *cursor = p;
        return nullptr;
    }
    char* end = p + std::strcspn(p, SEPARATORS);
    if (*end != '\0') *end++ = '\0';
    *cursor = end;
    return p;
}

// A signed decimal number: leading blanks and tabs skipped, an optional sign,
// digits up to the first other character; no digits give 0. The value is
// held wide (and stops growing far beyond any field), so that a number too
// large for its field is seen as such instead of wrapping around.
int64_t read_number(const char* text) {
    while (*text == ' ' || *text == '\t') ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    int64_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        if (value < 1000000000000LL) value = value * 10 + (*text - '0');
    }
    return negative ? -value : value;
}

int16_t clamp16(int64_t v) {
    return static_cast<int16_t>(v < INT16_MIN ? INT16_MIN : v > INT16_MAX ? INT16_MAX : v);
}

int32_t clamp32(int64_t v) {
    return static_cast<int32_t>(v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : v);
}

// Copies a token into a path field; false when it does not fit.
bool store_path(char* field, const char* token) {
    std::size_t n = std::strlen(token);
    if (n >= static_cast<std::size_t>(PATH_SIZE)) return false;
    std::memcpy(field, token, n + 1);
    return true;
}

void do_wait(char** cursor, const char* token) {
    if (settings.wait_mode == 0) {
        log_message(LOG_ERROR, "%s previously requested.  %s ignored.", "NOWAIT", token);
        return;
    }
    settings.wait_mode = -1;
    settings.wait_seconds = 0;
    if (const char* seconds = next_token(cursor)) {
        int32_t v = clamp32(read_number(seconds));
        settings.wait_seconds = v > 0 ? v : 0;
    }
}

void do_nowait(const char* token) {
    if (settings.wait_mode == -1) {
        log_message(LOG_ERROR, "%s previously requested.  %s ignored.", "WAIT", token);
        return;
    }
    settings.wait_mode = 0;
}

// Fills the slot at copy_count; true when the entry is complete and checked.
bool copy_entry(char** cursor) {
    if (settings.copy_count >= COPY_SLOTS) return false;
    CopyEntry& slot = settings.copy_table[settings.copy_count];
    const char* zone = next_token(cursor);
    if (zone == nullptr) return false;
    // The zone is a 16-bit field, read signed and used unsigned; a value that
    // fits neither way would name another zone.
    int64_t z = read_number(zone);
    if (z < INT16_MIN || z > UINT16_MAX) return false;
    slot.zone = static_cast<int16_t>(static_cast<uint16_t>(z));
    const char* source = next_token(cursor);
    if (source == nullptr || !store_path(slot.source, source)) return false;
    const char* destination = next_token(cursor);
    if (destination == nullptr || !store_path(slot.destination, destination)) return false;
    return check_directory(slot.source) && check_directory(slot.destination);
}

void do_copy(char** cursor, const char* saved) {
    if (copy_entry(cursor)) {
        ++settings.copy_count;
    } else {
        log_message(LOG_ERROR, "Bad copy statement: %s", saved);
    }
}

void do_compatible(const char* token) {
    if (settings.share_mode == 64) {
        log_message(LOG_ERROR, "%s previously requested.  %s ignored.", "SHARED", token);
        return;
    }
    settings.share_mode = 0;
}

void do_shared(const char* token) {
    if (settings.share_mode == 0) {
        log_message(LOG_ERROR, "%s previously requested.  %s ignored.", "COMPATIBLE", token);
        return;
    }
    settings.share_mode = 64;
}

void do_log(char** cursor, const char* saved) {
    if (settings.log_file != nullptr) {
        log_message(LOG_ERROR, "More than one log: %s", saved);
        return;
    }
    const char* name = next_token(cursor);
    char path[PATH_SIZE];
    if (name == nullptr || !store_path(path, name)) {
        log_message(LOG_ERROR, "Bad log statement: %s", saved);
        return;
    }
    settings.log_file = dos_fopen_text(path, "a");
    if (settings.log_file == nullptr) log_message(LOG_ERROR, "Bad log statement: %s", saved);
}

void do_loglevel(char** cursor) {
    if (const char* level = next_token(cursor)) {
        settings.log_level = clamp16(read_number(level));
        if (settings.log_level >= 1 && settings.log_level <= 6) return;
    }
    // Routed by the value just stored: after LOGLEVEL 0 the message reaches
    // the console only.
    log_message(LOG_ERROR, "Invalid log level, 6 assumed.");
    settings.log_level = 6;
}

void do_flags(char** cursor, const char* saved) {
    if (settings.flag_dir[0] != '\0') {
        log_message(LOG_ERROR, "More than one FlagDir: %s", saved);
        return;
    }
    const char* dir = next_token(cursor);
    // The directory must leave room for the task flag's name behind it.
    if (dir != nullptr && store_path(settings.flag_dir, dir) && check_directory(settings.flag_dir) &&
        std::strlen(settings.flag_dir) <= FLAG_DIR_MAX) {
        return;
    }
    log_message(LOG_ERROR, "Invalid flags statement: %s", saved);
    settings.flag_dir[0] = '\0';
}

void do_task(char** cursor, const char* saved) {
    if (settings.task_number != 0) return;
    if (const char* number = next_token(cursor)) {
        int64_t v = read_number(number);
        settings.task_number = clamp16(v);
        if (v >= 0 && v <= 255) return;
    }
    log_message(LOG_ERROR, "Invalid task statement: %s", saved);
    settings.task_number = 0;
}

void do_maxsize(char** cursor, const char* saved) {
    // The hard limit, 1280 bytes a kilobyte, is the largest of the three byte
    // counts: a value whose hard limit does not fit 32 bits is refused.
    if (const char* size = next_token(cursor)) {
        int64_t v = read_number(size);
        if (v > 0 && v * 1280 <= INT32_MAX) {
            settings.bundle_limit = static_cast<int32_t>(v * 1024);
            settings.bundle_min_part = settings.bundle_limit / 8;
            settings.bundle_hard_limit = static_cast<int32_t>(v * 1280);
            return;
        }
    }
    log_message(LOG_ERROR, "Invalid maxsize statement: %s", saved);
    settings.bundle_limit = 2147483647;
    settings.bundle_hard_limit = 2147483647;
    settings.bundle_min_part = 0;
}

}  // namespace

void apply_statement(char* line) {
    line[std::strcspn(line, "\n")] = '\0';
    char* saved = work_buffer + SAVED_LINE_AT;
    std::snprintf(saved, SAVED_LINE_SIZE, "%s", line);
    for (char* p = line; *p != '\0'; ++p) *p = upper(*p);

    char* cursor = line;
    const char* token = next_token(&cursor);
    if (token == nullptr || token[0] == ';' || token[0] == '%') return;

    switch (find_keyword(token)) {
    case KW_WAIT: do_wait(&cursor, token); break;
    case KW_NOWAIT: do_nowait(token); break;
    case KW_COPY: do_copy(&cursor, saved); break;
    case KW_COMPATIBLE: do_compatible(token); break;
    case KW_SHARED: do_shared(token); break;
    case KW_LOG: do_log(&cursor, saved); break;
    case KW_NOOUT: settings.no_out = 1; break;
    case KW_LOGLEVEL: do_loglevel(&cursor); break;
    case KW_FLAGS: do_flags(&cursor, saved); break;
    case KW_TASK: do_task(&cursor, saved); break;
    case KW_MAXSIZE: do_maxsize(&cursor, saved); break;
    case KW_NORENAME: settings.rename_flavours = 0; break;
    default: log_message(LOG_ERROR, "Unknown statement: %s", saved); break;
    }
}

bool check_directory(char* path) {
    for (char* p = path; *p != '\0'; ++p) *p = *p == '/' ? '\\' : upper(*p);
    std::size_t n = std::strlen(path);
    if (n > 0 && path[n - 1] == '\\') path[--n] = '\0';
    // Whichever step adds it, the stored form ends with one backslash more;
    // a path without room for it is refused by the statement's own message.
    if (n + 1 > static_cast<std::size_t>(PATH_SIZE - 1)) return false;
    if (n > 0 && path[n - 1] == ':') {
        path[n++] = '\\';
        path[n] = '\0';
    }
    DosStat st;
    if (n == 0 || dos_stat(path, &st) != 0) {
        log_message(LOG_ERROR, "Path %s does not exist.", path);
        return false;
    }
    if (!st.is_dir) {
        log_message(LOG_ERROR, "%s does not specify a directory.", path);
        return false;
    }
    if (path[n - 1] != '\\') {
        path[n++] = '\\';
        path[n] = '\0';
    }
    return true;
}
