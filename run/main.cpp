// The program's entry: a long option (--help, --version, --status, --check),
// or a run.
#include <optional>

#include "multitask/desqview.h"
#include "run/program_run.h"
#include "run/unix_options.h"

int main(int argc, char** argv) {
    RunCommand run;
    if (std::optional<int> code = run_unix_option(argc, argv, run)) return *code;
    return run_program(static_cast<int>(run.argv.size()) - 1, run.argv.data(), IntPort{}, run.failure_exit);
}
