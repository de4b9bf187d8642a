// Removing empty bundles of the other six days from every destination.
#pragma once

// The day code after code in the cycle SU ... SA (an entry of DAY_CODES).
const char* next_day_code(const char* code);

// Deletes every empty "????????.<day>?" of another day in each destination.
void sweep_stale_bundles();
