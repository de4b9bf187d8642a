// The program run: start-up, passes, waiting, end.
#pragma once

// 0 ready; -1 no configuration file; 1 task flag not taken; 2 no COPY.
int start_up(int argc, char** argv);

// The whole run; returns the exit code (0 or 255).
int run_program(int argc, char** argv);
