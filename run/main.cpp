// The program's entry: a long option (--help, --version, --status), or a run.
#include <optional>

#include "run/program_run.h"
#include "run/unix_options.h"

int main(int argc, char** argv) {
    if (std::optional<int> code = run_unix_option(argc, argv)) return *code;
    return run_program(argc, argv);
}
