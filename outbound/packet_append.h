// Appending a source packet behind the node's destination packet.
#pragma once

#include "store/file_job.h"
#include "store/outcome.h"

// Appends the job's open source packet to the node's destination packet:
// moved, or failed / pending with the source to stay.
Outcome append_packet(FileJob& job);
