// Busy flags of a node in both outbounds, the task flag, and the once-per-run
// report of a busy node.
#pragma once

// Makes a flag through a temporary file and a no-replace rename. 0: made and
// open in flag_handle; -1: it existed or cannot be made (nothing left behind);
// 1: made but not reopened (it is removed again at once).
int create_flag(const char* flag_path);

// Takes the node's ".BSY" in the destination, then in the source. 0 when both
// are held (and closed), -1 when the node is busy (nothing of this call left).
int claim_node(const char* dest_dir, const char* file_name, const char* source_dir);

// Reports file_name busy unless it was reported before in this run; returns -1.
int note_busy(const char* file_name);

// Builds dir + file_name with the extension replaced by ".BSY" into out.
// Returns false when it does not fit PATH_SIZE.
bool busy_flag_path(char* out, const char* dir, const char* file_name);
