// Busy flags: a flag made through a temporary file and a no-replace rename,
// the two flags of a node, and the once-per-run report of a busy node.
#include "store/busy_flags.h"

#include <cstdio>

#include "platform/dos_path.h"
#include "store/journal.h"
#include "store/shared_open.h"

FlagFile& FlagFile::operator=(FlagFile&& other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::move(other.path_);
        file_ = std::move(other.file_);
        other.path_.clear();
    }
    return *this;
}

void FlagFile::remove() {
    (void)file_.close();
    if (!path_.empty()) (void)dos_delete(path_);
    path_.clear();
}

std::optional<std::string> busy_flag_path(const std::string& dir, const std::string& file_name) {
    std::string path = dir + file_name.substr(0, file_name.rfind('.')) + BUSY_EXT;
    if (!dos_path_fits(path)) return std::nullopt;
    return path;
}

std::optional<FlagFile> create_flag(RunContext& run, const std::string& flag_path) {
    if (dos_stat(flag_path).ok()) return std::nullopt;

    std::string temp_path = std::string(folder_part(flag_path)) + "TARNWICK" + run.settings.task_ext();
    if (!dos_path_fits(temp_path)) return std::nullopt;
    {
        DosResult<DosFile> temp = open_shared(run.log, temp_path, OPEN_EXCLUSIVE, run.settings.share_mode);
        if (!temp.ok()) return std::nullopt;
        if (run.settings.task_number != 0) {
            char text[4];
            std::snprintf(text, sizeof text, "%02x\n", static_cast<unsigned>(run.settings.task_number) & 0xffu);
            // The terminating zero belongs to the flag's content.
            (void)dos_write(temp.value, text, 4);
        }
    }
    if (dos_rename(temp_path, flag_path) != DosError::none) {
        (void)dos_delete(temp_path);
        return std::nullopt;
    }
    DosResult<DosFile> flag = open_shared(run.log, flag_path, OPEN_UPDATE, run.settings.share_mode);
    if (!flag.ok()) {
        // A flag nobody holds open would keep the node busy in every later
        // pass and run: take it away again.
        (void)dos_delete(flag_path);
        return std::nullopt;
    }
    return FlagFile(flag_path, std::move(flag.value));
}

NodeClaim::~NodeClaim() {
    dest_.remove();
    source_.remove();
}

namespace {

const std::string NO_FOLDER;  // no source flag held

}  // namespace

Claim claim_node(FileJob& job) {
    const CopyEntry& entry = job.entry;
    Claim claim;
    std::optional<std::string> dest_path = busy_flag_path(entry.destination, job.file_name);
    std::optional<FlagFile> dest = dest_path ? create_flag(job.run, *dest_path) : std::nullopt;
    if (!dest) {
        note_busy(job);
        return claim;
    }
    dest->close();

    std::optional<std::string> source_path = busy_flag_path(entry.source, job.file_name);
    std::optional<FlagFile> source = source_path ? create_flag(job.run, *source_path) : std::nullopt;
    if (!source) {
        // The destination flag alone keeps every writer of the destination
        // away, so a journal found now is a killed run's: roll it back before
        // letting go, or the mailer sends what that run half wrote for as
        // long as its source flag stays.
        (void)journal_recover(job.run, entry.destination, job.file_name, job.node_address, &NO_FOLDER);
        dest->remove();
        note_busy(job);
        return claim;
    }
    source->close();

    NodeClaim held(std::move(*dest), std::move(*source));
    // A run stopped half-way through this node left its journal: put the
    // destination back before anything else touches it.
    if (DosError e = journal_recover(job.run, entry.destination, job.file_name, job.node_address, &entry.source);
        e != DosError::none) {
        // Unless the journal was only held by another program, the
        // destination may not be whole: its flags are never released over it.
        if (e != DosError::access) held.keep_flags();
        claim.refused = failure_of(e);
        return claim;
    }
    claim.held.emplace(std::move(held));
    return claim;
}

void note_busy(FileJob& job) {
    if (!job.run.busy_reported.insert(job.file_name).second) return;
    log_message(job.run.log, LOG_BUSY, "Busy %-12s -> %-12s     %s", job.file_name.c_str(), job.dest_label.c_str(),
                job.node_address.c_str());
}
