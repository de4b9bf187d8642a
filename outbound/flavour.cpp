// Destination flavour resolution: the node's existing flow file or packet of
// the most urgent flavour, renamed to the source's flavour when that is more
// urgent, then opened.
#include "outbound/flavour.h"

#include <cstring>

#include "platform/dos_path.h"
#include "store/log.h"

namespace {

constexpr std::size_t FLAVOUR_AT = 9;  // the first letter of the extension of NNNNnnnn.EXT

// dir + name with its flavour letter replaced by letter.
std::string with_flavour(const std::string& dir, const std::string& name, char letter) {
    std::string path = dir + name;
    path[dir.size() + FLAVOUR_AT] = letter;
    return path;
}

}  // namespace

int flavour_urgency(char letter) {
    char up = dos_upper(std::string_view(&letter, 1))[0];
    const char* at = up != '\0' ? std::strchr(FLAVOUR_PRIORITY, up) : nullptr;
    return at != nullptr ? static_cast<int>(at - FLAVOUR_PRIORITY) : 0;
}

DosError open_destination(FileJob& job) {
    const std::string& dest_dir = job.entry.destination;
    const std::string& file_name = job.file_name;
    Log& log = job.run.log;
    job.dest_path.clear();
    auto unable = [&](DosError e) {
        log_message(log, LOG_ERROR, "Unable to open %s", job.dest_path.c_str());
        return e;
    };
    if (file_name.size() <= FLAVOUR_AT) return unable(DosError::unknown);
    char source_letter = file_name[FLAVOUR_AT];
    int source_urgency = flavour_urgency(source_letter);

    std::string pattern = with_flavour(dest_dir, file_name, job.run.settings.rename_flavours ? '?' : source_letter);
    if (!dos_path_fits(pattern)) return unable(DosError::invalid);

    int best_urgency = -1;
    char best_letter = 0;
    DosStat best_stat{};
    // Under the node's flags: the names as this run's lookups see them.
    DosResult<std::vector<DosFound>> found = dos_search(pattern, DosSearchWith::names_only, false);
    if (found.ok()) {
        for (const DosFound& f : found.value()) {
            // A match whose status cannot be read takes no part; it is not
            // deleted, since a passing fault would then cost a packet. (The
            // index answers for the names it has, without a call.)
            DosResult<bool> file = dos_is_file(dest_dir + f.name);
            if (!file.ok() || !file.value()) continue;
            char letter = f.name[FLAVOUR_AT];
            int urgency = flavour_urgency(letter);
            if (urgency > best_urgency) {
                best_urgency = urgency;
                best_letter = letter;
                best_stat.is_regular = true;
            }
        }
    }

    if (best_urgency < 0 || source_urgency > best_urgency) {
        job.dest_path = dest_dir + file_name;
    } else {
        job.dest_path = with_flavour(dest_dir, file_name, best_letter);
    }

    if (best_urgency >= 0 && source_urgency > best_urgency) {
        std::string existing = with_flavour(dest_dir, file_name, best_letter);
        // The journal has said why it refused; nothing was opened.
        if (DosError e = job.journal.renamed(existing, job.dest_path); e != DosError::none) return e;
        log_message(log, LOG_RENAME, "Ren  %-12s as %-12s     %s", std::string(name_part(existing)).c_str(),
                    std::string(name_part(job.dest_path)).c_str(), job.node_address.c_str());
        // A refused rename leaves the old file beside a new one of the
        // source's flavour; nothing is lost. A rename that happened is made
        // durable before the file changes under its new name: after a power
        // cut the undo finds those changes where it looks for them, and
        // never under the old name with the rename lost.
        if (dos_rename(existing, job.dest_path) == DosError::none) {
            if (DosError e = dos_sync_folder(job.dest_path); e != DosError::none) {
                log_message(job.run.log, LOG_ERROR, "Unable to sync %s", job.dest_path.c_str());
                return e;
            }
        }
    }

    bool created = false;
    bool journal_refused = false;
    // The file kept under its name was just looked at: not again.
    const bool kept = best_urgency >= 0 && source_urgency <= best_urgency;
    DosResult<DosFile> dest = job.journal.open_update(job.dest_path, &created, &journal_refused,
                                                      kept ? &best_stat : nullptr);
    if (!dest.ok()) return journal_refused ? dest.error() : unable(dest.error());
    job.dest = std::move(dest.value());
    job.dest_created = created;
    return DosError::none;
}
