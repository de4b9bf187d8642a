// The request-file merge: the destination's lines kept byte for byte, each
// source request added unless one equal to it, ignoring letter case, is there.
#include "outbound/request_merge.h"

#include <cstdio>
#include <string>
#include <unordered_set>

#include "outbound/journal.h"
#include "outbound/merge_text.h"
#include "outbound/shared_open.h"
#include "run/dos.h"
#include "run/log.h"
#include "run/settings.h"

namespace {

// Requests are matched on the remote system, which ignores letter case.
std::string request_key(std::string_view line) {
    std::string key(line);
    for (char& c : key) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return key;
}

}  // namespace

int merge_request_file(const char* file_name, const char* dest_dir) {
    dest_handle = -1;
    int n = std::snprintf(dest_path, sizeof dest_path, "%s%s", dest_dir, file_name);
    DosStat st;
    if (n > 0 && n < PATH_SIZE && dos_stat(dest_path, &st) != 0) {
        // Only a file known to be missing is recorded as created: undoing a
        // creation deletes the file.
        if (dos_errno() != DOS_ENOENT || journal_created(dest_path) != 0) {
            log_message(LOG_ERROR, "Unable to open output file %s", dest_path);
            undo_changes();
            return 0;
        }
    }
    dest_handle = open_shared(dest_dir, file_name, dest_path, OPEN_UPDATE, settings.share_mode);
    if (dest_handle < 0) {
        log_message(LOG_ERROR, "Unable to open output file %s", dest_path);
        undo_changes();
        return 0;
    }
    std::string dest_text;
    std::string source_text;
    if (!read_texts(dest_text, source_text)) return fail_destination();

    std::unordered_set<std::string> listed;
    for (std::string_view line : split_lines(dest_text)) listed.insert(request_key(line));
    std::string added;
    for (std::string_view line : split_lines(source_text)) {
        if (!listed.insert(request_key(line)).second) continue;
        if (added.empty() && ends_open(dest_text)) added += '\n';
        added.append(line);
        added += '\n';
    }

    if (!added.empty() &&
        write_at(dest_path, dest_handle, static_cast<int32_t>(dest_text.size()), added) != 0) {
        return fail_destination();
    }
    if (!commit_destination()) return 0;
    return source_text.empty() ? 1 : -1;
}
