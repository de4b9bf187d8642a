// The one result of the operations on outbound files: the merges, the
// bundle placement, the claim of a node and the scan of an outbound.
#pragma once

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
