// Merging one ZIP archive into another: members, joined central directory,
// new end record.
#pragma once

// -1 on success, 0 on failure (output put back). Closes input, then output.
int merge_zip(int output, int input);
