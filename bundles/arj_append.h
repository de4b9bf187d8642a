// Appending the members of one ARJ archive to another.
#pragma once

// -1 on success, 0 on failure (output put back). Closes input, then output.
int append_arj(int output, int input);
