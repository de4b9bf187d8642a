// tarnwick --check: a configuration read as a run would read it, without a
// pass, and every problem a run would log, one line each.
#pragma once

#include <string>
#include <vector>

// Applies the arguments (flags and the configuration file's name, as a run
// applies them) and reads the configuration through the statements' own
// code, with a log that collects instead of writing. Reports on standard
// output, one line each and with the configuration line it comes from, every
// message a run's start-up would log (bad and unknown statements, folders
// missing or not folders, a LOG file it could not open, with the reason, no
// COPY statement accepted), what the run meets later (a folder it may not
// write or read, one too long for the names made inside it, a destination
// or source shared by two zones, a COPY into its own source, no TASK to tell
// a killed run's busy flags by), and what is read otherwise than written (a
// number cut short or read as 0). Takes no task flag, makes and changes no
// file, opens nothing for writing but to close it again. Returns 0 when it
// found nothing, 1 when it found something, 2 when the configuration cannot
// be read (also a named one that does not exist: a run would read another).
int check_configuration(const std::vector<std::string>& args);
