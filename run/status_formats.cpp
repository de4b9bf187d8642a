// The status report's forms: the table for people, the tab-separated lines,
// the JSON object and the Prometheus text, each from the items gathered.
#include <cstdio>
#include <string>

#include "platform/dos_path.h"
#include "run/flags.h"
#include "run/status_report.h"

namespace {

// ---- table and tab-separated lines ----------------------------------------

std::string tsv_field(const std::string& s) {
    // A tab inside a value would shift the columns after it and a newline would split the item
    // over two lines, so either becomes one space: "a\tb" comes out as "a b". Other bytes, a
    // carriage return among them, pass through as they are.
    std::string out;
    for (char c : s) out += (c == '\t' || c == '\n') ? ' ' : c;
    return out;
}

}  // namespace

// Writes nine fields an item and no heading line, so a report without items gives an empty text.
// An unknown age (-1) is written as "-", which a reader must accept where a number is expected.
std::string tsv_text(const Report& r) {
    std::string text;
    for (const Item& i : r.items) {
        // The order of the fields is the format: a reader splits at tabs and counts, so a field
        // put in between would shift those behind it.
        text += tsv_field(i.kind) + '\t' + std::to_string(i.copy) + '\t' + tsv_field(i.folder) + '\t' +
                tsv_field(i.path) + '\t' + tsv_field(i.node) + '\t' + tsv_field(i.state) + '\t' +
                (i.age < 0 ? std::string("-") : std::to_string(i.age)) + '\t' + tsv_field(i.detail) + '\t' +
                tsv_field(i.clears) + '\n';
    }
    return text;
}

namespace {

// Leaves at least one space behind the value, so two columns cannot run together. A value as long
// as the column or longer is not cut but pushes the rest of its line right: with width 10,
// "temporary" gets one space, and a value of 12 bytes takes 13.
std::string padded(const std::string& s, std::size_t width) {
    return s.size() >= width ? s + " " : s + std::string(width - s.size(), ' ');
}

}  // namespace

// Goes through the items once for each COPY statement and once more for those that belong to none.
// An item finds its place by its copy number alone, which must lie between 0 and the number of
// statements to be shown.
std::string table_text(const Report& r, const Settings& settings) {
    std::string text = std::string(VERSION_STRING) + ", status of " + settings.config_path + "\n";
    for (std::size_t c = 0; c < settings.copy_table.size(); ++c) {
        const CopyEntry& e = settings.copy_table[c];
        text += "\nCOPY " + std::to_string(e.zone) + " " + e.source + " " + e.destination + "\n";
        bool any = false;
        for (const Item& i : r.items) {
            // Items number the statements from 1 while the table counts from 0: c = 0 picks the
            // items with copy 1.
            if (i.copy != static_cast<int>(c + 1)) continue;
            // The heading waits for the first item that matches, so a statement without items
            // shows only the line "nothing waits".
            if (!any) {
                text += "  " + padded("ITEM", 10) + padded("FOLDER", 12) + padded("NAME", 13) + padded("NODE", 14) +
                        padded("STATE", 8) + padded("AGE", 6) + "DETAIL\n";
                any = true;
            }
            std::string name(name_part(i.path));
            text += "  " + padded(i.kind, 10) + padded(i.folder, 12) + padded(name, 13) + padded(i.node, 14) +
                    padded(i.state, 8) + padded(age_text(i.age), 6) + i.detail + (i.stuck ? "  [stuck]" : "") + "\n";
            if (i.stuck) text += "            clears: " + i.clears + "\n";
        }
        if (!any) text += "  nothing waits\n";
    }
    text += "\n";
    // These items stand under no COPY line that would name their folder, so the whole path is
    // printed here instead of the name alone.
    for (const Item& i : r.items) {
        if (i.copy != 0) continue;
        // The last branch takes whatever is left: a new kind of item with copy 0 would be headed
        // "Temporary" until it gets a branch of its own.
        const char* head = i.kind == "task"        ? "Task flag"
                           : i.kind == "folder"    ? "Folder"
                           : i.kind == "statement" ? "Statement"
                                                   : "Temporary";
        text += padded(head, 10) + i.path + ": " + i.state + ", " + i.detail +
                (i.age >= 0 ? " (" + age_text(i.age) + ")" : std::string()) + "\n";
        if (i.stuck) text += "          clears: " + i.clears + "\n";
    }
    int stuck = stuck_count(r);
    text += stuck == 0 ? "Nothing stuck.\n" : std::to_string(stuck) + (stuck == 1 ? " item" : " items") + " stuck.\n";
    return text;
}

namespace {

// ---- JSON -----------------------------------------------------------------

std::string json_string(const std::string& s) {
    // Escapes what JSON forbids inside a string: quotes, backslashes and control characters. A DOS
    // path C:\OUT becomes C:\\OUT. Bytes from 0x80 up go out unchanged, so the report has the
    // encoding of the names in it.
    std::string out = "\"";
    for (char c : s) {
        // Where char is signed, a byte from 0x80 up is negative and would pass the test below 0x20
        // as a control character; the unsigned value prevents that.
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(u));
            out += esc;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// A string, or null when it is empty.
std::string json_text(const std::string& s) {
    return s.empty() ? std::string("null") : json_string(s);
}

// An unknown number becomes null, so a monitor does not take a marker such as -1 for a measured
// value.
std::string json_number(int64_t n, bool known = true) {
    return known ? std::to_string(n) : std::string("null");
}

// Puts one item on one line. An empty node, holder or clears becomes null, as do a task of 0 and a
// negative age; the other texts stay strings even when empty.
std::string json_item(const Item& i) {
    return "{\"kind\": " + json_string(i.kind) + ", \"folder\": " + json_string(i.folder) +
           ", \"path\": " + json_string(i.path) + ", \"name\": " + json_string(std::string(name_part(i.path))) +
           ", \"node\": " + json_text(i.node) + ", \"state\": " + json_string(i.state) +
           ", \"holder\": " + json_text(i.holder) + ", \"task\": " + json_number(i.task, i.task > 0) +
           ", \"age_seconds\": " + json_number(i.age, i.age >= 0) + ", \"files\": " + json_number(i.files) +
           ", \"bytes\": " + json_number(i.bytes) + ", \"stuck\": " + (i.stuck ? "true" : "false") +
           ", \"detail\": " + json_string(i.detail) + ", \"clears\": " + json_text(i.clears) + "}";
}

// The items of the COPY statement copy (0: the flag folder's) as a JSON list.
std::string json_items(const Report& r, int copy) {
    std::string text = "[";
    bool first = true;
    for (const Item& i : r.items) {
        if (i.copy != copy) continue;
        // The separator goes before an item, not behind it, so no comma is left after the last
        // one, which JSON would not allow. With no item at all the result is "[]".
        text += (first ? "\n      " : ",\n      ") + json_item(i);
        first = false;
    }
    return text + (first ? "]" : "\n    ]");
}

}  // namespace

// Gives a whole object even when the configuration could not be read: "readable" is then false,
// "entries" is empty, and the flag folder and the task are null. The stuck count and the items
// with copy 0 are still written from the report.
std::string json_report(const Report& r, const Settings& settings, bool readable, int32_t now) {
    std::string text = "{\n  \"schema\": 1,\n  \"version\": " + json_string(VERSION_STRING) +
                       ",\n  \"configuration\": " + json_string(settings.config_path) +
                       ",\n  \"readable\": " + (readable ? "true" : "false") + ",\n  \"time\": " +
                       std::to_string(now) + ",\n  \"stuck\": " + std::to_string(stuck_count(r)) +
                       ",\n  \"entries\": [";
    // r.waiting is indexed unchecked, so it must hold one element for each COPY statement. With
    // readable false the loop does not run and neither table is looked at.
    for (std::size_t c = 0; c < settings.copy_table.size() && readable; ++c) {
        const CopyEntry& e = settings.copy_table[c];
        const Waiting& w = r.waiting[c];
        text += std::string(c == 0 ? "\n" : ",\n") + "    {\"copy\": " + std::to_string(c + 1) +
                ", \"zone\": " + std::to_string(e.zone) + ", \"source\": " + json_string(e.source) +
                ", \"destination\": " + json_string(e.destination) +
                ",\n     \"waiting_nodes\": " + std::to_string(w.nodes) +
                ", \"waiting_files\": " + std::to_string(w.files) + ", \"waiting_bytes\": " + std::to_string(w.bytes) +
                ", \"oldest_seconds\": " + json_number(w.oldest, w.oldest >= 0) +
                ",\n     \"items\": " + json_items(r, static_cast<int>(c + 1)) + "}";
    }
    // Repeats the loop's own condition: the bracket goes on a new line only when at least one
    // entry was written.
    text += readable && !settings.copy_table.empty() ? "\n  ],\n" : "],\n";
    text += "  \"flags\": {\"folder\": " + json_text(readable ? settings.flag_dir : std::string()) +
            ", \"task\": " + json_number(settings.task_number, readable && settings.task_number > 0) +
            ",\n    \"items\": " + json_items(r, 0) + "}\n}\n";
    return text;
}

namespace {

// ---- Prometheus text ------------------------------------------------------

std::string label_value(const std::string& s) {
    // The Prometheus text format escapes only these three in a label value. A raw newline would
    // end the sample's line in the middle of its label.
    std::string out = "\"";
    for (char c : s) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// One metric family: its HELP and TYPE lines.
std::string family(const char* name, const char* help) {
    // To be written once, ahead of the metric's samples. The help text is not escaped, so it must
    // hold no newline or backslash.
    return std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " gauge\n";
}

}  // namespace

std::string prometheus_report(const Report& r, const Settings& settings, bool readable, int32_t now) {
    std::string text = family("tarnwick_status_up", "1 when the configuration was read, 0 when it could not be.");
    text += std::string("tarnwick_status_up ") + (readable ? "1" : "0") + "\n";
    text += family("tarnwick_status_time_seconds", "When this report was made, in seconds since 1970.");
    text += "tarnwick_status_time_seconds " + std::to_string(now) + "\n";
    // The other metrics are left out rather than written as 0, which would look like an empty
    // outbound.
    if (!readable) return text;

    // Built once and shared by the four metrics given per statement; labels[c] and r.waiting[c]
    // speak of the same statement. The entry number keeps two statements with the same zone and
    // folders apart, as a series may appear only once.
    std::vector<std::string> labels;
    for (std::size_t c = 0; c < settings.copy_table.size(); ++c) {
        const CopyEntry& e = settings.copy_table[c];
        labels.push_back("{entry=\"" + std::to_string(c + 1) + "\",zone=\"" + std::to_string(e.zone) +
                         "\",source=" + label_value(e.source) + ",destination=" + label_value(e.destination) + "}");
    }
    // The pointer to a member lets one loop write three metrics. The oldest age has its own loop
    // below, being of another type and needing its -1 replaced.
    struct PerEntry {
        const char* name;
        const char* help;
        int64_t Waiting::*field;
    };
    const PerEntry per_entry[] = {
        {"tarnwick_waiting_nodes", "Nodes with mail waiting in the COPY statement's source.", &Waiting::nodes},
        {"tarnwick_waiting_files", "Flow, packet and request files waiting in the source.", &Waiting::files},
        {"tarnwick_waiting_bytes", "The bytes of the files waiting in the source.", &Waiting::bytes},
    };
    // Metrics outside, statements inside: the format wants the samples of one metric together
    // under its HELP and TYPE lines.
    for (const PerEntry& m : per_entry) {
        text += family(m.name, m.help);
        for (std::size_t c = 0; c < labels.size(); ++c) {
            text += m.name + labels[c] + " " + std::to_string(r.waiting[c].*m.field) + "\n";
        }
    }
    text += family("tarnwick_oldest_seconds", "Age of the oldest file waiting in the source; 0 when none waits.");
    for (std::size_t c = 0; c < labels.size(); ++c) {
        // An oldest age of -1 (no file) is written as 0, the same as a file changed this very
        // second; tarnwick_waiting_files tells the two apart.
        text += "tarnwick_oldest_seconds" + labels[c] + " " + std::to_string(std::max(r.waiting[c].oldest, 0)) + "\n";
    }
    text += family("tarnwick_stuck_items", "Items stuck, by kind; any above 0 makes the status exit with 1.");
    // The list is fixed so that a kind with nothing stuck still gives a sample of 0 and its series
    // does not come and go. A kind missing here is not counted in this metric.
    for (const char* kind : {"mail", "flag", "temporary", "journal", "claim", "task", "folder", "statement"}) {
        int n = 0;
        for (const Item& i : r.items) n += i.stuck && i.kind == kind ? 1 : 0;
        text += std::string("tarnwick_stuck_items{kind=\"") + kind + "\"} " + std::to_string(n) + "\n";
    }
    text += family("tarnwick_flags", "Busy flags in the outbounds, by what holds them.");
    // Written even at 0, like the kinds above; a flag in a state not listed here appears in none
    // of the three samples.
    for (const char* state : {"living", "stale", "other"}) {
        int n = 0;
        for (const Item& i : r.items) n += i.kind == "flag" && i.state == state ? 1 : 0;
        text += std::string("tarnwick_flags{state=\"") + state + "\"} " + std::to_string(n) + "\n";
    }
    return text;
}

