// Merging a source request file into the node's destination request file.
#pragma once

// -1 merged and written, 1 source empty, 0 failure (source stays).
int merge_request_file(const char* file_name, const char* dest_dir);
