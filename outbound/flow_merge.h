// Merging a source flow file into the node's destination flow file.
#pragma once

// -1 merged and written, 1 source empty, 0 failure (source stays).
int merge_flow_file(const char* dest_dir, const char* file_name, const char* source_dir);
