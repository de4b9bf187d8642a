// The outbound scan: every file of one kind in one source outbound, handled
// under its node's busy flags.
#pragma once

#include "run/settings.h"

constexpr int KIND_FLOW = 0;
constexpr int KIND_PACKET = 1;
constexpr int KIND_REQUEST = 2;

// Handles every file matching pattern in entry's source; 0 when nothing had to
// be left for later, -1 when something is pending.
int scan_outbound(const char* pattern, int kind, const CopyEntry& entry);
