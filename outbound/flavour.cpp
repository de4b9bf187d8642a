// Destination flavour resolution: the node's existing flow file or packet of
// the most urgent flavour, renamed to the source's flavour when that is more
// urgent, then opened.
#include "outbound/flavour.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "outbound/journal.h"
#include "outbound/merge_text.h"
#include "outbound/shared_open.h"
#include "run/dos.h"
#include "run/log.h"
#include "run/settings.h"

namespace {

constexpr int FLAVOUR_AT = 9;  // the first letter of the extension of NNNNnnnn.EXT

// dir + name with its flavour letter replaced by letter; false when it does
// not fit.
bool with_flavour(char* out, const char* dir, const char* name, char letter) {
    int n = std::snprintf(out, PATH_SIZE, "%s%s", dir, name);
    if (n < 0 || n >= PATH_SIZE) return false;
    out[std::strlen(dir) + FLAVOUR_AT] = letter;
    return true;
}

}  // namespace

int flavour_urgency(char letter) {
    char up = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
    const char* at = up != '\0' ? std::strchr(FLAVOUR_PRIORITY, up) : nullptr;
    return at != nullptr ? static_cast<int>(at - FLAVOUR_PRIORITY) : 0;
}

int open_destination(const char* file_name, const char* dest_dir) {
    dest_handle = -1;
    dest_path[0] = '\0';
    if (std::strlen(file_name) <= FLAVOUR_AT) return -1;
    char source_letter = file_name[FLAVOUR_AT];
    int source_urgency = flavour_urgency(source_letter);

    char pattern[PATH_SIZE];
    if (!with_flavour(pattern, dest_dir, file_name, settings.rename_flavours ? '?' : source_letter)) {
        dos_set_errno(DOS_EINVAL);
        return -1;
    }

    int best_urgency = -1;
    char best_letter = 0;
    DosFind find;
    for (int r = dos_find_first(pattern, &find); r == 0; r = dos_find_next(&find)) {
        char match[PATH_SIZE];
        std::snprintf(match, sizeof match, "%s%s", dest_dir, find.name);
        DosStat st;
        // A match whose status cannot be read takes no part; it is not
        // deleted, since a passing fault would then cost a packet.
        if (dos_stat(match, &st) != 0 || st.is_dir) continue;
        char letter = find.name[FLAVOUR_AT];
        int urgency = flavour_urgency(letter);
        if (urgency > best_urgency) {
            best_urgency = urgency;
            best_letter = letter;
        }
    }

    if (best_urgency < 0 || source_urgency > best_urgency) {
        std::snprintf(dest_path, sizeof dest_path, "%s%s", dest_dir, file_name);
    } else {
        with_flavour(dest_path, dest_dir, file_name, best_letter);
    }

    if (best_urgency >= 0 && source_urgency > best_urgency) {
        char existing[PATH_SIZE];
        with_flavour(existing, dest_dir, file_name, best_letter);
        if (journal_renamed(existing, dest_path) != 0) return -1;
        log_message(LOG_RENAME, "Ren  %-12s as %-12s     %s", name_part(existing), name_part(dest_path),
                    node_address);
        // A refused rename leaves the old file beside a new one of the
        // source's flavour; nothing is lost.
        dos_rename(existing, dest_path);
    }

    // Only a file known to be missing is recorded as created: undoing a
    // creation deletes the file.
    DosStat st;
    if (dos_stat(dest_path, &st) != 0) {
        if (dos_errno() != DOS_ENOENT || journal_created(dest_path) != 0) return -1;
    }
    dest_handle = open_shared(nullptr, nullptr, dest_path, OPEN_UPDATE, settings.share_mode);
    return dest_handle;
}
