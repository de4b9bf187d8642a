// The outbound scan: every file of one kind in one source outbound, handled
// under its node's busy flags, claimed before it is merged and deleted by the
// journal's commit.
#include "outbound/outbound_scan.h"

#include <cctype>
#include <cstdio>
#include <iterator>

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

// The pattern of the claims a run left of a kind's files: the extension's last
// letter replaced by "$" (see Journal::claim).
std::string claim_pattern(OutboundKind kind) {
    std::string p = kind_pattern(kind);
    p.back() = '$';
    return p;
}

// The outbound file name a claim stands for.
std::string claimed_name(OutboundKind kind, const std::string& claim) {
    std::string name = claim;
    name.back() = kind_pattern(kind)[std::string(kind_pattern(kind)).size() - 1];
    return name;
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

// The names of one node held (dos_hold_names) from just before its busy
// flags are made until its flags are gone again: declared before the claim,
// it ends after it.
class NamesHeld {
public:
    NamesHeld() { dos_hold_names(true); }
    ~NamesHeld() { dos_hold_names(false); }
    NamesHeld(const NamesHeld&) = delete;
    NamesHeld& operator=(const NamesHeld&) = delete;
};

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

void recover_journals(RunContext& run, const CopyEntry& entry) {
    std::string search = entry.destination + JOURNAL_PATTERN;
    if (!dos_path_fits(search)) return;
    DosResult<std::vector<DosFound>> found = dos_search(search, DosSearchWith::names_only);
    if (!found.ok()) return;
    for (const DosFound& f : found.value()) {
        unsigned net = 0;
        unsigned node = 0;
        if (!node_numbers(f.name, &net, &node)) continue;
        if (!dos_path_fits(entry.source + f.name)) continue;
        FileJob job(run, entry, f.name);
        char address[32];
        std::snprintf(address, sizeof address, "%u:%u/%u", static_cast<unsigned>(entry.zone), net, node);
        job.node_address = address;
        job.dest_label = dest_label_of(entry.destination);
        // The claim of the node recovers its journal.
        Claim claim = claim_node(job);
        if (!claim.held && claim.refused == Outcome::failed) run.mail_left = true;
    }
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
    // Claims left by a run that was stopped come first (a source claimed,
    // then rolled back while a tosser wrote a new file under its name): the
    // mail in them is older, and their name must be free for the next claim.
    std::vector<DosFound> files;
    std::string claims = entry.source + claim_pattern(kind);
    DosResult<std::vector<DosFound>> left = dos_search(claims, DosSearchWith::names_only);
    if (left.ok()) files = std::move(left.value());
    std::size_t claim_count = files.size();
    DosResult<std::vector<DosFound>> found = dos_search(search, DosSearchWith::names_only);
    // Moved, not copied: over a folder of many nodes the list is the pass's
    // largest piece of memory.
    if (found.ok() && files.empty()) {
        files = std::move(found.value());
    } else if (found.ok()) {
        files.insert(files.end(), std::make_move_iterator(found.value().begin()),
                     std::make_move_iterator(found.value().end()));
    }
    found = std::vector<DosFound>();  // the listing's memory goes before the files are handled
    for (std::size_t i = 0; i < files.size(); ++i) {
        bool left_claim = i < claim_count;
        const std::string name = left_claim ? claimed_name(kind, files[i].name) : files[i].name;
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
            run.mail_left = true;
            continue;
        }
        // A stop request ends the pass between files: the file at hand is
        // finished, the rest stays for the next run.
        if (dos_stop_requested()) {
            pending = true;
            continue;
        }
        NamesHeld names;
        Claim claim = claim_node(job);
        if (!claim.held) {
            if (claim.refused == Outcome::pending) pending = true;
            if (claim.refused == Outcome::failed) run.mail_left = true;
            continue;
        }

        job.source_path = entry.source + name;
        std::string open_path = left_claim ? entry.source + files[i].name : job.source_path;
        DosResult<DosFile> source = open_shared(log, open_path, OPEN_READ, run.settings.share_mode);
        if (!source.ok()) {
            if (source.error() != DosError::no_file) run.mail_left = true;
            continue;
        }
        job.source = std::move(source.value());

        // The source is claimed before the first destination change, so that
        // one which could not be deleted afterwards is never merged; the
        // commit deletes the claim.
        Outcome merged = Outcome::failed;
        if (job.journal.begin(entry.destination, name) == DosError::none) {
            std::string claimed;
            DosError e = left_claim ? job.journal.claimed_before(job.source_path, open_path)
                                    : job.journal.claim(job.source_path, claimed, true);
            if (e == DosError::none) {
                merged = merge_kind(kind, job);
            } else if (e == DosError::no_file) {
                merged = Outcome::source_empty;  // gone meanwhile: nothing of it to move
            }
        }
        JournalEnd ended = job.journal.abandon();
        (void)job.source.close();

        if (!ended.whole()) {
            // A mailer must not send what the undo left: the claim keeps the
            // flags until the next run, whose recovery finishes the undo.
            // Waiting on our own flags would not help.
            log_message(log, LOG_ERROR, "%s left damaged, busy flags kept; the next run will finish the undo",
                        ended.damaged().c_str());
            run.mail_left = true;
        } else if (merged == Outcome::pending) {
            pending = true;
        } else if (merged == Outcome::failed) {
            run.mail_left = true;
        }
    }
    return pending ? Outcome::pending : Outcome::moved;
}
