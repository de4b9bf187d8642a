// The status report: per COPY statement the mail waiting in the source, the
// busy flags of both outbounds and what holds them, flag temporaries and
// journals, then the task flag; as a table or one tab-separated line per
// item. Reads only: searches, status, read-only opens and lock queries.
#include "run/status.h"

#include <cctype>
#include <cstdio>
#include <map>
#include <optional>
#include <set>

#include "platform/dos.h"
#include "platform/dos_path.h"
#include "run/flags.h"
#include "run/log.h"
#include "run/program_run.h"
#include "store/busy_flags.h"
#include "store/node_name.h"
#include "store/settings.h"

namespace {

constexpr int32_t MAIL_STUCK_SECONDS = 3600;

struct Item {
    std::string kind;    // mail, flag, temporary, journal, task
    int copy = 0;        // the COPY statement's number from 1; 0 for the task flag
    std::string folder;  // source, destination, flags
    std::string path;    // DOS form
    std::string node;    // zone:net/node, or ""
    std::string state;
    std::string detail;
    int32_t age = -1;    // seconds since its last change; -1 unknown
    bool stuck = false;
};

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
    item.detail = living ? living_detail : stuck_detail;
    item.stuck = !living;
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

int32_t age_of(int32_t modified, int32_t now) {
    return modified > 0 && now >= modified ? now - modified : (modified > 0 ? 0 : -1);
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
    item.age = age_of(info.modified, now);
    item.detail = flag_detail(info, item.age);
    switch (info.holder) {
        case FlagHolder::living:
            item.state = "living";
            break;
        case FlagHolder::stale:
            item.state = "stale";
            item.stuck = true;
            break;
        case FlagHolder::foreign:
        case FlagHolder::none:
            item.state = "other";
            break;
    }
}

struct Report {
    std::vector<Item> items;
    std::set<std::string> seen_temporaries;
};

void mail_items(Report& r, int copy, const CopyEntry& entry, int32_t now) {
    struct NodeMail {
        std::string kinds;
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
            m.bytes += f.size;
            DosResult<DosStat> st = dos_stat(entry.source + f.name);
            if (st.ok() && (m.oldest == 0 || st.value().modified < m.oldest)) m.oldest = st.value().modified;
        }
    }
    for (const auto& [stem, m] : nodes) {
        Item item = item_at("mail", copy, "source", entry.source + stem + ".*", m.address);
        item.age = age_of(m.oldest, now);
        item.stuck = item.age > MAIL_STUCK_SECONDS;
        item.state = item.stuck ? "old" : "waiting";
        item.detail = m.kinds + ", " + std::to_string(m.bytes) + " bytes";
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
        item.age = age_of(info.modified, now);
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
        DosResult<DosStat> st = dos_stat(item.path);
        if (st.ok()) item.age = age_of(st.value().modified, now);
        // A journal whose name is no node's has no flag a run could hold.
        FlagInfo flag = node ? inspect_flag(entry.destination + node->busy_flag_name(), false) : FlagInfo();
        living_or_stuck(item, flag.holder == FlagHolder::living, "in use", "a living run is changing the node",
                        "stuck", "awaiting its rollback by the next run that takes the node");
        r.items.push_back(item);
    }
}

// The task flag of the run's task number in the flag folder.
Item task_item(const Settings& settings, int32_t now) {
    Item item = item_at("task", 0, "flags", settings.flag_dir + "TASK" + settings.task_ext());
    FlagInfo info = inspect_flag(item.path, true);
    item.age = age_of(info.modified, now);
    switch (info.holder) {
        case FlagHolder::none:
            item.state = "free";
            item.detail = "no run of task " + std::to_string(settings.task_number) + " is going";
            break;
        case FlagHolder::living:
            item.state = "living";
            item.detail = "held by a living run: " + flag_text_shown(info.content);
            break;
        default:
            item.state = "stale";
            item.detail = "left by an ended run (" + flag_text_shown(info.content) + "); the next run takes it over";
            item.stuck = true;
            break;
    }
    return item;
}

std::string tsv_field(const std::string& s) {
    std::string out;
    for (char c : s) out += (c == '\t' || c == '\n') ? ' ' : c;
    return out;
}

void print_tsv(const Report& r) {
    std::string text;
    for (const Item& i : r.items) {
        text += tsv_field(i.kind) + '\t' + std::to_string(i.copy) + '\t' + tsv_field(i.folder) + '\t' +
                tsv_field(i.path) + '\t' + tsv_field(i.node) + '\t' + tsv_field(i.state) + '\t' +
                (i.age < 0 ? std::string("-") : std::to_string(i.age)) + '\t' + tsv_field(i.detail) + '\n';
    }
    dos_console_out(text);
}

std::string padded(const std::string& s, std::size_t width) {
    return s.size() >= width ? s + " " : s + std::string(width - s.size(), ' ');
}

void print_table(const Report& r, const Settings& settings) {
    std::string text = std::string(VERSION_STRING) + ", status of " + settings.config_path + "\n";
    for (std::size_t c = 0; c < settings.copy_table.size(); ++c) {
        const CopyEntry& e = settings.copy_table[c];
        text += "\nCOPY " + std::to_string(e.zone) + " " + e.source + " " + e.destination + "\n";
        bool any = false;
        for (const Item& i : r.items) {
            if (i.copy != static_cast<int>(c + 1)) continue;
            if (!any) {
                text += "  " + padded("ITEM", 10) + padded("FOLDER", 12) + padded("NAME", 13) + padded("NODE", 14) +
                        padded("STATE", 8) + padded("AGE", 6) + "DETAIL\n";
                any = true;
            }
            std::string name(name_part(i.path));
            text += "  " + padded(i.kind, 10) + padded(i.folder, 12) + padded(name, 13) + padded(i.node, 14) +
                    padded(i.state, 8) + padded(age_text(i.age), 6) + i.detail + (i.stuck ? "  [stuck]" : "") + "\n";
        }
        if (!any) text += "  nothing waits\n";
    }
    text += "\n";
    for (const Item& i : r.items) {
        if (i.copy != 0) continue;
        text += padded(i.kind == "task" ? "Task flag" : "Temporary", 10) + i.path + ": " + i.state + ", " + i.detail +
                (i.age >= 0 ? " (" + age_text(i.age) + ")" : std::string()) + "\n";
    }
    int stuck = 0;
    for (const Item& i : r.items) stuck += i.stuck ? 1 : 0;
    text += stuck == 0 ? "Nothing stuck.\n" : std::to_string(stuck) + (stuck == 1 ? " item" : " items") + " stuck.\n";
    dos_console_out(text);
}

}  // namespace

int report_status(const std::vector<std::string>& args, StatusFormat format) {
    Settings settings;
    RunLog log(settings);
    for (const std::string& a : args) apply_flag(settings, log, a);
    if (!read_configuration(settings, log, false)) return 2;

    const int32_t now = dos_time();
    Report r;
    for (std::size_t c = 0; c < settings.copy_table.size(); ++c) {
        const CopyEntry& e = settings.copy_table[c];
        int copy = static_cast<int>(c + 1);
        mail_items(r, copy, e, now);
        flag_items(r, copy, e, e.source, "source", now);
        flag_items(r, copy, e, e.destination, "destination", now);
        temporary_items(r, copy, e.source, "source", now);
        temporary_items(r, copy, e.destination, "destination", now);
        journal_items(r, copy, e, now);
    }
    if (!settings.flag_dir.empty()) {
        temporary_items(r, 0, settings.flag_dir, "flags", now);
        if (settings.task_number != 0) r.items.push_back(task_item(settings, now));
    }

    if (format == StatusFormat::tsv) {
        print_tsv(r);
    } else {
        print_table(r, settings);
    }
    for (const Item& i : r.items) {
        if (i.stuck) return 1;
    }
    return 0;
}
