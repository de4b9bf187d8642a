// The job of one source file: what lives while the scan handles it, from the
// claim of its node to the delete of the source. The scan makes it; the
// merges and the bundle placement work on it.
#pragma once

#include <string>

#include "platform/dos.h"
#include "store/journal.h"
#include "store/run_context.h"

struct FileJob {
    FileJob(RunContext& r, const CopyEntry& e, std::string name)
        : run(r), entry(e), file_name(std::move(name)), journal(r) {}

    RunContext& run;
    const CopyEntry& entry;
    std::string file_name;     // NNNNnnnn.EXT, as the search found it
    std::string node_address;  // zone:net/node, for every "Busy", "Copy", "Ren" and bundle line
    std::string dest_label;    // the destination's last folder name, at most 12 characters
    Journal journal;           // the node's changes to the destination
    std::string source_path;
    DosFile source;            // the source file, read-only
    std::string dest_path;
    DosFile dest;              // the destination file, read/write
    bool dest_created = false; // dest did not exist: the journal removes it on an undo
};
