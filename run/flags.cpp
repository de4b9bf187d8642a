// Command-line flags: one argument at a time, the check of a configuration
// file named on the command line, and the usage summary.
#include "run/flags.h"

#include <algorithm>

#include "platform/dos.h"
#include "platform/dos_path.h"
#include "store/shared_open.h"

namespace {

// On Linux an absolute path begins with "/", like a flag: an argument that
// holds a further "/" or a "." behind its first character is a file name
// (/etc/ftn/tarnwick.cfg), while /W, /T12 and /Nothing stay flags.
bool names_a_file(const std::string& arg) {
    return arg[0] == '/' && arg.find_first_of("/.", 1) != std::string::npos;
}

// The T flag's number: signed decimal, no digits give 0; anything outside 0
// to 255 (also a number too large for any field) gives 0.
int task_flag_number(const std::string& arg, std::size_t at) {
    bool negative = false;
    if (at < arg.size() && (arg[at] == '+' || arg[at] == '-')) negative = arg[at++] == '-';
    long value = 0;
    for (; at < arg.size() && arg[at] >= '0' && arg[at] <= '9'; ++at) {
        value = value * 10 + (arg[at] - '0');
        if (value > 255) return 0;
    }
    return negative ? 0 : static_cast<int>(value);
}

}  // namespace

bool names_config_file(const std::string& arg) {
    return arg.empty() || (arg[0] != '/' && arg[0] != '-' && arg[0] != '?') || names_a_file(arg);
}

void apply_flag(Settings& settings, Log& log, const std::string& arg) {
    if (names_config_file(arg)) {
        check_config_file(settings, log, settings.config_path, arg, "Config");
        return;
    }
    if (arg[0] == '?') {
        print_usage();
        return;
    }
    switch (arg.size() > 1 ? dos_upper(std::string_view(arg).substr(1, 1))[0] : '\0') {
    case 'W': settings.wait_mode = WaitMode::wait; break;
    case 'N': settings.wait_mode = WaitMode::nowait; break;
    case 'S': settings.share_mode = 64; break;
    case 'C': settings.share_mode = 0; break;
    case 'O': settings.no_out = true; break;
    case 'T': settings.task_number = task_flag_number(arg, 2); break;
    case 'R': settings.rename_flavours = false; break;
    case 'H':
    case '?': print_usage(); break;
    default: log_message(log, LOG_ERROR, "Invalid flag ignored: %s", arg.c_str()); break;
    }
}

bool check_config_file(const Settings& settings, Log& log, std::string& dest, const std::string& given,
                       const char* kind) {
    std::string name = dos_upper(given);
    std::replace(name.begin(), name.end(), '/', '\\');
    if (!dos_path_fits(name)) {
        log_message(log, LOG_ERROR, "%s file name %s is too long.", kind, name.c_str());
        return false;
    }
    DosResult<DosStat> st = dos_stat(name);
    if (!st.ok()) {
        log_message(log, LOG_ERROR, "%s file %s does not exist.", kind, name.c_str());
        return false;
    }
    // A directory, a named pipe, a device or a socket is never opened.
    if (!st.value().is_regular) {
        log_message(log, LOG_ERROR, "%s file %s is not a file.", kind, name.c_str());
        return false;
    }
    // Whether the file may be read is what the host answers to a plain open
    // for reading, made before the open under the sharing mode.
    if (!dos_open(name, DOS_O_RDONLY | DOS_O_BINARY, DOS_SHARE_COMPAT).ok()) {
        log_message(log, LOG_ERROR, "Read access not available for %s file %s", kind, name.c_str());
        return false;
    }
    if (!open_shared(log, name, OPEN_READ, settings.share_mode).ok()) {
        log_message(log, LOG_ERROR, "Shared read denied for %s file %s", kind, name.c_str());
        return false;
    }
    dest = name;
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
        "    /W   -- To override the config file setting and operate in WAIT",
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
    std::string text;
    for (const char* line : lines) text += std::string(line) + "\n";
    dos_console_out(text);
}
