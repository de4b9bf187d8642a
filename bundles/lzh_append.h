// Appending the members of one LZH archive to another.
#pragma once

// -1 on success, 0 on failure (output put back). Closes input, then output.
int append_lzh(int output, int input);
