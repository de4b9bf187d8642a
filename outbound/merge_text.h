// What the flow-file and request-file merges and the packet append share:
// whole-file reads, lines split at runs of CR and LF, the journalled write of
// the added lines, the "Copy" line and the two ways out of a destination.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Reads from the handle's position to the end into out; false on a read error.
bool read_whole(int handle, std::string& out);

// The lines of text: any run of CR and LF separates, so empty lines vanish.
std::vector<std::string_view> split_lines(std::string_view text);

// Whether text's last line lacks a line end.
bool ends_open(std::string_view text);

// The file name part of a DOS path (after its last backslash).
const char* name_part(const char* path);

// Journals the destination from offset at, then writes bytes there. 0, or -1
// after a level-0 line naming path.
int write_at(const char* path, int handle, int32_t at, const std::string& bytes);

// Rolls the node's changes back, keeping the error number the caller tests.
void undo_changes();

// Logs the "Copy" line of dest_path for the node, with "Add" when the
// destination already holds something.
void log_copy(bool adding);

// Reads dest_handle from its position, logs the "Copy" line, then reads
// source_handle. False after a level-0 line naming the file that could not
// be read.
bool read_texts(std::string& dest_text, std::string& source_text);

// Commits the node's changes and closes dest_handle. True; false when the
// commit failed, after fail_destination().
bool commit_destination();

// Rolls the node's changes back and closes dest_handle; 0 (a failed merge).
int fail_destination();
