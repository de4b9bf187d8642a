// --help, --version, --status, --check and --failure-exit: what a sysop and a
// service manager type. --help and --version read no configuration and touch
// no file; an unknown long option ends the program before anything is read.
#include "run/unix_options.h"

#include <cstdio>
#include <string>

#include "platform/dos.h"
#include "run/config_check.h"
#include "run/flags.h"
#include "run/status.h"
#include "store/settings.h"

namespace {

// "Thu Dec 24 01:06:11 2026": weekday, month, day, time, year.
constexpr const char BUILD_STAMP[] = TARNWICK_BUILD_STAMP;
// print_version cuts the stamp at fixed positions, so a stamp of another length has to stop the
// build. The 25th byte is the closing zero. Only the length is checked, not the layout.
static_assert(sizeof BUILD_STAMP == 25, "the build stamp has 24 characters");

// The same number that --status and --check give for a configuration that cannot be read.
constexpr int EXIT_USAGE = 2;
// The equals sign is part of the prefix, so a bare --failure-exit is refused as an unknown option.
constexpr const char* FAILURE_EXIT = "--failure-exit=";

// The program's own usage comes first, then the long options. The range of N and the exit codes
// are plain text here, so a change in failure_code or EXIT_USAGE must be made here as well.
void print_help() {
    print_usage();
    dos_console_out(
        "The long options:\n"
        "\n"
        "    tarnwick --check [flags] [config-file-name]\n"
        "            Reads the configuration as a run would and reports, one line\n"
        "            each, every problem a run would log and every number read\n"
        "            otherwise than written; makes no pass and changes nothing.\n"
        "    tarnwick --status [--format=tsv|json|prometheus] [--output=FILE]\n"
        "                      [flags] [config-file-name]\n"
        "            Shows what waits in the outbounds, what holds it (busy\n"
        "            flags, journals, the task flag) and what clears it; changes\n"
        "            nothing. --output writes the report to FILE whole (through\n"
        "            a temporary renamed over it).\n"
        "    tarnwick --failure-exit=N [flags] [config-file-name]\n"
        "            A run that ends with exit code N (1 to 254) instead of 255\n"
        "            when a failure left mail behind (a full disk, a damaged\n"
        "            file, a source it may not remove); busy nodes still give 255.\n"
        "    tarnwick --help     This summary.\n"
        "    tarnwick --version  The version and the build date.\n"
        "\n"
        "Exit codes:\n"
        "    a run      0 nothing left behind; 255 mail still pending (busy nodes,\n"
        "               NOWAIT, a key, the wait's end), a failure, or a start-up\n"
        "               that failed; N a failure, with --failure-exit=N\n"
        "    --check    0 no problem; 1 problems (listed); 2 the configuration\n"
        "               cannot be read\n"
        "    --status   0 nothing stuck; 1 something stuck; 2 the configuration\n"
        "               cannot be read\n"
        "    --help, --version  0\n"
        "    an unknown long option  2, nothing read or moved\n"
        "\n"
        "The statements, the files and the exit codes: man tarnwick (tarnwick(1)).\n");
}

void print_version() {
    // Month and day are characters 5 to 10 of the stamp, the time 12 to 19,
    // the year 21 to 24.
    char text[128];
    // The precisions cut each piece out of the stamp, which has no zero between them: "Thu Dec 24
    // 01:06:11 2026" prints as "Built Dec 24 2026 01:06:11".
    std::snprintf(text, sizeof text, "%s\nBuilt %.6s %.4s %.8s\n", VERSION_STRING, BUILD_STAMP + 4, BUILD_STAMP + 20,
                  BUILD_STAMP + 11);
    dos_console_out(text);
}

// One line on standard error, and the exit code of a refused command line.
int refuse(const std::string& why) {
    (void)dos_console_err("tarnwick: " + why + "; tarnwick --help lists the options\n");
    return EXIT_USAGE;
}

// The code of --failure-exit=N: 1 to 254 (0 is success, 255 the busy node's);
// nothing when N is not that.
std::optional<int> failure_code(const std::string& value) {
    // At most three digits keep the sum below at 999 or less, so it cannot overflow however long
    // the argument is. Leading zeros count as digits: "007" gives 7, "0007" is refused.
    if (value.empty() || value.size() > 3) return std::nullopt;
    int code = 0;
    for (char c : value) {
        // Signs and spaces are refused here too, so "+5" and "-1" are no codes.
        if (c < '0' || c > '9') return std::nullopt;
        code = code * 10 + (c - '0');
    }
    if (code < 1 || code > 254) return std::nullopt;
    return code;
}

// run is also the starting value, which means that no other mode has been asked for yet.
enum class Mode { run, help, version, status, check };

}  // namespace

// Reads the whole command line before acting on it, so a bad option behind --help still ends with
// 2 and no help is printed. Needs argc of at least 1, as the program's name is taken from argv
// unasked.
std::optional<int> run_unix_option(int argc, char** argv, RunCommand& run) {
    Mode mode = Mode::run;
    StatusFormat format = StatusFormat::table;
    std::string output;          // --output=FILE of --status
    std::string format_option;   // as typed, for the message when it is out of place
    std::string failure_option;  // likewise
    std::vector<std::string> rest;
    // The pointers are taken over, not the texts: argv must live as long as run is used.
    run.argv.assign(argv, argv + 1);
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Asks whether the argument begins with two dashes, looking at position 0 only. "-h" and
        // "/H" go on to the run, while a bare "--" ends as an unknown option.
        if (a.rfind("--", 0) != 0) {
            // Kept in both forms, in the order typed: strings for the status report and the check,
            // pointers for a run.
            rest.push_back(a);
            run.argv.push_back(argv[i]);
            continue;
        }
        Mode wanted = Mode::run;
        if (a == "--help") {
            wanted = Mode::help;
        } else if (a == "--version") {
            wanted = Mode::version;
        } else if (a == "--status") {
            wanted = Mode::status;
        } else if (a == "--check") {
            wanted = Mode::check;
        } else if (a == "--format=tsv" || a == "--format=table" || a == "--format=json" ||
                   a == "--format=prometheus") {
            // When --format is given more than once, the last one counts. A value not in the list
            // above, such as xml, does not get here and is refused as an unknown option.
            format = a == "--format=tsv"    ? StatusFormat::tsv
                     : a == "--format=json" ? StatusFormat::json
                     : a == "--format=prometheus" ? StatusFormat::prometheus
                                                  : StatusFormat::table;
            format_option = a;
            continue;
        } else if (a.rfind("--output=", 0) == 0 && a.size() > 9) {
            // The prefix is nine characters long. An option without a name behind it is refused as
            // unknown, so an empty output further down can only mean that none was given.
            output = a.substr(9);
            continue;
        } else if (a.rfind(FAILURE_EXIT, 0) == 0) {
            std::optional<int> code = failure_code(a.substr(std::string(FAILURE_EXIT).size()));
            if (!code) return refuse(a + ": the code is a number from 1 to 254");
            run.failure_exit = *code;
            failure_option = a;
            continue;
        } else {
            return refuse("unknown option " + a);
        }
        // The same option twice is accepted; --status with --check is not. Options that only set a
        // value have gone on to the next argument before this point.
        if (mode != Mode::run && mode != wanted) return refuse("one of --help, --version, --status and --check at a time");
        mode = wanted;
    }
    // Judged only after the last argument, so the order is free: --format=json may stand before
    // --status.
    if (!format_option.empty() && mode != Mode::status) return refuse(format_option + " belongs with --status");
    if (!output.empty() && mode != Mode::status) return refuse("--output=" + output + " belongs with --status");
    if (!failure_option.empty() && mode != Mode::run) return refuse(failure_option + " belongs to a run");

    switch (mode) {
        case Mode::help: print_help(); return 0;
        case Mode::version: print_version(); return 0;
        case Mode::status: return report_status(rest, format, output);
        case Mode::check: return check_configuration(rest);
        case Mode::run: break;
    }
    // Ends the list with a null pointer as main's argv does, which makes its size one more than
    // the number of arguments. The other modes return without it.
    run.argv.push_back(nullptr);
    return std::nullopt;
}
