// The outbound scan: every file of one kind in one source outbound, handled
// under its node's busy flags, deleted from the source once it is merged.
#include "outbound/outbound_scan.h"

#include <cctype>
#include <cstdio>

#include "outbound/flow_merge.h"
#include "outbound/packet_append.h"
#include "outbound/request_merge.h"
#include "platform/dos_path.h"
#include "store/busy_flags.h"
#include "store/file_job.h"
#include "store/shared_open.h"

namespace {

constexpr std::size_t LABEL_MAX = 12;

// Net and node of an outbound file name: eight hexadecimal digits before the
// dot. False for any other name, which is no outbound file of ours.
bool node_numbers(const std::string& name, unsigned* net, unsigned* node) {
    if (name.size() < 9 || name[8] != '.') return false;
    unsigned value[2] = {0, 0};
    for (std::size_t i = 0; i < 8; ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (!std::isxdigit(c)) return false;
        unsigned digit = std::isdigit(c) ? c - '0' : static_cast<unsigned>(std::toupper(c) - 'A' + 10);
        value[i / 4] = value[i / 4] * 16 + digit;
    }
    *net = value[0];
    *node = value[1];
    return true;
}

// The last component of a destination folder, cut to 12 characters.
std::string dest_label_of(const std::string& dest_dir) {
    std::size_t end = dest_dir.size();
    if (end > 0 && (dest_dir[end - 1] == '\\' || dest_dir[end - 1] == '/')) --end;
    std::size_t start = end;
    while (start > 0 && dest_dir[start - 1] != '\\' && dest_dir[start - 1] != '/' && dest_dir[start - 1] != ':') {
        --start;
    }
    return dest_dir.substr(start, std::min(end - start, LABEL_MAX));
}

Outcome merge_kind(OutboundKind kind, FileJob& job) {
    switch (kind) {
        case OutboundKind::flow:
            return merge_flow_file(job);
        case OutboundKind::packet:
            return append_packet(job);
        case OutboundKind::request:
            break;
    }
    return merge_request_file(job);
}

}  // namespace

const char* kind_pattern(OutboundKind kind) {
    switch (kind) {
        case OutboundKind::flow:
            return FLOW_PATTERN;
        case OutboundKind::packet:
            return PACKET_PATTERN;
        case OutboundKind::request:
            break;
    }
    return REQUEST_PATTERN;
}

Outcome scan_outbound(RunContext& run, const CopyEntry& entry, OutboundKind kind) {
    Log& log = run.log;
    std::string search = entry.source + kind_pattern(kind);
    if (!dos_path_fits(search)) {
        // A folder with no room for its files behind it would pass for an
        // empty one while its mail stays there unseen.
        log_message(log, LOG_ERROR, "Unable to open %s", search.c_str());
        return Outcome::moved;
    }

    bool pending = false;
    DosResult<std::vector<DosFound>> found = dos_search(search);
    if (!found.ok()) return Outcome::moved;
    for (const DosFound& f : found.value) {
        const std::string& name = f.name;
        unsigned net = 0;
        unsigned node = 0;
        if (!node_numbers(name, &net, &node)) continue;
        FileJob job(run, entry, name);
        char address[32];
        std::snprintf(address, sizeof address, "%u:%u/%u", static_cast<unsigned>(entry.zone), net, node);
        job.node_address = address;
        job.dest_label = dest_label_of(entry.destination);

        if (run.settings.no_out && name[9] == 'O') continue;

        bool source_fits = dos_path_fits(entry.source + name);
        if (!source_fits || !dos_path_fits(entry.destination + name)) {
            // No path of this node fits: leave it, it would never get further.
            log_message(log, LOG_ERROR, "Unable to open %s%s",
                        source_fits ? entry.destination.c_str() : entry.source.c_str(), name.c_str());
            continue;
        }
        // A stop request ends the pass between files: the file at hand is
        // finished, the rest stays for the next run.
        if (dos_stop_requested()) {
            pending = true;
            continue;
        }
        Claim claim = claim_node(job);
        if (!claim.held) {
            if (claim.refused == Outcome::pending) pending = true;
            continue;
        }

        job.source_path = entry.source + name;
        DosResult<DosFile> source = open_shared(log, job.source_path, OPEN_READ, run.settings.share_mode);
        if (!source.ok()) continue;
        job.source = std::move(source.value);

        Outcome merged = Outcome::failed;
        if (job.journal.begin(entry.destination, name) == DosError::none) merged = merge_kind(kind, job);
        job.journal.end();
        (void)job.source.close();

        if (done(merged)) {
            // A source that stays is moved again by the next pass: say so.
            if (dos_delete(job.source_path) != DosError::none) {
                log_message(log, LOG_ERROR, "Unable to delete %s", job.source_path.c_str());
            }
        } else if (merged == Outcome::pending) {
            pending = true;
        }
    }
    return pending ? Outcome::pending : Outcome::moved;
}
