// The outbound scan: every file of one kind in one source outbound, handled
// under its node's busy flags, claimed before it is merged and deleted by the
// journal's commit.
#include "outbound/outbound_scan.h"

#include <algorithm>
#include <iterator>
#include <optional>

#include "outbound/flow_merge.h"
#include "outbound/packet_append.h"
#include "outbound/request_merge.h"
#include "platform/dos_path.h"
#include "store/busy_flags.h"
#include "store/file_job.h"
#include "store/node_name.h"
#include "store/shared_open.h"

namespace {

// The spellings of one name moved in one pass (see scan_outbound).
constexpr int MAX_SPELLINGS = 8;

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

Outcome recover_journals(RunContext& run, const CopyEntry& entry) {
    std::string search = entry.destination + JOURNAL_PATTERN;
    if (!dos_path_fits(search)) return Outcome::moved;
    DosResult<std::vector<DosFound>> found = dos_search(search, DosSearchWith::names_only);
    if (!found.ok()) return Outcome::moved;
    Outcome left = Outcome::moved;
    for (const DosFound& f : found.value()) {
        std::optional<NodeName> node = NodeName::parse(f.name);
        if (!node || !dos_path_fits(entry.source + f.name)) continue;
        // The claim of the node recovers its journal; a busy node's waits for
        // a later pass without making this one pending.
        Claim claim = claim_node(run, entry, *node, f.name);
        if (!claim.held && claim.refused == Outcome::failed) left = Outcome::failed;
    }
    return left;
}

namespace {

// The files of a kind in entry's source, in the order they are handled: the
// claims a stopped run left first (a source claimed, then rolled back while a
// tosser wrote a new file under its name: the mail in them is older, and
// their name must be free for the next claim), then the kind's own files.
struct ScanList {
    std::vector<DosFound> files;
    std::size_t claims = 0;  // how many of files, from the first, are claims
};

// One read of the source for the claims' pattern and the kind's.
ScanList list_files(const CopyEntry& entry, OutboundKind kind) {
    ScanList list;
    DosResult<std::vector<DosFound>> found =
        dos_search(entry.source, {claim_pattern(kind), kind_pattern(kind)}, DosSearchWith::names_only);
    if (!found.ok()) return list;
    // Moved, not copied: over a folder of many nodes the list is the pass's
    // largest piece of memory. The claims (few, if any) are put first.
    list.files = std::move(found.value());
    auto claim = [](const DosFound& f) { return f.pattern == 0; };
    list.claims = static_cast<std::size_t>(std::count_if(list.files.begin(), list.files.end(), claim));
    if (list.claims != 0) {
        std::vector<DosFound> claims;
        claims.reserve(list.claims);
        for (DosFound& f : list.files) {
            if (claim(f)) claims.push_back(std::move(f));
        }
        // A claim moved away keeps its pattern's number: these are its places.
        list.files.erase(std::remove_if(list.files.begin(), list.files.end(), claim), list.files.end());
        list.files.insert(list.files.begin(), std::make_move_iterator(claims.begin()),
                          std::make_move_iterator(claims.end()));
    }
    return list;
}

// Claims the open source (or takes over the claim an earlier run left at
// open_path) under the node's journal and merges it: the source is claimed
// before the first destination change, so that one which could not be
// deleted afterwards is never merged; the commit deletes the claim.
Outcome claim_and_merge(OutboundKind kind, FileJob& job, bool left_claim, const std::string& open_path) {
    Outcome merged = Outcome::failed;
    if (job.journal.begin(job.entry.destination, job.file_name) == DosError::none) {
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
        log_message(job.run.log, LOG_ERROR, "%s left damaged, busy flags kept; the next run will finish the undo",
                    ended.damaged().c_str());
        return Outcome::failed;
    }
    return merged;
}

// One node file of the list, name (found at open_path: its own path, or the
// claim an earlier run left), from its claim to the release of its flags:
// what it left (moved, pending, or failed: mail left by a failure). bytes
// gets the source's length once it is open (it stays unset for a source gone
// meanwhile).
Outcome handle_file(RunContext& run, const CopyEntry& entry, OutboundKind kind, const NodeName& node,
                    const std::string& name, const std::string& label, bool left_claim,
                    const std::string& open_path, std::optional<int32_t>& bytes) {
    NamesHeld names;
    Claim claim = claim_node(run, entry, node, name);
    if (!claim.held) return claim.refused;

    const std::string source_path = entry.source + name;
    SilentLog quiet;
    DosResult<DosFile> source = open_shared(quiet, open_path, OPEN_READ, run.settings.share_mode);
    if (!source.ok()) {
        if (source.error() != DosError::no_file) {
            log_message(run.log, LOG_ERROR, "%s %s", dos_error_text(source.error()), open_path.c_str());
            return Outcome::failed;
        }
        // A claim an ended run left is gone once the claim's recovery has
        // finished that run's work: nothing is left of it.
        if (left_claim) return Outcome::moved;
        // Listed, but not there: another program took it since the search,
        // or the listing came from a network file system's cache. Either way
        // the next pass looks again (said once a run).
        if (run.refusal_reported.insert(open_path).second) {
            log_message(run.log, LOG_BUSY, "%s listed but not found, looked for again", open_path.c_str());
        }
        return Outcome::pending;
    }
    FileJob job(run, entry, node, name, label, source_path, std::move(source.value()));
    job.read_path = open_path;
    // Tied, the claim keeps both flags by itself when the journal's end
    // leaves the node damaged.
    claim.held->tie(job.journal);
    Outcome merged = claim_and_merge(kind, job, left_claim, open_path);
    // The bytes the merge read (a source it never read moved nothing).
    bytes = job.source_length > 0 ? job.source_length : 0;
    return done(merged) ? Outcome::moved : merged;
}

}  // namespace

Outcome scan_outbound(RunContext& run, const CopyEntry& entry, OutboundKind kind) {
    FileTally unused;
    return scan_outbound(run, entry, kind, unused);
}

Outcome scan_outbound(RunContext& run, const CopyEntry& entry, OutboundKind kind, FileTally& tally) {
    std::string search = entry.source + kind_pattern(kind);
    if (!dos_path_fits(search)) {
        // A folder with no room for its files behind it would pass for an
        // empty one while its mail stays there unseen.
        log_message(run.log, LOG_ERROR, "Unable to open %s", search.c_str());
        return Outcome::moved;
    }

    ScanList list = list_files(entry, kind);
    // One node's busy flags become the next one's.
    ScanSpares spares(run);
    const std::string label = entry.destination_label();
    Outcome left = Outcome::moved;
    for (std::size_t i = 0; i < list.files.size(); ++i) {
        const std::string& found = list.files[i].name;
        const bool left_claim = i < list.claims;
        const std::string name = left_claim ? claimed_name(kind, found) : found;
        std::optional<NodeName> node = NodeName::parse(name);
        if (!node) continue;
        if (run.settings.no_out && name[9] == 'O') continue;

        bool source_fits = dos_path_fits(entry.source + name);
        if (!source_fits || !dos_path_fits(entry.destination + name)) {
            // No path of this node fits: leave it, it would never get further.
            log_message(run.log, LOG_ERROR, "Unable to open %s%s",
                        source_fits ? entry.destination.c_str() : entry.source.c_str(), name.c_str());
            left = worst(left, Outcome::failed);
            tally.add(Outcome::failed, node->key(entry.zone), 0);
            continue;
        }
        // A stop request ends the pass between files: the file at hand is
        // finished, the rest stays for the next run.
        if (dos_stop_requested()) {
            left = worst(left, Outcome::pending);
            tally.add(Outcome::pending, node->key(entry.zone), 0);
            continue;
        }
        // A case-sensitive folder may hold the name in more than one
        // spelling ("00010002.OUT" and "00010002.out"), which the search
        // gives as one, counting them: once a spelling has moved, the name
        // is looked up again and the next one moves too.
        const int spellings = list.files[i].spellings < MAX_SPELLINGS ? list.files[i].spellings : MAX_SPELLINGS;
        for (int spelling = 0; spelling < spellings; ++spelling) {
            std::optional<int32_t> bytes;
            Outcome handled = handle_file(run, entry, kind, *node, name, label, left_claim, entry.source + found, bytes);
            // A source gone before its open was someone else's to move.
            if (!done(handled) || bytes) tally.add(handled, node->key(entry.zone), bytes.value_or(0));
            left = worst(left, handled);
            if (spelling + 1 >= spellings || !done(handled) || left_claim || !bytes) break;
            if (!dos_stat(entry.source + name).ok()) break;
        }
    }
    return left;
}
