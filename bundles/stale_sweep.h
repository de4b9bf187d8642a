// Removing empty bundles of the other six days from every destination.
#pragma once

#include "store/run_context.h"

// The day code after code in the cycle SU ... SA (an entry of DAY_CODES).
const char* next_day_code(const char* code);

// Deletes every empty "????????.<day>?" of another day than today in each
// destination, each under its node's busy flag.
void sweep_stale_bundles(RunContext& run);
