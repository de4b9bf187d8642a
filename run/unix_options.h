// The long options of a Unix tool: --help, --version, --status [--format=tsv],
// --check and a run's --failure-exit=N. Every argument that begins with "--"
// is one of these; the program's own flags (/H, /?, -h ...) are not.
#pragma once

#include <optional>
#include <vector>

// A run's command line once its long options are taken out.
struct RunCommand {
    std::vector<char*> argv;  // the program's name and the run's flags and file name
    int failure_exit = 255;   // --failure-exit=N: the exit code of a run a failure left mail behind
};

// Carries out the long option among the arguments, if there is one, and
// returns its exit code: 0 for --help and --version, report_status's for
// --status, check_configuration's for --check, 2 for a long option it does
// not know or one out of place (one line on standard error names it).
// Nothing when the arguments are a run's: run then holds them.
std::optional<int> run_unix_option(int argc, char** argv, RunCommand& run);
