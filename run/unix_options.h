// The long options of a Unix tool: --help, --version and --status
// [--format=tsv]. The program's own flags (/H, /?, -h ...) are not these.
#pragma once

#include <optional>

// Carries out the long option among the arguments, if there is one, and
// returns the exit code; nothing when the arguments are a run's.
std::optional<int> run_unix_option(int argc, char** argv);
