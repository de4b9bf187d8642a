// Configuration statements: the keyword table, reading one statement line into
// the settings and the copy table, and the check of a configured directory.
#include "run/statements.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/dos.h"
#include "platform/dos_path.h"

namespace {

// Room the longest name made in the flag directory needs behind it.
constexpr std::size_t FLAG_DIR_MAX = DOS_PATH_MAX - 11;

// Room a copy directory needs behind it: every name searched or made there
// (a node's files, their claims, the journal NNNNnnnn.TWJ, the flag and
// bundle temporaries) is an 8.3 name of at most 12 characters.
constexpr std::size_t COPY_DIR_MAX = DOS_PATH_MAX - 12;

constexpr std::string_view SEPARATORS = " \t\n\f\r\v";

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

// Compares at most the first five characters ignoring case, stopping where
// either string ends: a keyword of four letters or fewer matches only itself,
// a longer one every token that begins with its first five letters.
bool keyword_matches(std::string_view token, const char* keyword) {
    const std::string folded = dos_upper(token.substr(0, 5));  // the keywords are upper case
    for (std::size_t i = 0; i < 5; ++i) {
        char t = i < folded.size() ? folded[i] : '\0';
        if (t != keyword[i]) return false;
        if (t == '\0') return true;
    }
    return true;
}

int find_keyword(std::string_view token) {
    for (int k = 0; k < KW_COUNT; ++k) {
        if (keyword_matches(token, KEYWORDS[k])) return k;
    }
    return -1;
}

// The tokens of one statement line, taken one at a time.
class Tokens {
public:
    explicit Tokens(std::string_view line) : line_(line) {}
    // The next token; nothing when the line holds no more.
    std::optional<std::string> next() {
        std::size_t start = line_.find_first_not_of(SEPARATORS, at_);
        if (start == std::string_view::npos) {
            at_ = line_.size();
            return std::nullopt;
        }
        std::size_t end = line_.find_first_of(SEPARATORS, start);
        if (end == std::string_view::npos) end = line_.size();
        at_ = end;
        return std::string(line_.substr(start, end - start));
    }

private:
    std::string_view line_;
    std::size_t at_ = 0;
};

// A signed decimal number: leading blanks and tabs skipped, an optional sign,
// digits up to the first other character; no digits give 0. The value is
// held wide (and stops growing far beyond any field), so that a number too
// large for its field is seen as such instead of wrapping around.
int64_t read_number(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        if (value < 1000000000000LL) value = value * 10 + (text[i] - '0');
    }
    return negative ? -value : value;
}

int saturate16(int64_t v) {
    return static_cast<int>(v < INT16_MIN ? INT16_MIN : v > INT16_MAX ? INT16_MAX : v);
}

int32_t saturate32(int64_t v) {
    return static_cast<int32_t>(v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : v);
}

// What one statement works on.
struct Statement {
    Settings& settings;
    RunLog& log;
    Tokens tokens;
    const std::string& saved;  // the line as written, for messages
    bool open_log = true;      // a LOG statement opens its file
    bool* log_taken = nullptr; // the check's: whether a LOG statement was accepted
};

// Whether text is wholly a signed decimal number, as a sysop who wrote it
// means it.
bool whole_number(std::string_view text) {
    std::size_t i = text.empty() || (text[0] != '+' && text[0] != '-') ? 0 : 1;
    if (i == text.size()) return false;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
    }
    return true;
}

// A statement's number. The check tells where the design's reading differs
// from what was written (TASK one is task 0, WAIT 2m two seconds); a run
// reads it silently.
int64_t statement_number(Statement& st, const std::string& token) {
    int64_t value = read_number(token);
    if (st.log_taken != nullptr && !whole_number(token)) {
        log_message(st.log, LOG_ERROR, "%s read as %lld: %s", token.c_str(), static_cast<long long>(value),
                    st.saved.c_str());
    }
    return value;
}

void do_wait(Statement& st, const std::string& token) {
    Settings& s = st.settings;
    if (s.wait_mode == WaitMode::nowait) {
        log_message(st.log, LOG_ERROR, "%s previously requested.  %s ignored.", "NOWAIT", token.c_str());
        return;
    }
    s.wait_mode = WaitMode::wait;
    s.wait_seconds = 0;
    if (std::optional<std::string> seconds = st.tokens.next()) {
        int32_t v = saturate32(statement_number(st, *seconds));
        s.wait_seconds = v > 0 ? v : 0;
    }
}

void do_nowait(Statement& st, const std::string& token) {
    if (st.settings.wait_mode == WaitMode::wait) {
        log_message(st.log, LOG_ERROR, "%s previously requested.  %s ignored.", "WAIT", token.c_str());
        return;
    }
    st.settings.wait_mode = WaitMode::nowait;
}

// Reads a copy entry; true when it is complete and checked.
bool copy_entry(Statement& st, CopyEntry& slot) {
    if (st.settings.copy_table.size() >= COPY_SLOTS) return false;
    std::optional<std::string> zone = st.tokens.next();
    if (!zone) return false;
    // The zone is a 16-bit field, read signed and used unsigned; a value that
    // fits neither way would name another zone.
    int64_t z = statement_number(st, *zone);
    if (z < INT16_MIN || z > UINT16_MAX) return false;
    slot.zone = static_cast<uint16_t>(z);
    std::optional<std::string> source = st.tokens.next();
    if (!source || !dos_path_fits(*source)) return false;
    slot.source = *source;
    std::optional<std::string> destination = st.tokens.next();
    if (!destination || !dos_path_fits(*destination)) return false;
    slot.destination = *destination;
    if (!check_directory(st.log, slot.source) || !check_directory(st.log, slot.destination)) return false;
    for (const std::string* dir : {&slot.source, &slot.destination}) {
        if (dir->size() <= COPY_DIR_MAX) continue;
        // The check says why; a run gives the statement's own message only.
        if (st.log_taken != nullptr) {
            log_message(st.log, LOG_ERROR, "Folder %s is too long for the names made inside it (%zu characters at most)",
                        dir->c_str(), COPY_DIR_MAX);
        }
        return false;
    }
    return true;
}

void do_copy(Statement& st) {
    CopyEntry slot;
    if (copy_entry(st, slot)) {
        st.settings.copy_table.push_back(std::move(slot));
    } else {
        log_message(st.log, LOG_ERROR, "Bad copy statement: %s", st.saved.c_str());
    }
}

void do_compatible(Statement& st, const std::string& token) {
    if (st.settings.share_mode == 64) {
        log_message(st.log, LOG_ERROR, "%s previously requested.  %s ignored.", "SHARED", token.c_str());
        return;
    }
    st.settings.share_mode = 0;
}

void do_shared(Statement& st, const std::string& token) {
    if (st.settings.share_mode == 0) {
        log_message(st.log, LOG_ERROR, "%s previously requested.  %s ignored.", "COMPATIBLE", token.c_str());
        return;
    }
    st.settings.share_mode = 64;
}

// Whether path is the configuration file being read, under any name (the
// same device and inode).
bool names_configuration(const Settings& settings, const std::string& path) {
    DosResult<DosStat> log_file = dos_stat(path);
    if (!log_file.ok()) return false;
    DosResult<DosStat> config = dos_stat(settings.config_path);
    return config.ok() && config.value().device == log_file.value().device && config.value().inode == log_file.value().inode;
}

// Why the log file cannot be opened for appending, in the system's words;
// empty when it can. A run opens it (file receives the stream); the check
// opens nothing: an existing ordinary file is opened for writing and closed
// again (which changes nothing), and for a missing one an unnamed file is
// made in its folder, which vanishes on closing.
std::string log_refusal(const std::string& name, bool open, DosText& file) {
    DosResult<DosStat> st = dos_stat(name);
    if (st.ok() && st.value().is_dir) return "Is a directory";
    if (open) {
        DosResult<DosText> text = dos_open_text(name, DosTextMode::append);
        if (!text.ok()) return dos_error_text(text.error());
        file = std::move(text.value());
        return std::string();
    }
    if (st.ok()) {
        if (!st.value().is_regular) return std::string();
        DosResult<DosFile> f = dos_open(name, DOS_O_WRONLY | DOS_O_BINARY, DOS_SHARE_COMPAT);
        return f.ok() ? std::string() : dos_error_text(f.error());
    }
    if (st.error() != DosError::no_file) return dos_error_text(st.error());
    DosResult<DosFile> unnamed = dos_open_unnamed(name);
    // A file system without unnamed files cannot answer: the run will tell.
    if (unnamed.ok() || unnamed.error() == DosError::invalid) return std::string();
    return dos_error_text(unnamed.error());
}

void do_log(Statement& st) {
    if (st.log.has_file() || (st.log_taken != nullptr && *st.log_taken)) {
        log_message(st.log, LOG_ERROR, "More than one log: %s", st.saved.c_str());
        return;
    }
    std::optional<std::string> name = st.tokens.next();
    if (!name) {
        log_message(st.log, LOG_ERROR, "Bad log statement: %s", st.saved.c_str());
        return;
    }
    // The reason stands behind the line: where the line is cut on the
    // console, the log's own file, or the check, shows it whole.
    if (!dos_path_fits(*name)) {
        log_message(st.log, LOG_ERROR, "Bad log statement: %s (File name too long)", st.saved.c_str());
        return;
    }
    if (names_configuration(st.settings, *name)) {
        // Every line logged behind the reader would come back to it as the
        // next statement, and the file would grow until the disk is full.
        log_message(st.log, LOG_ERROR, "Bad log statement: %s (the configuration file itself)", st.saved.c_str());
        return;
    }
    DosText file;
    std::string refusal = log_refusal(*name, st.open_log, file);
    if (!refusal.empty()) {
        log_message(st.log, LOG_ERROR, "Bad log statement: %s (%s)", st.saved.c_str(), refusal.c_str());
        return;
    }
    if (st.open_log) {
        st.log.set_file(std::move(file));
    } else {
        *st.log_taken = true;
    }
}

void do_loglevel(Statement& st) {
    if (std::optional<std::string> level = st.tokens.next()) {
        st.settings.log_level = saturate16(statement_number(st, *level));
        if (st.settings.log_level >= 1 && st.settings.log_level <= 6) return;
    }
    // Routed by the value just stored: after LOGLEVEL 0 the message reaches
    // the console only.
    log_message(st.log, LOG_ERROR, "Invalid log level, 6 assumed.");
    st.settings.log_level = 6;
}

void do_flags(Statement& st) {
    Settings& s = st.settings;
    if (!s.flag_dir.empty()) {
        log_message(st.log, LOG_ERROR, "More than one FlagDir: %s", st.saved.c_str());
        return;
    }
    std::optional<std::string> dir = st.tokens.next();
    // The directory must leave room behind it for the longest name made
    // there: the flag temporary TARNWICK.xx (the task flag is TASK.xx).
    if (dir && dos_path_fits(*dir)) {
        std::string path = *dir;
        if (check_directory(st.log, path) && path.size() <= FLAG_DIR_MAX) {
            s.flag_dir = path;
            return;
        }
    }
    log_message(st.log, LOG_ERROR, "Invalid flags statement: %s", st.saved.c_str());
    s.flag_dir.clear();
}

void do_task(Statement& st) {
    Settings& s = st.settings;
    if (s.task_number != 0) return;
    if (std::optional<std::string> number = st.tokens.next()) {
        int64_t v = statement_number(st, *number);
        s.task_number = saturate16(v);
        if (v >= 0 && v <= 255) return;
    }
    log_message(st.log, LOG_ERROR, "Invalid task statement: %s", st.saved.c_str());
    s.task_number = 0;
}

void do_maxsize(Statement& st) {
    Settings& s = st.settings;
    // The hard limit, 1280 bytes a kilobyte, is the largest of the three byte
    // counts: a value whose hard limit does not fit 32 bits is refused.
    if (std::optional<std::string> size = st.tokens.next()) {
        int64_t v = statement_number(st, *size);
        if (v > 0 && v * 1280 <= INT32_MAX) {
            s.bundle_limit = static_cast<int32_t>(v * 1024);
            s.bundle_min_part = s.bundle_limit / 8;
            s.bundle_hard_limit = static_cast<int32_t>(v * 1280);
            return;
        }
    }
    log_message(st.log, LOG_ERROR, "Invalid maxsize statement: %s", st.saved.c_str());
    s.bundle_limit = INT32_MAX;
    s.bundle_hard_limit = INT32_MAX;
    s.bundle_min_part = 0;
}

void carry_out(Statement& st, bool log_statements) {
    std::optional<std::string> token = st.tokens.next();
    if (!token || (*token)[0] == ';' || (*token)[0] == '%') return;

    Settings& settings = st.settings;
    switch (find_keyword(*token)) {
    case KW_WAIT: do_wait(st, *token); break;
    case KW_NOWAIT: do_nowait(st, *token); break;
    case KW_COPY: do_copy(st); break;
    case KW_COMPATIBLE: do_compatible(st, *token); break;
    case KW_SHARED: do_shared(st, *token); break;
    case KW_LOG:
        if (log_statements) do_log(st);
        break;
    case KW_NOOUT: settings.no_out = true; break;
    case KW_LOGLEVEL: do_loglevel(st); break;
    case KW_FLAGS: do_flags(st); break;
    case KW_TASK: do_task(st); break;
    case KW_MAXSIZE: do_maxsize(st); break;
    case KW_NORENAME: settings.rename_flavours = false; break;
    default: log_message(st.log, LOG_ERROR, "Unknown statement: %s", st.saved.c_str()); break;
    }
}

}  // namespace

void apply_statement(Settings& settings, RunLog& log, const std::string& text, bool open_log) {
    const std::string saved = text.substr(0, text.find('\n'));
    const std::string line = dos_upper(saved);
    Statement st{settings, log, Tokens(line), saved};
    carry_out(st, open_log);
}

void check_statement(Settings& settings, RunLog& log, const std::string& text, bool& log_taken) {
    const std::string saved = text.substr(0, text.find('\n'));
    const std::string line = dos_upper(saved);
    Statement st{settings, log, Tokens(line), saved, false, &log_taken};
    carry_out(st, true);
}

bool check_directory(Log& log, std::string& path) {
    path = dos_upper(path);
    std::replace(path.begin(), path.end(), '/', '\\');
    if (!path.empty() && path.back() == '\\') path.pop_back();
    // Whichever step adds it, the stored form ends with one backslash more;
    // a path without room for it is refused by the statement's own message.
    if (path.size() + 1 > DOS_PATH_MAX) return false;
    if (!path.empty() && path.back() == ':') path += '\\';
    DosResult<DosStat> st = path.empty() ? DosResult<DosStat>(DosError::no_file) : dos_stat(path);
    if (!st.ok()) {
        log_message(log, LOG_ERROR, "Path %s does not exist.", path.c_str());
        return false;
    }
    if (!st.value().is_dir) {
        log_message(log, LOG_ERROR, "%s does not specify a directory.", path.c_str());
        return false;
    }
    if (path.back() != '\\') path += '\\';
    return true;
}
