// The stale bundle sweep: at start-up, empty files named like a bundle of
// another day are removed from every destination outbound, each under its
// node's busy flag.
#include "bundles/stale_sweep.h"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/dos_path.h"
#include "store/busy_flags.h"

const char* next_day_code(const char* code) {
    for (int i = 0; i < 7; ++i) {
        if (code != nullptr && std::strcmp(DAY_CODES[i], code) == 0) return DAY_CODES[(i + 1) % 7];
    }
    return DAY_CODES[0];
}

void sweep_stale_bundles(RunContext& run) {
    // The sweep passes over what it cannot delete and says nothing, not even
    // when a node's flag cannot be made.
    SilentLog silent;
    RunContext quiet(run.settings, silent);
    const char* today = today_code();
    for (const CopyEntry& entry : run.settings.copy_table) {
        const std::string& dir = entry.destination;
        // One read of the folder for the six other days.
        std::vector<std::string> patterns;
        for (const char* code = next_day_code(today); code != today; code = next_day_code(code)) {
            patterns.push_back(std::string("????????.") + code + "?");
        }
        if (!dos_path_fits(dir + patterns.front())) continue;
        DosResult<std::vector<DosFound>> found = dos_search(dir, patterns, DosSearchWith::names_only);
        if (!found.ok()) continue;
        for (const DosFound& f : found.value()) {
            std::string path = dir + f.name;
            if (!dos_path_fits(path)) continue;
            DosResult<DosStat> st = dos_stat(path);
            if (!st.ok() || st.value().is_dir || st.value().size != 0) continue;
            // Around midnight another instance may have just created this
            // bundle under yesterday's code and be about to fill it: a
            // delete on Linux would not wait for its handle, and its mail
            // would go with the name. Only a node nobody holds is swept.
            std::optional<std::string> flag_path = busy_flag_path(dir, f.name);
            if (!flag_path) continue;
            std::optional<FlagFile> flag = create_flag(quiet, *flag_path);
            if (!flag) continue;
            st = dos_stat(path);
            if (st.ok() && !st.value().is_dir && st.value().size == 0) (void)dos_delete(path);
        }
    }
}
