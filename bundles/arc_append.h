// Appending the members of one ARC archive to another.
#pragma once

// -1 on success, 0 on failure (output put back). Closes input, then output.
int append_arc(int output, int input);
