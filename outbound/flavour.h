// Choosing the node's destination flow file or packet by flavour.
#pragma once

// Urgency of a flavour letter: its position in FLAVOUR_PRIORITY, 0 if absent.
int flavour_urgency(char letter);

// Chooses, renames (journalled) and opens the destination for source file_name
// in dest_dir. Returns the handle (also in dest_handle; path in dest_path), or -1.
int open_destination(const char* file_name, const char* dest_dir);
