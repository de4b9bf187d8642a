// --help, --version and --status: what a sysop types first. --help and
// --version read no configuration and touch no file.
#include "run/unix_options.h"

#include <cstdio>
#include <string>
#include <vector>

#include "platform/dos.h"
#include "run/flags.h"
#include "run/status.h"
#include "store/settings.h"

namespace {

// "Thu Dec 24 01:06:11 2026": weekday, month, day, time, year.
constexpr const char BUILD_STAMP[] = TARNWICK_BUILD_STAMP;
static_assert(sizeof BUILD_STAMP == 25, "the build stamp has 24 characters");

void print_help() {
    print_usage();
    dos_console_out(
        "The long options:\n"
        "\n"
        "    tarnwick --status [--format=tsv|json|prometheus] [--output=FILE]\n"
        "                      [config-file-name]\n"
        "            Shows what waits in the outbounds, what holds it (busy\n"
        "            flags, journals, the task flag) and what clears it; changes\n"
        "            nothing. --output writes the report to FILE whole (through\n"
        "            a temporary renamed over it). Exit code 1 when something is\n"
        "            stuck, 0 otherwise.\n"
        "    tarnwick --help     This summary.\n"
        "    tarnwick --version  The version and the build date.\n"
        "\n"
        "The statements, the files and the exit codes: man tarnwick (tarnwick(1)).\n");
}

void print_version() {
    // Month and day are characters 5 to 10 of the stamp, the time 12 to 19,
    // the year 21 to 24.
    char text[128];
    std::snprintf(text, sizeof text, "%s\nBuilt %.6s %.4s %.8s\n", VERSION_STRING, BUILD_STAMP + 4, BUILD_STAMP + 20,
                  BUILD_STAMP + 11);
    dos_console_out(text);
}

}  // namespace

std::optional<int> run_unix_option(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    for (const std::string& a : args) {
        if (a == "--help") {
            print_help();
            return 0;
        }
        if (a == "--version") {
            print_version();
            return 0;
        }
    }
    bool status = false;
    StatusFormat format = StatusFormat::table;
    std::string output;
    std::vector<std::string> rest;
    for (const std::string& a : args) {
        if (a == "--status") {
            status = true;
        } else if (a == "--format=tsv") {
            format = StatusFormat::tsv;
        } else if (a == "--format=table") {
            format = StatusFormat::table;
        } else if (a == "--format=json") {
            format = StatusFormat::json;
        } else if (a == "--format=prometheus") {
            format = StatusFormat::prometheus;
        } else if (a.rfind("--output=", 0) == 0 && a.size() > 9) {
            output = a.substr(9);
        } else {
            rest.push_back(a);
        }
    }
    if (!status) return std::nullopt;
    return report_status(rest, format, output);
}
