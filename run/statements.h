// Configuration statements: one line of the configuration file at a time.
#pragma once

#include <string>

#include "run/log.h"
#include "store/settings.h"

// Recognises and carries out one statement (a LOG statement gives the log its
// file, unless open_log is false: then LOG opens nothing).
void apply_statement(Settings& settings, RunLog& log, const std::string& line, bool open_log = true);

// Normalises a directory (upper case, "\", one final "\") and checks that it
// exists as a directory; false after a logged message, or without one when
// the path leaves no room for its final "\" (the statement reports it).
bool check_directory(Log& log, std::string& path);
