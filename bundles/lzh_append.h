// Appending the members of one LZH archive to another.
#pragma once

// Walks the output to its end byte (or its end), copies the input's members
// over it and closes with the input's end byte; the output is cut where that
// writing ended. Headers of levels 0, 1 and 2 are walked; a higher level is a
// bad signature. out_path names the output for the journal.
// -1 on success; 0 on failure after one level-0 line, the output put back.
// Closes input, then output.
int append_lzh(int output, int input, const char* out_path);
