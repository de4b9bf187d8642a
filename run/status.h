// The status report: what waits in the outbounds of a configuration and what
// holds it, read without changing anything.
#pragma once

#include <string>
#include <vector>

enum class StatusFormat { table, tsv };

// Reads the configuration the way a run finds it (the arguments other than
// the long options: flags and the configuration file's name) and reports,
// on standard output, for each COPY statement the nodes with mail waiting in
// the source, every busy flag in either outbound and what holds it, flag
// temporaries, journals awaiting a rollback, and the task flag. Makes no
// flag, opens no file for writing (not even the LOG file) and rolls no
// journal back. Returns 0 when nothing is stuck, 1 when something is (a
// stale flag, a journal, mail older than an hour in a source), 2 when the
// configuration cannot be read.
int report_status(const std::vector<std::string>& args, StatusFormat format);
