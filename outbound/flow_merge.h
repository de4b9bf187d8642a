// Merging a source flow file into the node's destination flow file.
#pragma once

#include "store/file_job.h"
#include "store/outcome.h"

// Merges the job's open source flow file into the node's destination flow
// file, moving the bundles it names that lie in the source outbound: moved,
// source_empty, or failed / pending with the source to stay.
Outcome merge_flow_file(FileJob& job);
