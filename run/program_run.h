// The program run: start-up, passes, waiting, end.
#pragma once

#include <optional>

#include "multitask/desqview.h"
#include "run/log.h"
#include "store/busy_flags.h"
#include "store/settings.h"

// How a start-up ended.
enum class StartUp {
    ready,            // settings complete, Start logged
    no_configuration, // the configuration file could not be read (logged)
    task_flag_held,   // another run of this task number holds the task flag
};

// Reads the configuration file (settings.config_path) line by line; a line
// longer than the buffer arrives in pieces, each a statement of its own.
// open_log false: a LOG statement opens nothing. False when it cannot be
// opened (logged).
// Opens the configuration file at path for reading, refusing what is not an
// ordinary file; nothing when it cannot be had (logged at level 0).
std::optional<DosText> open_configuration(const std::string& path, Log& log);
bool read_configuration(Settings& settings, RunLog& log, bool open_log = true);

// The banner, the command line, the configuration file, the task flag and
// the Start line; settings is complete afterwards. The task flag, when one
// is taken, is left in task_flag, holding the Start line.
StartUp start_up(int argc, char** argv, Settings& settings, RunLog& log, std::optional<FlagFile>& task_flag);

// The whole run; returns the exit code (0 or 255; failure_exit instead of
// 255 when a failure left mail in a source). DESQview is looked for behind
// port (the default port finds none).
int run_program(int argc, char** argv, const IntPort& port = IntPort{}, int failure_exit = 255);
