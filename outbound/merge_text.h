// What the flow-file and request-file merges and the packet append share:
// whole-file reads, lines split at runs of CR and LF, the journalled write of
// the added lines, the "Copy" line and the two ways out of a destination.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dos.h"
#include "store/file_job.h"
#include "store/outcome.h"

// Reads from the file's position to the end into out.
DosError read_whole(const DosFile& file, std::string& out);

// The lines of an outbound text: any run of CR and LF separates, so empty
// lines vanish.
std::vector<std::string_view> split_lines(std::string_view text);

// Whether text's last line lacks a line end.
bool ends_open(std::string_view text);

// Journals the destination from offset at, then writes bytes there. The
// error after a level-0 line naming the destination.
DosError write_at(FileJob& job, int32_t at, const std::string& bytes);

// Logs the "Copy" line of the job's destination, with "Add" when the
// destination already holds something.
void log_copy(FileJob& job, bool adding);

// Reads the destination from its position, logs the "Copy" line, then reads
// the source. The error after a level-0 line naming the file that could not
// be read.
DosError read_texts(FileJob& job, std::string& dest_text, std::string& source_text);

// Commits the node's changes and closes the destination. On failure the
// changes are rolled back and the error returned.
DosError commit_destination(FileJob& job);

// Rolls the node's changes back and closes the destination; the outcome of
// a merge that failed with err.
Outcome fail_destination(FileJob& job, DosError err);
