// Command-line flags: one argument at a time, the check of a configuration
// file named on the command line, and the usage summary.
#include "run/flags.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "outbound/shared_open.h"
#include "run/dos.h"
#include "run/log.h"
#include "run/settings.h"

namespace {

char upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// On Linux an absolute path begins with "/", like a flag: an argument that
// holds a further "/" or a "." behind its first character is a file name
// (/etc/ftn/tarnwick.cfg), while /W, /T12 and /Nothing stay flags.
bool names_a_file(const char* arg) {
    return arg[0] == '/' && std::strpbrk(arg + 1, "/.") != nullptr;
}

// The T flag's number: signed decimal, no digits give 0; anything outside 0
// to 255 (also a number too large for any field) gives 0.
int16_t task_flag_number(const char* text) {
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    long value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = value * 10 + (*text - '0');
        if (value > 255) return 0;
    }
    return negative ? 0 : static_cast<int16_t>(value);
}

}  // namespace

void apply_flag(char* arg) {
    if ((arg[0] != '/' && arg[0] != '-' && arg[0] != '?') || names_a_file(arg)) {
        check_config_file(settings.config_path, arg, "Config");
        return;
    }
    if (arg[0] == '?') {
        print_usage();
        return;
    }
    switch (upper(arg[1])) {
    case 'W': settings.wait_mode = -1; break;
    case 'N': settings.wait_mode = 0; break;
    case 'S': settings.share_mode = 64; break;
    case 'C': settings.share_mode = 0; break;
    case 'O': settings.no_out = 1; break;
    case 'T': settings.task_number = task_flag_number(arg + 2); break;
    case 'R': settings.rename_flavours = 0; break;
    case 'H':
    case '?': print_usage(); break;
    default: log_message(LOG_ERROR, "Invalid flag ignored: %s", arg); break;
    }
}

bool check_config_file(char* dest, char* name, const char* kind) {
    for (char* p = name; *p != '\0'; ++p) *p = *p == '/' ? '\\' : upper(*p);
    char path[PATH_SIZE];
    if (std::strlen(name) >= sizeof path) {
        log_message(LOG_ERROR, "%s file name %s is too long.", kind, name);
        return false;
    }
    std::memcpy(path, name, std::strlen(name) + 1);
    DosStat st;
    if (dos_stat(path, &st) != 0) {
        log_message(LOG_ERROR, "%s file %s does not exist.", kind, name);
        return false;
    }
    if (st.is_dir) {
        log_message(LOG_ERROR, "%s file %s is not a file.", kind, name);
        return false;
    }
    // Whether the file may be read is what the host answers to a plain open
    // for reading, made before the open under the sharing mode.
    int probe = dos_open(path, DOS_O_RDONLY | DOS_O_BINARY, DOS_SHARE_COMPAT);
    if (probe < 0) {
        log_message(LOG_ERROR, "Read access not available for %s file %s", kind, name);
        return false;
    }
    dos_close(probe);
    int handle = open_shared(nullptr, nullptr, path, OPEN_READ, settings.share_mode);
    if (handle < 0) {
        log_message(LOG_ERROR, "Shared read denied for %s file %s", kind, name);
        return false;
    }
    dos_close(handle);
    std::memcpy(dest, path, std::strlen(path) + 1);
    return true;
}

void print_usage() {
    static const char* const lines[] = {
        "The command line for tarnwick looks like this:",
        "",
        "    TARNWICK [flags] [config-file-name]",
        "",
        "The optional flags on the line above may be any of:",
        "",
        "    /W   -- To override the config file specification and operate in WAIT",
        "            mode.",
        "    /N   -- To operate in NOWAIT mode.",
        "    /S   -- To open files in DOS's \"deny none\" file sharing mode.",
        "    /C   -- To open files in DOS's \"compatibility\" mode.  If using",
        "            COMPATIBLE mode in the config file, it may also be",
        "            necessary to use this command line flag.",
        "    /O   -- To force the NoOut mode (don't move *.OUT files).",
        "    /Tnn -- To override the config file Task number.  nn is a decimal",
        "            number between 0 and 255.",
        "    /R   -- Don't rename outbound *.?UTs and *.?LOs.",
        "    /H   -- Produces this command line summary.",
        "",
    };
    for (const char* line : lines) std::printf("%s\n", line);
    std::fflush(stdout);
}
