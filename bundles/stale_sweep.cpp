// The stale bundle sweep (placeholder until the sweep lands).
#include "bundles/stale_sweep.h"

#include "run/settings.h"

const char* next_day_code(const char* code) {
    for (int i = 0; i < 7; ++i) {
        if (DAY_CODES[i] == code) return DAY_CODES[(i + 1) % 7];
    }
    return DAY_CODES[0];
}

void sweep_stale_bundles() {}
