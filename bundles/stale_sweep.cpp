// The stale bundle sweep: at start-up, empty files named like a bundle of
// another day are removed from every destination outbound, each under its
// node's busy flag.
#include "bundles/stale_sweep.h"

#include <cstdio>
#include <cstring>

#include "outbound/busy_flags.h"
#include "run/dos.h"
#include "run/settings.h"

const char* next_day_code(const char* code) {
    for (int i = 0; i < 7; ++i) {
        if (code != nullptr && std::strcmp(DAY_CODES[i], code) == 0) {
            return DAY_CODES[(i + 1) % 7];
        }
    }
    return DAY_CODES[0];
}

void sweep_stale_bundles() {
    if (settings.copy_count < 1 || settings.today_code == nullptr) return;
    // Today's entry of the table: the codes stepped through are compared with
    // it for identity.
    const char* today = nullptr;
    for (const char* code : DAY_CODES) {
        if (std::strcmp(code, settings.today_code) == 0) today = code;
    }
    if (today == nullptr) return;
    for (int entry = 0; entry < settings.copy_count && entry < COPY_SLOTS; ++entry) {
        const char* dir = settings.copy_table[entry].destination;
        for (const char* code = next_day_code(today); code != today; code = next_day_code(code)) {
            char pattern[PATH_SIZE];
            int n = std::snprintf(pattern, sizeof pattern, "%s????????.%s?", dir, code);
            if (n < 0 || n >= PATH_SIZE) continue;
            DosFind find;
            for (int r = dos_find_first(pattern, &find); r == 0; r = dos_find_next(&find)) {
                char path[PATH_SIZE];
                n = std::snprintf(path, sizeof path, "%s%s", dir, find.name);
                if (n < 0 || n >= PATH_SIZE) continue;
                DosStat st;
                if (dos_stat(path, &st) != 0 || st.is_dir || st.size != 0) continue;
                // Around midnight another instance may have just created this
                // bundle under yesterday's code and be about to fill it: a
                // delete on Linux would not wait for its handle, and its mail
                // would go with the name. Only a node nobody holds is swept.
                char flag[PATH_SIZE];
                if (!busy_flag_path(flag, dir, find.name) || create_flag(flag) != 0) continue;
                dos_close(flag_handle);
                flag_handle = -1;
                if (dos_stat(path, &st) == 0 && !st.is_dir && st.size == 0) dos_delete(path);
                dos_delete(flag);
            }
        }
    }
}
