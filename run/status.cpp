// The status report: per COPY statement the mail waiting in the source, the
// busy flags of both outbounds and what holds them, flag temporaries and
// journals, then the task flag, each stuck item with what clears it; as a
// table, tab-separated lines, JSON or Prometheus text. Reads only: searches,
// status, read-only opens and lock queries (the one file it may write is the
// report itself).
#include "run/status.h"

#include "run/status_report.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/dos.h"
#include "platform/dos_path.h"
#include "run/flags.h"
#include "run/log.h"
#include "run/program_run.h"
#include "store/busy_flags.h"
#include "store/journal_format.h"
#include "store/node_name.h"
#include "store/settings.h"

namespace {

constexpr int32_t MAIL_STUCK_SECONDS = 3600;
constexpr int32_t FLAG_STUCK_SECONDS = 3600;


// The node's address in entry's zone when name is a node's file name, else "".
std::string address(const CopyEntry& entry, const std::string& name) {
    std::optional<NodeName> node = NodeName::parse(name);
    return node ? node->address(entry.zone) : std::string();
}

// An item of the report, without its state yet.
Item item_at(const char* kind, int copy, const char* folder, std::string path, std::string node = std::string()) {
    Item item;
    item.kind = kind;
    item.copy = copy;
    item.folder = folder;
    item.path = std::move(path);
    item.node = std::move(node);
    return item;
}

// The names in dir matching pattern (none when the search fails or the
// pattern does not fit behind dir).
std::vector<DosFound> found_in(const std::string& dir, const std::string& pattern) {
    std::string search = dir + pattern;
    if (!dos_path_fits(search)) return {};
    DosResult<std::vector<DosFound>> found = dos_search(search);
    return found.ok() ? std::move(found.value()) : std::vector<DosFound>();
}

// The state of an item a living run may hold: in use while it does, stuck
// (left behind) otherwise.
void living_or_stuck(Item& item, bool living, const char* living_state, const char* living_detail,
                     const char* stuck_state, const char* stuck_detail) {
    item.state = living ? living_state : stuck_state;
    item.holder = living ? "tarnwick" : "none";
    item.detail = living ? living_detail : stuck_detail;
    item.stuck = !living;
}


int32_t age_of(int32_t modified, int32_t now) {
    return modified > 0 && now >= modified ? now - modified : (modified > 0 ? 0 : -1);
}

// The file at path as an item's one file: its age and bytes.
void measure(Item& item, const std::string& path, int32_t now) {
    DosResult<DosStat> st = dos_stat(path);
    if (!st.ok()) return;
    item.age = age_of(st.value().modified, now);
    item.files = 1;
    item.bytes = st.value().size;
}

// What holds a busy flag, in words: its maker's program, task, host, pid
// and whether that pid runs here, as far as its text tells.
std::string flag_detail(const FlagInfo& info, int32_t age) {
    const FlagText& text = info.text;
    std::string pid = " pid " + std::to_string(text.pid);
    std::string task = info.task_number > 0 ? " of task " + std::to_string(info.task_number) : std::string();
    if (text.kind == FlagTextKind::own) {
        std::string maker = "a run" + task + (info.other_host ? " on " + text.host : std::string()) + "," + pid;
        if (info.holder == FlagHolder::stale) return "left by " + maker + " that ended; the next run takes it over";
        if (info.other_host) return "held by " + maker + " (another machine: never taken over from here)";
        return "held by a living run" + task + "," + pid;
    }
    if (info.holder == FlagHolder::living) return "held by a living run" + task;
    if (info.holder == FlagHolder::stale) return "left by an ended run" + task + "; its next run takes it over";
    if (text.kind == FlagTextKind::empty) return "empty: a tosser's, or an older run's without a task number";
    if (text.kind == FlagTextKind::pid_only) {
        if (info.pid_running != 0) return "binkd's flag," + pid + (info.pid_running == 1 ? " running" : "");
        return "binkd's flag," + pid + " not running, " + std::to_string(age < 0 ? 0 : age / 3600) +
               " h old: binkd's kill-old-bsy removes it after 12 h";
    }
    return std::to_string(info.content.size()) + " bytes of another program";
}

void flag_item(Item& item, const FlagInfo& info, int32_t now) {
    measure(item, item.path, now);
    item.age = age_of(info.modified, now);
    item.task = info.task_number;
    item.detail = flag_detail(info, item.age);
    switch (info.holder) {
        case FlagHolder::living:
            item.holder = "tarnwick";
            item.state = "living";
            break;
        case FlagHolder::stale:
            item.holder = "none";
            item.state = "stale";
            item.stuck = true;
            break;
        case FlagHolder::foreign:
        case FlagHolder::none:
            item.holder = info.text.kind == FlagTextKind::pid_only ? "binkd" : "other";
            item.state = "other";
            // A binkd flag whose pid no longer runs here holds the node
            // for nobody.
            if (info.text.kind == FlagTextKind::pid_only && info.pid_running == 0) item.stuck = true;
            break;
    }
    // No session and no merge holds a node for an hour: whoever made the
    // flag, the node's mail waits behind it.
    if (item.age > FLAG_STUCK_SECONDS) item.stuck = true;
}


void mail_items(Report& r, int copy, const CopyEntry& entry, int32_t now) {
    struct NodeMail {
        std::string kinds;
        int64_t files = 0;
        int64_t bytes = 0;
        int32_t oldest = 0;
        std::string address;
    };
    std::map<std::string, NodeMail> nodes;
    for (const char* pattern : {FLOW_PATTERN, PACKET_PATTERN, REQUEST_PATTERN}) {
        for (const DosFound& f : found_in(entry.source, pattern)) {
            std::optional<NodeName> node = NodeName::parse(f.name);
            if (!node) continue;
            NodeMail& m = nodes[node->stem()];
            m.address = node->address(entry.zone);
            if (!m.kinds.empty()) m.kinds += ' ';
            m.kinds += f.name.substr(9);
            ++m.files;
            m.bytes += f.size;
            DosResult<DosStat> st = dos_stat(entry.source + f.name);
            if (st.ok() && (m.oldest == 0 || st.value().modified < m.oldest)) m.oldest = st.value().modified;
        }
    }
    Waiting& sum = r.waiting[static_cast<std::size_t>(copy - 1)];
    for (const auto& [stem, m] : nodes) {
        Item item = item_at("mail", copy, "source", entry.source + stem + ".*", m.address);
        item.age = age_of(m.oldest, now);
        item.stuck = item.age > MAIL_STUCK_SECONDS;
        item.state = item.stuck ? "old" : "waiting";
        item.detail = m.kinds + ", " + std::to_string(m.bytes) + " bytes";
        item.files = m.files;
        item.bytes = m.bytes;
        ++sum.nodes;
        sum.files += m.files;
        sum.bytes += m.bytes;
        if (item.age > sum.oldest) sum.oldest = item.age;
        r.items.push_back(item);
    }
}

void flag_items(Report& r, int copy, const CopyEntry& entry, const std::string& dir, const char* folder,
                int32_t now) {
    for (const DosFound& f : found_in(dir, std::string("????????") + BUSY_EXT)) {
        Item item = item_at("flag", copy, folder, dir + f.name, address(entry, f.name));
        flag_item(item, inspect_flag(item.path, false), now);
        r.items.push_back(item);
    }
}

void temporary_items(Report& r, int copy, const std::string& dir, const char* folder, int32_t now) {
    for (const DosFound& f : found_in(dir, "TARNWICK.???")) {
        if (!r.seen_temporaries.insert(dir + f.name).second) continue;
        Item item = item_at("temporary", copy, folder, dir + f.name);
        FlagInfo info = inspect_flag(item.path, true);
        measure(item, item.path, now);
        item.age = age_of(info.modified, now);
        // The extension is the task number of the run that made it, in hex.
        item.task = static_cast<int>(std::strtol(f.name.substr(9).c_str(), nullptr, 16));
        living_or_stuck(item, info.holder == FlagHolder::living, "living", "a flag being made by a living run",
                        "stale", "left by an ended run; its next run of that task number removes it");
        r.items.push_back(item);
    }
}

void journal_items(Report& r, int copy, const CopyEntry& entry, int32_t now) {
    for (const DosFound& f : found_in(entry.destination, JOURNAL_PATTERN)) {
        std::optional<NodeName> node = NodeName::parse(f.name);
        Item item = item_at("journal", copy, "destination", entry.destination + f.name,
                            node ? node->address(entry.zone) : std::string());
        measure(item, item.path, now);
        // A journal whose name is no node's has no flag a run could hold.
        FlagInfo flag = node ? inspect_flag(entry.destination + node->busy_flag_name(), false) : FlagInfo();
        living_or_stuck(item, flag.holder == FlagHolder::living, "in use", "a living run is changing the node",
                        "stuck", "awaiting its rollback by the next run that takes the node");
        r.items.push_back(item);
    }
}

// Files in a source under claim names: an outbound file's ("NAME.OU$"), a
// bundle's ("NAME.$00", an older run's "NAME.TC0"). A living run's are in
// use; one with its node's journal waits for that journal's end; one that
// no journal names is a killed run's lone claim (the next run merges it), or
// a stranger's file under such a name, which no run moves.
void claim_items(Report& r, int copy, const CopyEntry& entry, int32_t now) {
    std::vector<std::string> patterns;
    for (const char* kind : {FLOW_PATTERN, PACKET_PATTERN, REQUEST_PATTERN}) {
        patterns.push_back(kind);
        patterns.back().back() = KIND_CLAIM_MARK;
    }
    patterns.push_back("????????.$??");
    patterns.push_back("????????.TC?");
    for (const std::string& pattern : patterns) {
        for (const DosFound& f : found_in(entry.source, pattern)) {
            std::optional<NodeName> node = NodeName::parse(f.name);
            Item item = item_at("claim", copy, "source", entry.source + f.name,
                                node ? node->address(entry.zone) : std::string());
            measure(item, item.path, now);
            FlagInfo flag = node ? inspect_flag(entry.source + node->busy_flag_name(), false) : FlagInfo();
            bool journal = false;
            if (node) {
                std::string j = journal_path_of(entry.destination, f.name);
                journal = !j.empty() && dos_stat(j).ok();
            }
            // An outbound file's claim ends in the mark; any other is a bundle's.
            const bool bundle = f.name.back() != KIND_CLAIM_MARK;
            std::string what = std::string(bundle ? "a bundle's claim" : "an outbound file's claim") + ", " +
                               std::to_string(item.bytes) + " bytes";
            living_or_stuck(item, flag.holder == FlagHolder::living, "in use", (what + ", held by a living run").c_str(),
                            journal ? "stuck" : "alone",
                            (what + (journal ? ", its node's journal waits" : ", named by no journal")).c_str());
            r.items.push_back(item);
        }
    }
}

// A folder that refuses new files for good (its modes, a read-only mount, a
// full disk): no flag can be made there, so nothing of it moves. Asked with
// an unnamed file, which leaves no trace; a file system without them cannot
// tell, and shows nothing.
void refusal_item(Report& r, int copy, const Settings& settings, const std::string& dir, const char* folder) {
    DosResult<DosFile> probe = dos_open_unnamed(dir + "TARNWICK" + settings.task_ext());
    if (probe.ok() || !dos_lasting_refusal(probe.error())) return;
    Item item = item_at("folder", copy, folder, dir);
    item.state = "refused";
    item.detail = std::string(dos_error_text(probe.error())) + ": no flag can be made here, nothing moves";
    item.stuck = true;
    r.items.push_back(std::move(item));
}

// The task flag of the run's task number in the flag folder.
Item task_item(const Settings& settings, int32_t now) {
    Item item = item_at("task", 0, "flags", settings.flag_dir + "TASK" + settings.task_ext());
    FlagInfo info = inspect_flag(item.path, true);
    measure(item, item.path, now);
    item.age = age_of(info.modified, now);
    item.task = settings.task_number;
    switch (info.holder) {
        case FlagHolder::none:
            item.state = "free";
            item.detail = "no run of task " + std::to_string(settings.task_number) + " is going";
            break;
        case FlagHolder::living:
            item.holder = "tarnwick";
            item.state = "living";
            item.detail = "held by a living run: " + flag_text_shown(info.content);
            break;
        default:
            item.holder = "none";
            item.state = "stale";
            item.detail = "left by an ended run (" + flag_text_shown(info.content) + "); the next run takes it over";
            item.stuck = true;
            break;
    }
    return item;
}

// ---- what clears a stuck item -------------------------------------------

// The item of kind for the node of item (same COPY statement) in folder, if
// there is one ("" folder: either).
const Item* node_item(const Report& r, const Item& of, const char* kind, const char* folder) {
    if (of.node.empty()) return nullptr;
    for (const Item& i : r.items) {
        if (i.copy == of.copy && i.node == of.node && i.kind == kind && (*folder == '\0' || i.folder == folder)) {
            return &i;
        }
    }
    return nullptr;
}

std::string task_words(int task) {
    return task > 0 ? "the next run of task " + std::to_string(task) : std::string("the next run");
}

// What clears the node that flag holds, and then does what follows ("moves
// the mail").
std::string once_flag_gone(const Item& flag, const std::string& then) {
    std::string name(name_part(flag.path));
    if (flag.state == "living") {
        return "the living run that holds " + name + " is at work on the node; it or the next run " + then;
    }
    if (flag.state == "stale") {
        return task_words(flag.task) + " takes over " + name + " (left by an ended run) and " + then;
    }
    if (flag.holder == "binkd") return "binkd removes " + name + " when its session ends; the next run then " + then;
    return "the program that made " + name + " (" + flag.detail + ") removes it; the next run then " + then;
}

// The flag of the item's node, in the destination first.
const Item* node_flag(const Report& r, const Item& of) {
    const Item* flag = node_item(r, of, "flag", "destination");
    return flag ? flag : node_item(r, of, "flag", "source");
}

std::string mail_clears(const Report& r, const Item& mail) {
    if (const Item* journal = node_item(r, mail, "journal", "")) {
        std::string then = "puts " + std::string(name_part(journal->path)) + " right, then moves the mail";
        const Item* flag = node_item(r, mail, "flag", "destination");
        return flag ? once_flag_gone(*flag, then) : "the next run " + then;
    }
    if (const Item* flag = node_flag(r, mail)) return once_flag_gone(*flag, "moves the mail");
    return "the next run moves it; nothing holds the node: if runs are due (a timer, cron, the mailer), their "
           "log says why it stays (a refused file has a line of its own)";
}

std::string flag_clears(const Report& r, const Item& flag) {
    std::string name(name_part(flag.path));
    if (flag.state == "living") {
        return "the living run that holds " + name + " removes it when it ends; a run at one node for over an "
               "hour is worth a look (" + flag.detail + ")";
    }
    if (flag.state == "other") {
        if (flag.holder == "binkd") {
            return "binkd removes " + name + " (its kill-old-bsy, after 12 h by default); or remove it by hand "
                   "once no binkd session with the node is going";
        }
        return "the program that made " + name + " removes it; if none is at work on the node (an hour is "
               "long for any session), remove it by hand";
    }
    std::string clears = task_words(flag.task);
    if (const Item* journal = node_item(r, flag, "journal", "")) {
        std::string jname(name_part(journal->path));
        return clears + " finishes " + jname + ", then removes it; do not remove it by hand while " + jname +
               " is there: the node's files are not whole until that journal is finished, and the flag keeps "
               "the mailer and the tosser off them";
    }
    return clears + " takes it over and removes it; or remove it by hand: that is safe, no program holds its "
                    "lock (the run that made it has ended) and no journal of its node is left";
}

std::string claim_clears(const Report& r, const Item& claim) {
    if (claim.state == "stuck") {
        const Item* journal = node_item(r, claim, "journal", "");
        std::string then = "finishes or undoes " + (journal ? std::string(name_part(journal->path)) : std::string("its journal")) +
                           ", which deletes the claim or puts it back; never rename it by hand";
        const Item* flag = node_item(r, claim, "flag", "destination");
        return flag ? once_flag_gone(*flag, then) : "the next run that takes the node " + then;
    }
    return "the next run merges it when it is mail of its kind (a killed run's claim: a type-2 packet, a flow or "
           "request file that is text); a file of another program under this name is left alone, with a line in the log "
           "naming it: look at it, then move it out of the outbound by hand";
}

std::string journal_clears(const Report& r, const Item& journal) {
    if (journal.node.empty()) {
        return "no run takes it up (its name is no node's): look at it, then remove it by hand";
    }
    const std::string then = "rolls it back; never remove it by hand: it is what puts the node's files right";
    const Item* flag = node_item(r, journal, "flag", "destination");
    return flag ? once_flag_gone(*flag, then) : "the next run that takes the node " + then;
}

// Fills in what would clear each stuck item, and for mail what holds its node.
void explain(Report& r) {
    for (Item& i : r.items) {
        if (i.kind == "mail") {
            if (const Item* flag = node_flag(r, i)) i.holder = flag->holder;
        }
        if (!i.stuck) continue;
        if (i.kind == "mail") {
            i.clears = mail_clears(r, i);
        } else if (i.kind == "flag") {
            i.clears = flag_clears(r, i);
        } else if (i.kind == "journal") {
            i.clears = journal_clears(r, i);
        } else if (i.kind == "claim") {
            i.clears = claim_clears(r, i);
        } else if (i.kind == "statement") {
            i.clears = "the sysop: mend the configuration (tarnwick --check names the line); until then the "
                       "start-up refuses it and what it would move stays";
        } else if (i.kind == "folder") {
            i.clears = "the sysop: make the folder writable again (its modes, its immutable attribute, a "
                       "read-only mount, free space); the next run then moves what waits";
        } else if (i.kind == "temporary") {
            i.clears = task_words(i.task) +
                       " removes it; or remove it by hand: that is safe, no program holds its lock and no flag "
                       "has been made of it";
        } else {
            i.clears = task_words(i.task) +
                       " takes it over; or remove it by hand: that is safe, no program holds its lock (the run "
                       "that made it has ended)";
        }
    }
}


// ---- where the report goes ------------------------------------------------

// Writes text to path through a temporary in path's folder, renamed over
// path: a collector reading path finds the old report or the new one, whole.
// A temporary a killed report left is made anew.
DosError write_replacing(const std::string& path, const std::string& text) {
    const std::string temp = path + ".tmp";
    const unsigned flags = DOS_O_WRONLY | DOS_O_CREAT | DOS_O_EXCL | DOS_O_BINARY;
    DosResult<DosFile> file = dos_open(temp, flags, DOS_SHARE_DENYNONE);
    if (!file.ok() && file.error() == DosError::exists && dos_delete(temp) == DosError::none) {
        file = dos_open(temp, flags, DOS_SHARE_DENYNONE);
    }
    if (!file.ok()) return file.error();
    DosError err = DosError::none;
    std::size_t at = 0;
    while (at < text.size() && err == DosError::none) {
        DosResult<int32_t> n = dos_write(file.value(), text.data() + at, static_cast<int32_t>(text.size() - at));
        if (!n.ok()) {
            err = n.error();
        } else if (n.value() == 0) {
            err = DosError::disk_full;
        } else {
            at += static_cast<std::size_t>(n.value());
        }
    }
    if (err == DosError::none) err = dos_sync(file.value());
    file.value() = DosFile();
    if (err == DosError::none) err = dos_replace(temp, path);
    if (err != DosError::none) (void)dos_delete(temp);
    return err;
}

// The report to standard output or to output; false when output could not
// be written (said on standard error).
bool deliver(const std::string& text, const std::string& output) {
    if (output.empty()) {
        dos_console_out(text);
        return true;
    }
    DosError err = write_replacing(output, text);
    if (err == DosError::none) return true;
    const char* reason = dos_error_text(err);
    (void)dos_console_err("Unable to write " + output + ": " + (reason ? reason : "error") + "\n");
    return false;
}

}  // namespace

int stuck_count(const Report& r) {
    int stuck = 0;
    for (const Item& i : r.items) stuck += i.stuck ? 1 : 0;
    return stuck;
}

std::string age_text(int32_t age) {
    if (age < 0) return "-";
    char text[32];
    if (age < 120) {
        std::snprintf(text, sizeof text, "%ds", static_cast<int>(age));
    } else if (age < 7200) {
        std::snprintf(text, sizeof text, "%dm", static_cast<int>(age / 60));
    } else if (age < 172800) {
        std::snprintf(text, sizeof text, "%dh", static_cast<int>(age / 3600));
    } else {
        std::snprintf(text, sizeof text, "%dd", static_cast<int>(age / 86400));
    }
    return text;
}

namespace {

// The run's log, keeping the configuration's refusals (level 0) as they go
// out: a statement the start-up refuses (a COPY whose folder is missing, a
// word it does not know) leaves mail unmoved as surely as a stuck flag.
class StatusLog : public RunLog {
public:
    explicit StatusLog(const Settings& settings) : RunLog(settings) {}
    void write(int level, const std::string& text) override {
        if (level == LOG_ERROR) refusals.push_back(text);
        RunLog::write(level, text);
    }
    std::vector<std::string> refusals;
};

}  // namespace

int report_status(const std::vector<std::string>& args, StatusFormat format, const std::string& output) {
    Settings settings;
    StatusLog log(settings);
    for (const std::string& a : args) apply_flag(settings, log, a);
    const int32_t now = dos_time();
    Report r;
    if (!read_configuration(settings, log, false)) {
        // A monitor is told so rather than left with the last report.
        if (format == StatusFormat::json) (void)deliver(json_report(r, settings, false, now), output);
        if (format == StatusFormat::prometheus) (void)deliver(prometheus_report(r, settings, false, now), output);
        return 2;
    }

    for (const std::string& refusal : log.refusals) {
        Item item = item_at("statement", 0, "config", settings.config_path);
        item.state = "refused";
        item.detail = refusal;
        item.stuck = true;
        r.items.push_back(std::move(item));
    }
    r.waiting.resize(settings.copy_table.size());
    for (std::size_t c = 0; c < settings.copy_table.size(); ++c) {
        const CopyEntry& e = settings.copy_table[c];
        int copy = static_cast<int>(c + 1);
        mail_items(r, copy, e, now);
        flag_items(r, copy, e, e.source, "source", now);
        flag_items(r, copy, e, e.destination, "destination", now);
        temporary_items(r, copy, e.source, "source", now);
        temporary_items(r, copy, e.destination, "destination", now);
        journal_items(r, copy, e, now);
        claim_items(r, copy, e, now);
        refusal_item(r, copy, settings, e.source, "source");
        refusal_item(r, copy, settings, e.destination, "destination");
    }
    if (!settings.flag_dir.empty()) {
        temporary_items(r, 0, settings.flag_dir, "flags", now);
        refusal_item(r, 0, settings, settings.flag_dir, "flags");
        if (settings.task_number != 0) r.items.push_back(task_item(settings, now));
    }
    explain(r);

    std::string text;
    switch (format) {
        case StatusFormat::table:
            text = table_text(r, settings);
            break;
        case StatusFormat::tsv:
            text = tsv_text(r);
            break;
        case StatusFormat::json:
            text = json_report(r, settings, true, now);
            break;
        case StatusFormat::prometheus:
            text = prometheus_report(r, settings, true, now);
            break;
    }
    if (!deliver(text, output)) return 2;
    return stuck_count(r) > 0 ? 1 : 0;
}
