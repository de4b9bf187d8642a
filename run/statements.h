// Configuration statements: one line of the configuration file at a time.
#pragma once

#include <cstddef>
#include <string>

#include "run/log.h"
#include "store/settings.h"

// The configuration file is read through a buffer of this size: a longer
// line arrives in pieces of CONFIG_LINE_SIZE - 1 characters, each a
// statement of its own.
constexpr std::size_t CONFIG_LINE_SIZE = 1024;

// Recognises and carries out one statement (a LOG statement gives the log its
// file, unless open_log is false: then LOG opens nothing).
void apply_statement(Settings& settings, RunLog& log, const std::string& line, bool open_log = true);

// The configuration check's form of apply_statement: the same statement
// code, logging what a run would log, but a LOG statement opens and creates
// nothing (it logs the reason a run could not open its file), and a number
// that is not wholly a decimal number (TASK one, WAIT 2m) is logged with the
// value it is read as. log_taken carries from one line to the next whether
// a LOG statement was accepted.
void check_statement(Settings& settings, RunLog& log, const std::string& line, bool& log_taken);

// Normalises a directory (upper case, "\", one final "\") and checks that it
// exists as a directory; false after a logged message, or without one when
// the path leaves no room for its final "\" (the statement reports it).
bool check_directory(Log& log, std::string& path);
