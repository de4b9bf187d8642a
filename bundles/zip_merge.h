// Merging one ZIP archive into another: members, joined central directory,
// new end record.
#pragma once

// Writes the input's members where the output's central directory began,
// then the output's directory entries, the input's entries with their offsets
// moved, and one end record without comment; the output is cut behind it.
// Members with data descriptors are walked with their sizes from the central
// directory. A directory with its tail of 65536 bytes or more is refused.
// out_path names the output for the journal.
// -1 on success; 0 on failure after one level-0 line, the output put back.
// Closes input, then output.
int merge_zip(int output, int input, const char* out_path);
