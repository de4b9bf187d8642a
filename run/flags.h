// Command-line flags and the configuration file named on the command line.
#pragma once

// Applies one argument: a flag, "?", or a configuration file name.
void apply_flag(char* arg);

// Accepts name as the configuration file: copies it into dest (PATH_SIZE) and
// returns true, or logs why not and returns false.
bool check_config_file(char* dest, char* name, const char* kind);

// Writes the usage summary to standard output.
void print_usage();
