// Command-line flags and the configuration file named on the command line.
#pragma once

#include <string>

#include "store/log.h"
#include "store/settings.h"

// Whether apply_flag takes the argument for a configuration file's name.
bool names_config_file(const std::string& arg);

// Applies one argument: a flag, "?", or a configuration file name.
void apply_flag(Settings& settings, Log& log, const std::string& arg);

// Accepts name as the configuration file: its DOS form (upper case, "\") in
// dest and true, or a logged reason and false. kind names the file in the
// messages ("Config").
bool check_config_file(const Settings& settings, Log& log, std::string& dest, const std::string& name,
                       const char* kind);

// Writes the usage summary to standard output.
void print_usage();
