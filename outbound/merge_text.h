// What the flow-file and request-file merges share: whole-file reads, lines
// split at runs of CR and LF, and the journalled write of the added lines.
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
