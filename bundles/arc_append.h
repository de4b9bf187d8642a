// Appending the members of one ARC archive to another.
#pragma once

// Walks the output to its end marker (or its end), copies the input's
// members over it and closes with the input's end marker; the output is cut
// where that writing ended. out_path names the output for the journal.
// -1 on success; 0 on failure after one level-0 line, the output put back.
// Closes input, then output.
int append_arc(int output, int input, const char* out_path);
