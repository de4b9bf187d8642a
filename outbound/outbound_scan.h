// The outbound scan: every file of one kind in one source outbound, handled
// under its node's busy flags.
#pragma once

#include "store/outcome.h"
#include "store/run_context.h"

enum class OutboundKind { flow, packet, request };

// The search pattern of a kind ("????????.?LO" ...).
const char* kind_pattern(OutboundKind kind);

// Handles every file of the kind in entry's source: pending when something
// had to be left for later, moved otherwise.
Outcome scan_outbound(RunContext& run, const CopyEntry& entry, OutboundKind kind);

// Finishes the journals a killed run left in entry's destination, each under
// its node's busy flags (a busy node is left for a later pass): a claimed
// source no longer matches any pattern, so a node's journal may be all that
// is left of its mail.
void recover_journals(RunContext& run, const CopyEntry& entry);
