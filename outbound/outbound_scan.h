// The outbound scan: every file of one kind in one source outbound, handled
// under its node's busy flags.
#pragma once

#include "store/outcome.h"
#include "store/run_context.h"

enum class OutboundKind { flow, packet, request };

// The search pattern of a kind ("????????.?LO" ...).
const char* kind_pattern(OutboundKind kind);

// Handles every file of the kind in entry's source. What it left: pending
// when something had to be left for later (a busy node, a refusal with access
// denied, a stop request), else failed when a failure left mail in the
// source (logged), else moved.
Outcome scan_outbound(RunContext& run, const CopyEntry& entry, OutboundKind kind);
// The same, counting each file it handled into tally.
Outcome scan_outbound(RunContext& run, const CopyEntry& entry, OutboundKind kind, FileTally& tally);

// Finishes the journals a killed run left in entry's destination, each under
// its node's busy flags (a busy node is left for a later pass): a claimed
// source no longer matches any pattern, so a node's journal may be all that
// is left of its mail. failed when a journal could not be put right (its node
// is left alone, its mail with it), else moved: a busy node is not pending.
Outcome recover_journals(RunContext& run, const CopyEntry& entry);
