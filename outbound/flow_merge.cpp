// The flow-file merge: the destination's lines kept byte for byte, each source
// line added unless it names a file already listed, and bundles lying in the
// source outbound moved into the destination under today's name.
#include "outbound/flow_merge.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bundles/bundle_place.h"
#include "outbound/flavour.h"
#include "outbound/merge_text.h"
#include "store/journal_format.h"
#include "store/log.h"

namespace {

// The file a line names for the presence test: one leading "#" or "^" (how
// binkd treats the file after sending it) does not make it another file.
std::string_view named_file(std::string_view line) {
    if (!line.empty() && (line[0] == '#' || line[0] == '^')) line.remove_prefix(1);
    return line;
}

// binkd marks a sent line by overwriting its first character with "~"; such a
// line lists nothing any more.
bool marked_sent(std::string_view line) {
    return !line.empty() && line[0] == '~';
}

// The merged text's tail and the files it already names. The names are the
// bytes of the texts read, which outlive the merge; a line made here (a
// bundle's new name) is kept in made.
struct Merge {
    explicit Merge(std::size_t lines) : listed(lines) {}

    bool open_end = false;  // the destination's last line has no line end
    LineSet listed;
    std::vector<std::unique_ptr<std::string>> made;
    std::string added;

    void note(std::string_view line) {
        if (!marked_sent(line)) listed.insert(named_file(line));
    }

    void add(std::string_view line) {
        if (!marked_sent(line) && !listed.insert(named_file(line))) return;
        if (added.empty() && open_end) added += '\n';
        added.append(line);
        added += '\n';
    }

    void add(std::string&& line) {
        made.push_back(std::make_unique<std::string>(std::move(line)));
        add(std::string_view(*made.back()));
    }
};

// The host folder of a path (through its last "/"), or "" when it cannot be
// mapped.
std::string host_folder(const std::string& path) {
    DosResult<std::string> host = dos_host_path(path);
    if (!host.ok()) return std::string();
    return host.value().substr(0, host.value().rfind('/') + 1);
}

// Whether the name part of a path has a dot: a name without one cannot take
// today's bundle name, so its line is an ordinary line.
bool has_extension(const std::string& path) {
    std::size_t sep = path.find_last_of("/\\");
    return path.find('.', sep == std::string::npos ? 0 : sep + 1) != std::string::npos;
}

// Where a claimed bundle goes back when a tosser made a new bundle under its
// name meanwhile: under a free name of the same stem and another last
// character, listed in the claimed flow file that named it (its claim is
// older, so it is still claimed then, and the next merge moves it). The
// digits come first, then the letters (in the case of the name's extension),
// which mailers send and unpackers take as bundles alike: a tosser that has
// filled every digit of the day still leaves the bundle a way back. An empty
// return when the flow file is not claimed: then the bundle cannot go back.
ClaimReturn bundle_return(const std::string& flow_claim, const std::string& bundle_host) {
    ClaimReturn back;
    if (flow_claim.empty() || bundle_host.empty()) return back;
    back.list = flow_claim;
    std::size_t dot = bundle_host.rfind('.');
    bool upper = false;
    for (std::size_t i = dot == std::string::npos ? 0 : dot + 1; i < bundle_host.size(); ++i) {
        if (bundle_host[i] >= 'A' && bundle_host[i] <= 'Z') upper = true;
    }
    const std::string lasts = std::string("0123456789") + (upper ? "ABCDEFGHIJKLMNOPQRSTUVWXYZ" : "abcdefghijklmnopqrstuvwxyz");
    for (char d : lasts) {
        if (d == bundle_host.back()) continue;
        std::string name = bundle_host;
        name.back() = d;
        // Appended piece by piece: GCC 12 warns falsely about operator+ here.
        std::string line = "#";
        line += name;
        line += '\n';
        back.ways.push_back(ClaimReturn::Way{name, line});
    }
    return back;
}

// Where the claimed bundle that was (its status before the undo) lies after
// its undo: its own name, or the one of its return's ways that holds it; ""
// when neither does.
std::string where_now(const DosStat& was, const std::string& bundle_host, const std::string& flow_claim) {
    auto holds = [&was](const std::string& name) {
        DosResult<DosStat> st = dos_stat(name);
        return st.ok() && st.value().device == was.device && st.value().inode == was.inode;
    };
    if (holds(bundle_host)) return bundle_host;
    for (const ClaimReturn::Way& w : bundle_return(flow_claim, bundle_host).ways) {
        if (holds(w.name)) return w.name;
    }
    return std::string();
}

}  // namespace

Outcome merge_flow_file(FileJob& job) {
    Log& log = job.run.log;
    if (stranger_under_claim(job, "flow file")) return Outcome::failed;
    if (DosError e = open_destination(job); e != DosError::none) {
        (void)job.journal.undo(0);
        return failure_of(e);
    }
    std::string dest_text;
    std::string source_text;
    if (DosError e = read_texts(job, dest_text, source_text); e != DosError::none) return fail_destination(job, e);
    if (source_text.empty()) {
        DosError e = commit_destination(job);
        return e == DosError::none ? Outcome::source_empty : failure_of(e);
    }

    // Room for the destination's lines, which are all listed; the set grows
    // for the source's only as far as they are new (a source that repeats
    // what the destination lists, as a tosser's often does, costs no room).
    Merge merge(count_lines(dest_text));
    merge.open_end = ends_open(dest_text);
    for_each_line(dest_text, [&merge](std::string_view line) { merge.note(line); });

    DosResult<std::string> source_host = dos_host_path(job.entry.source);
    std::string source_folder = source_host.ok() ? source_host.value() : "";
    if (source_host.ok() && source_folder.back() != '/') source_folder += '/';

    std::set<std::string> placed;  // host paths of source bundles moved
    const std::string flow_claim = job.journal.claim_of(job.source_path);
    for (std::string_view line : split_lines(source_text)) {
        if (line[0] == '#' && line.size() > 1 && source_host.ok()) {
            std::string bundle(line.substr(1));
            DosResult<std::string> bundle_host = dos_host_path(bundle);
            if (has_extension(bundle) && bundle_host.ok() && host_folder(bundle) == source_folder) {
                if (names_own_file(bundle)) {
                    log_message(log, LOG_ERROR, "Bundle line %s names a file of this program; line dropped",
                                bundle.c_str());
                    continue;
                }
                // A bundle listed twice is moved once: it stays in the source
                // until the commit, and a second placement would copy it again.
                if (!placed.insert(bundle_host.value()).second) continue;
                // Claimed first, like the flow file: a bundle that could not
                // be deleted once placed would be placed again by every pass.
                int mark = job.journal.mark();
                std::string claimed;
                DosError claim = job.journal.claim(bundle_host.value(), claimed, false,
                                                   bundle_return(flow_claim, bundle_host.value()));
                if (claim == DosError::no_file && job.run.bundles_moved.count(bundle_host.value()) != 0) {
                    continue;  // moved this run by another flow file's line
                }
                if (claim == DosError::no_file) {
                    // Not there: said, and its line kept as it stands. A
                    // bundle that a network file system's cache hid for a
                    // moment is then still sent from the source; a mailer
                    // drops a line whose file is missing, with a line in
                    // its log.
                    log_message(log, LOG_ERROR, "Error opening %s", bundle.c_str());
                    merge.add(line);
                    continue;
                }
                if (claim != DosError::none) {
                    (void)fail_destination(job, claim);
                    return Outcome::failed;
                }
                std::string placed_path;
                if (place_bundle(job, job.entry.destination, bundle, placed_path, claimed) == Outcome::moved) {
                    DosResult<std::string> placed_host = dos_host_path(placed_path);
                    if (!placed_host.ok()) {
                        log_message(log, LOG_ERROR, "Unable to open %s", placed_path.c_str());
                        return fail_destination(job, placed_host.error());
                    }
                    merge.add("#" + placed_host.value());
                    job.run.bundles_moved.insert(bundle_host.value());
                    continue;
                }
                // Back under its name, to be sent from the source; where a
                // tosser took the name meanwhile, under the free name its
                // return chose, which the kept line then names.
                DosResult<DosStat> was = dos_stat(claimed);
                if (DosError e = job.journal.undo(mark); e != DosError::none) return fail_destination(job, e);
                std::string now = was.ok() ? where_now(was.value(), bundle_host.value(), flow_claim) : std::string();
                if (!now.empty() && now != bundle_host.value()) {
                    merge.add("#" + now);
                    continue;
                }
            }
        }
        merge.add(line);
    }

    if (!merge.added.empty()) {
        if (DosError e = write_at(job, static_cast<int32_t>(dest_text.size()), merge.added); e != DosError::none) {
            return fail_destination(job, e);
        }
    }
    if (DosError e = commit_destination(job); e != DosError::none) return failure_of(e);
    return Outcome::moved;
}
