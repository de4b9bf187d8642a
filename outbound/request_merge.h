// Merging a source request file into the node's destination request file.
#pragma once

#include "store/file_job.h"
#include "store/outcome.h"

// Merges the job's open source request file into the node's request file:
// moved, source_empty, or failed / pending with the source to stay.
Outcome merge_request_file(FileJob& job);
