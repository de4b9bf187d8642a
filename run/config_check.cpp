// The configuration check: the start-up's reading through a collecting log,
// then the folders, zones and task number as the passes will meet them.
#include "run/config_check.h"

#include "run/program_run.h"

#include <cstdint>
#include <cstdio>
#include <set>

#include "platform/dos.h"
#include "platform/dos_path.h"
#include "run/flags.h"
#include "run/log.h"
#include "run/statements.h"
#include "store/settings.h"

namespace {

// The longest name made inside a COPY folder: eight characters, a dot and an
// extension of three (a flow file, a packet, a bundle, a journal, a flag).
constexpr std::size_t NAME_ROOM = 12;

constexpr int CHECK_CLEAN = 0;
constexpr int CHECK_FOUND = 1;
constexpr int CHECK_UNREADABLE = 2;

// One finding: the configuration line it comes from (0: none) and its text.
struct Finding {
    int line = 0;
    std::string text;
};

// The run's log, collecting the message texts with the line being read
// instead of writing them.
class CheckLog : public RunLog {
public:
    explicit CheckLog(const Settings& settings) : RunLog(settings) {}
    void write(int, const std::string& text) override { findings.push_back({line, text}); }

    int line = 0;  // the configuration line being applied
    std::vector<Finding> findings;
};

void print_findings(const std::string& shown, const std::vector<Finding>& findings) {
    std::string text;
    for (const Finding& f : findings) {
        text += shown + ":";
        if (f.line > 0) text += std::to_string(f.line) + ":";
        text += " " + f.text + "\n";
    }
    if (findings.empty()) {
        text += shown + ": no problem found\n";
    } else {
        text += shown + ": " + std::to_string(findings.size()) +
                (findings.size() == 1 ? " problem found\n" : " problems found\n");
    }
    dos_console_out(text);
}

// Reads the configuration as the start-up does, line by line, each line
// through the statements' check; false when it cannot be read (logged).
bool read_lines(Settings& settings, CheckLog& log, std::vector<int>& copy_lines) {
    std::optional<DosText> file = open_configuration(settings.config_path, log);
    if (!file) return false;
    bool log_taken = false;
    bool line_begins = true;
    std::string piece;
    for (;;) {
        DosResult<DosLineRead> got = dos_read_line(*file, piece, CONFIG_LINE_SIZE);
        if (!got.ok()) {
            log_message(log, LOG_ERROR, "Unable to read configuration file %s at line %d (%s)",
                        settings.config_path.c_str(), log.line + 1, dos_error_text(got.error()));
            return false;
        }
        if (got.value() == DosLineRead::end) break;
        if (line_begins) ++log.line;
        bool whole = !piece.empty() && piece.back() == '\n';
        if (!whole && piece.size() == CONFIG_LINE_SIZE - 1 && line_begins) {
            log_message(log, LOG_ERROR, "Line longer than %zu characters, read as several statements",
                        CONFIG_LINE_SIZE - 1);
        }
        line_begins = whole;
        std::size_t n = piece.size();
        if (n >= 2 && piece[n - 2] == '\r' && piece[n - 1] == '\n') piece.erase(n - 2, 1);
        std::size_t copies = settings.copy_table.size();
        check_statement(settings, log, piece, log_taken);
        if (settings.copy_table.size() > copies) copy_lines.push_back(log.line);
    }
    return true;
}

// What the passes will meet in a folder that exists: room for the names made
// inside it, a search of it, a file made in it.
void check_folder(CheckLog& log, const Settings& settings, const std::string& folder, std::size_t room) {
    if (folder.size() + room > DOS_PATH_MAX) {
        log_message(log, LOG_ERROR, "Folder %s is too long for the names made inside it (%zu characters at most)",
                    folder.c_str(), DOS_PATH_MAX - room);
        return;
    }
    DosResult<std::vector<DosFound>> found = dos_search(folder + "*.*", DosSearchWith::names_only);
    if (!found.ok() && found.error() != DosError::no_file) {
        log_message(log, LOG_ERROR, "Folder %s cannot be read (%s)", folder.c_str(), dos_error_text(found.error()));
    }
    // An unnamed file leaves no trace: it vanishes when it is closed. A file
    // system without them cannot answer here; the run tells.
    DosResult<DosFile> probe = dos_open_unnamed(folder + "TARNWICK" + settings.task_ext());
    if (!probe.ok() && probe.error() != DosError::invalid) {
        log_message(log, LOG_ERROR, "Folder %s is not writable (%s)", folder.c_str(), dos_error_text(probe.error()));
    }
}

// The same folder under any name: the same device and inode.
bool same_folder(const std::string& a, const std::string& b) {
    DosResult<DosStat> x = dos_stat(a);
    DosResult<DosStat> y = dos_stat(b);
    return x.ok() && y.ok() && x.value().device == y.value().device && x.value().inode == y.value().inode;
}

// What the passes over the copy table will meet, each COPY statement's
// findings under its line.
void check_copy_table(CheckLog& log, const Settings& settings, const std::vector<int>& copy_lines) {
    const std::vector<CopyEntry>& table = settings.copy_table;
    std::set<std::string> seen;
    for (std::size_t i = 0; i < table.size(); ++i) {
        const CopyEntry& e = table[i];
        log.line = copy_lines[i];
        for (const std::string& folder : {e.source, e.destination}) {
            if (seen.insert(folder).second) check_folder(log, settings, folder, NAME_ROOM);
        }
        if (same_folder(e.source, e.destination)) {
            log_message(log, LOG_ERROR, "Source and destination %s are one folder", e.destination.c_str());
        }
        for (std::size_t j = 0; j < i; ++j) {
            const CopyEntry& o = table[j];
            if (o.zone != e.zone && same_folder(o.destination, e.destination)) {
                log_message(log, LOG_ERROR, "Destination %s also takes zone %u (line %d): the zones' nodes mix there",
                            e.destination.c_str(), static_cast<unsigned>(o.zone), copy_lines[j]);
            }
            if (same_folder(o.source, e.source)) {
                log_message(log, LOG_ERROR, "Source %s is read by line %d already: this COPY finds it emptied",
                            e.source.c_str(), copy_lines[j]);
            }
        }
    }
    log.line = 0;
    // The flag folder holds the task flag and its temporary, TARNWICK.xx.
    if (settings.task_number != 0 && !settings.flag_dir.empty() && seen.insert(settings.flag_dir).second) {
        check_folder(log, settings, settings.flag_dir, std::string("TARNWICK.00").size());
    }
    if (settings.task_number == 0 && !settings.flag_dir.empty()) {
        log_message(log, LOG_ERROR, "FLAGS without TASK: no task flag is taken");
    }
}

}  // namespace

int check_configuration(const std::vector<std::string>& args) {
    Settings settings;
    CheckLog log(settings);
    std::string shown = settings.config_path;
    bool refused = false;
    for (const std::string& a : args) {
        std::size_t before = log.findings.size();
        apply_flag(settings, log, a);
        if (!names_config_file(a)) continue;
        // A name that is refused leaves the run with the file named before.
        refused = log.findings.size() > before;
        shown = a;
    }
    if (refused) {
        log_message(log, LOG_ERROR, "A run would read %s instead", settings.config_path == "TARNWICK.CFG"
                                                                      ? "TARNWICK.CFG of its working folder"
                                                                      : settings.config_path.c_str());
        print_findings(shown, log.findings);
        return CHECK_UNREADABLE;
    }
    std::vector<int> copy_lines;
    if (!read_lines(settings, log, copy_lines)) {
        print_findings(shown, log.findings);
        return CHECK_UNREADABLE;
    }
    if (settings.copy_table.empty()) {
        log.line = 0;
        log_message(log, LOG_ERROR, "No COPY statement accepted.  Nothing to do.");
    }
    check_copy_table(log, settings, copy_lines);
    print_findings(shown, log.findings);
    return log.findings.empty() ? CHECK_CLEAN : CHECK_FOUND;
}
