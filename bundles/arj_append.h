// Appending the members of one ARJ archive to another.
#pragma once

// Walks the output to its end header (or its end), copies the input's
// members (its main header passed over) and writes an end header behind
// them; the output is cut there. out_path names the output for the journal.
// -1 on success; 0 on failure after one level-0 line, the output put back.
// Closes input, then output.
int append_arj(int output, int input, const char* out_path);
