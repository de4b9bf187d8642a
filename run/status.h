// The status report: what waits in the outbounds of a configuration, what
// holds it and what would clear it, read without changing anything.
#pragma once

#include <string>
#include <vector>

// table: for people; tsv: one tab-separated line per item; json and
// prometheus: for monitors (the fields and metrics are listed in
// docs/status-formats.md and keep their names from release to release).
enum class StatusFormat { table, tsv, json, prometheus };

// Reads the configuration the way a run finds it (the arguments other than
// the long options: flags and the configuration file's name) and reports,
// for each COPY statement, the nodes with mail waiting in the source, every
// busy flag in either outbound and what holds it, flag temporaries, journals
// awaiting a rollback, and the task flag; each stuck item with what would
// clear it. Makes no flag, opens no file of the outbounds for writing (not
// even the LOG file) and rolls no journal back. The report goes to standard
// output, or, when output is not empty, to a temporary in output's folder
// that is then renamed over output. Returns 0 when nothing is stuck, 1 when
// something is (a stale flag, a journal, mail older than an hour in a
// source), 2 when the configuration cannot be read or output cannot be
// written. A json or prometheus report says so even then.
int report_status(const std::vector<std::string>& args, StatusFormat format, const std::string& output);
