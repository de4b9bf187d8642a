// Choosing the node's destination flow file or packet by flavour.
#pragma once

#include "platform/dos.h"
#include "store/file_job.h"

// Urgency of a flavour letter: its position in FLAVOUR_PRIORITY, 0 if absent.
int flavour_urgency(char letter);

// Chooses, renames (journalled) and opens the destination for the job's
// source file in its destination outbound, into job.dest_path and job.dest.
// The error when it cannot be opened (dest_path names what was tried), after
// "Unable to open %s" behind the shared open's own line, or after the
// journal's line alone when the journal refused the change.
DosError open_destination(FileJob& job);
