// The program's entry.
#include "run/program_run.h"

int main(int argc, char** argv) {
    return run_program(argc, argv);
}
