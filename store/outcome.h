// The one result of the operations on outbound files: the merges, the
// bundle placement, the claim of a node and the scan of an outbound.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/dos_error.h"

enum class [[nodiscard]] Outcome {
    moved,         // done: the source's content is in the destination
    source_empty,  // done: the source held nothing to move
    failed,        // not done (logged); the node is as it was
    pending,       // not done for now (busy: another program holds it): try again later
};

// Whether the source may be deleted.
inline bool done(Outcome o) {
    return o == Outcome::moved || o == Outcome::source_empty;
}

// The outcome of a failure with err: a file another program holds (access:
// a lock, a sharing refusal) is the one failure worth trying again; a
// lasting refusal (refused, read_only, disk_full, io) and the rest are
// failures (platform/dos_error.h has the table).
inline Outcome failure_of(DosError err) {
    return err == DosError::access ? Outcome::pending : Outcome::failed;
}

// Of two results, the one that left more behind: pending (to be tried again)
// over failed (mail left by a failure) over done. What a scan or a pass
// returns for all it handled.
inline Outcome worst(Outcome a, Outcome b) {
    auto rank = [](Outcome o) { return o == Outcome::pending ? 2 : o == Outcome::failed ? 1 : 0; };
    return rank(b) > rank(a) ? b : a;
}

// What a scan did with the files it handled, for the run's summary line: the
// files moved, their bytes and their nodes (NodeName::key: eight bytes a
// node, so a pass over 64 000 nodes keeps half a megabyte for them), and the
// files left for later (pending) or by a failure (refused).
struct FileTally {
    int64_t moved_files = 0;
    int64_t moved_bytes = 0;
    // The nodes of the moved files; each once, in order, after settle_nodes.
    std::vector<uint64_t> moved_nodes;
    int64_t pending_files = 0;
    int64_t refused_files = 0;

    // Counts one file of the node, with what became of it and its bytes when
    // it was read.
    void add(Outcome o, uint64_t node, int64_t bytes) {
        if (done(o)) {
            ++moved_files;
            moved_bytes += bytes;
            if (moved_nodes.empty() || moved_nodes.back() != node) moved_nodes.push_back(node);
        } else if (o == Outcome::pending) {
            ++pending_files;
        } else {
            ++refused_files;
        }
    }

    // Puts the nodes in order, each once.
    void settle_nodes() {
        std::sort(moved_nodes.begin(), moved_nodes.end());
        moved_nodes.erase(std::unique(moved_nodes.begin(), moved_nodes.end()), moved_nodes.end());
    }
};
