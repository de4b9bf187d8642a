// The request-file merge: the destination's lines kept byte for byte, each
// source request added unless one equal to it, ignoring letter case, is there.
#include "outbound/request_merge.h"

#include <string>
#include <unordered_set>

#include "outbound/merge_text.h"
#include "store/log.h"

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

Outcome merge_request_file(FileJob& job) {
    if (stranger_under_claim(job, "request file")) return Outcome::failed;
    job.dest_path = job.entry.destination + job.file_name;
    bool created = false;
    bool journal_refused = false;
    DosResult<DosFile> dest = job.journal.open_update(job.dest_path, &created, &journal_refused);
    if (!dest.ok()) {
        // A refusal of the journal is its own line: the file was never opened.
        if (!journal_refused) {
            log_message(job.run.log, LOG_ERROR, "Unable to open output file %s", job.dest_path.c_str());
        }
        (void)job.journal.undo(0);
        return failure_of(dest.error());
    }
    job.dest = std::move(dest.value());
    std::string dest_text;
    std::string source_text;
    if (DosError e = read_texts(job, dest_text, source_text); e != DosError::none) return fail_destination(job, e);

    std::unordered_set<std::string> listed;
    for (std::string_view line : split_lines(dest_text)) listed.insert(request_key(line));
    std::string added;
    for (std::string_view line : split_lines(source_text)) {
        if (!listed.insert(request_key(line)).second) continue;
        if (added.empty() && ends_open(dest_text)) added += '\n';
        added.append(line);
        added += '\n';
    }

    if (!added.empty()) {
        if (DosError e = write_at(job, static_cast<int32_t>(dest_text.size()), added); e != DosError::none) {
            return fail_destination(job, e);
        }
    }
    if (DosError e = commit_destination(job); e != DosError::none) return failure_of(e);
    return source_text.empty() ? Outcome::source_empty : Outcome::moved;
}
