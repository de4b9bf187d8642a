// The job of one source file: what lives while the scan handles it, from the
// open of the claimed node's file to the delete of the source. The scan
// makes it whole; the merges and the bundle placement work on it.
#pragma once

#include <string>

#include "platform/dos.h"
#include "store/journal.h"
#include "store/node_name.h"
#include "store/run_context.h"

struct FileJob {
    // The job of file_name, the node's file in entry's source, open (read-only)
    // as source at source_path. A merge called on its own (a test's, a fuzz
    // target's) may leave the source unopened.
    FileJob(RunContext& r, const CopyEntry& e, const NodeName& n, std::string name, std::string label,
            std::string path = std::string(), DosFile file = DosFile())
        : run(r),
          entry(e),
          node(n),
          file_name(std::move(name)),
          node_address(n.address(e.zone)),
          dest_label(std::move(label)),
          journal(r),
          source_path(std::move(path)),
          source(std::move(file)) {}
    FileJob(const FileJob&) = delete;
    FileJob& operator=(const FileJob&) = delete;

    RunContext& run;
    const CopyEntry& entry;
    const NodeName node;
    const std::string file_name;     // NNNNnnnn.EXT, as the search found it
    const std::string node_address;  // node's address in entry's zone, for every "Copy", "Ren" and bundle line
    const std::string dest_label;    // entry.destination_label()
    Journal journal;                 // the node's changes to the destination
    const std::string source_path;
    std::string read_path;           // where source was opened: source_path, or the claim an earlier run left
    DosFile source;                  // the source file, read-only
    std::string dest_path;
    DosFile dest;                    // the destination file, read/write
    bool dest_created = false;       // dest did not exist: the journal removes it on an undo
    int32_t source_length = -1;      // the source's bytes, once a merge has read them; -1 before
};
