// The program run: the start-up, the passes over the copy table, the waiting
// for busy nodes and the end with its exit code.
#include "run/program_run.h"

#include <cstdint>
#include <cstdio>
#include <string>

#include "bundles/stale_sweep.h"
#include "multitask/desqview.h"
#include "outbound/outbound_scan.h"
#include "platform/dos.h"
#include "platform/dos_path.h"
#include "run/flags.h"
#include "run/statements.h"
#include "store/run_context.h"

namespace {

// "Thu Dec 24 01:06:11 2026": weekday, month, day, time, year.
constexpr const char BUILD_STAMP[] = TARNWICK_BUILD_STAMP;
static_assert(sizeof BUILD_STAMP == 25, "the build stamp has 24 characters");

constexpr int PAUSE_MS = 1000;

void print_banner() {
    // Month and day are characters 5 to 10 of the stamp, the year 21 to 24.
    char banner[128];
    std::snprintf(banner, sizeof banner, "\n%s - FidoNet outbound mover - %.6s, %.4s\n", VERSION_STRING,
                  BUILD_STAMP + 4, BUILD_STAMP + 20);
    dos_console_out(banner);
}

}  // namespace

std::optional<DosText> open_configuration(const std::string& path, Log& log) {
    // A named pipe or a device is never opened: it could hang the run, or
    // pass for an empty configuration.
    if (DosResult<DosStat> st = dos_stat(path); st.ok() && !st.value().is_regular) {
        log_message(log, LOG_ERROR, "%s file %s is not a file.", "Config", path.c_str());
        return std::nullopt;
    }
    // Compatibility mode whatever share_mode says: a text stream has no other.
    DosResult<DosText> file = dos_open_text(path, DosTextMode::read);
    if (!file.ok()) {
        log_message(log, LOG_ERROR, "Unable to open configuration file: %s", path.c_str());
        return std::nullopt;
    }
    return std::move(file.value());
}

bool read_configuration(Settings& settings, RunLog& log, bool open_log) {
    std::optional<DosText> file = open_configuration(settings.config_path, log);
    if (!file) return false;
    std::string line;
    int line_number = 1;  // of the line the next piece belongs to
    for (;;) {
        DosResult<DosLineRead> got = dos_read_line(*file, line, CONFIG_LINE_SIZE);
        if (!got.ok()) {
            // Not the end: what follows the lines read so far would be lost
            // without a word (a second COPY, a NOWAIT), so nothing is run.
            log_message(log, LOG_ERROR, "Unable to read configuration file %s at line %d (%s)",
                        settings.config_path.c_str(), line_number, dos_error_text(got.error()));
            return false;
        }
        if (got.value() == DosLineRead::end) break;
        if (!line.empty() && line.back() == '\n') ++line_number;
        // A file written on DOS ends its lines with CR LF, which a DOS text
        // stream reads as LF alone.
        std::size_t n = line.size();
        if (n >= 2 && line[n - 2] == '\r' && line[n - 1] == '\n') line.erase(n - 2, 1);
        apply_statement(settings, log, line, open_log);
    }
    return true;
}

namespace {

// Takes the task flag when a task number and a flag directory are set; false
// when it could not be taken.
bool take_task_flag(const Settings& settings, RunLog& log, std::optional<FlagFile>& task_flag) {
    if (settings.task_number == 0 || settings.flag_dir.empty()) return true;
    std::string path = settings.flag_dir + "TASK" + settings.task_ext();
    if (!dos_path_fits(path)) return false;
    RunContext run(settings, log);
    DosError refusal = DosError::none;
    task_flag = create_flag(run, path, FlagRole::task, &refusal);
    if (refusal != DosError::none) report_refused_folder(run, settings.flag_dir, refusal);
    return task_flag.has_value();
}

// The state of the waiting between passes.
struct Waiting {
    bool first = true;      // until the waiting message is logged
    int32_t deadline = 0;   // the clock value the wait ends at; 0 = none
};

// One waiting step after a pass that left mail behind; false when the run is
// to end (a key, a stop request, or the deadline).
bool keep_waiting(const Settings& settings, Log& log, Desqview& dv, bool dv_present, Waiting& waiting) {
    if (dos_stop_requested()) {
        log_message(log, LOG_ERROR, "Program interrupted.  Mail is still pending.");
        return false;
    }
    if (waiting.first) {
        log_message(log, LOG_RUN, "Waiting for busy nodes.  Any key aborts.");
        waiting.first = false;
        // Keys typed before the waiting began do not abort it.
        // A key that reports waiting but cannot be read (a hung-up terminal)
        // ends the draining instead of spinning.
        while (dos_key_waiting() && dos_read_key() >= 0) {
        }
        if (settings.wait_seconds > 0) {
            // The deadline stays a clock value: a limit beyond the clock's
            // range waits as long as the clock goes.
            int64_t deadline = static_cast<int64_t>(settings.wait_seconds) + dos_time();
            waiting.deadline = static_cast<int32_t>(deadline > INT32_MAX ? INT32_MAX : deadline);
        }
    } else if (dos_key_waiting()) {
        (void)dos_read_key();
        log_message(log, LOG_ERROR, "Program interrupted.  Mail is still pending.");
        return false;
    } else if (settings.wait_seconds > 0) {
        if (waiting.deadline <= dos_time()) {
            log_message(log, LOG_ERROR, "Wait time expired.  Mail is still pending.");
            return false;
        }
    }
    if (dv_present) {
        dv_pause(dv);
    } else {
        // Without DESQview the pause keeps a waiting run off the processor;
        // a key ends it at once.
        (void)dos_pause_for_key(PAUSE_MS);
    }
    return true;
}

// Takes away what ended runs of this task number left in the folders the
// run uses: flag temporaries, and busy flags with their journals.
void release_stale(RunContext& run) {
    const Settings& settings = run.settings;
    if (!settings.flag_dir.empty()) (void)remove_stale_temporary(run, settings.flag_dir);
    for (const CopyEntry& entry : settings.copy_table) {
        (void)remove_stale_temporary(run, entry.destination);
        (void)remove_stale_temporary(run, entry.source);
        release_stale_flags(run, entry);
    }
}

// One pass over the copy table: what it left (pending, failed: mail left by
// a failure, or moved), with its files counted into tally.
// What a pass left: pending over failed over moved, and whether a failure
// left mail anywhere in it (also where a busy node made it pending).
struct PassLeft {
    Outcome left = Outcome::moved;
    bool failed = false;
};

PassLeft run_pass(RunContext& run, FileTally& tally) {
    PassLeft pass;
    auto add = [&pass](Outcome o) {
        pass.left = worst(pass.left, o);
        if (o == Outcome::failed) pass.failed = true;
    };
    // Every entry's journals first: a killed run's journal whose claim lies
    // in a later entry's source would otherwise hold its node in every
    // earlier source until the next pass.
    for (const CopyEntry& entry : run.settings.copy_table) add(recover_journals(run, entry));
    for (const CopyEntry& entry : run.settings.copy_table) {
        for (OutboundKind kind : {OutboundKind::flow, OutboundKind::packet, OutboundKind::request}) {
            add(scan_outbound(run, entry, kind, tally));
        }
    }
    // A scan that met a busy node too says pending; its refused files still
    // tell that a failure left mail behind.
    if (tally.refused_files > 0) pass.failed = true;
    run.flags_held_at_start.clear();
    return pass;
}

// The exit code, from what the last pass left (nothing: the run ended before
// its first pass): 0 when it moved everything; failure_exit (255 unless a
// service manager asked for a code of its own, to tell it from a busy node)
// when a failure left mail in a source, which is not waited for, busy nodes
// beside it or not; 255 when mail is still pending.
int exit_code(std::optional<PassLeft> last_pass, int failure_exit) {
    if (last_pass && last_pass->left == Outcome::moved) return 0;
    if (last_pass && last_pass->failed) return failure_exit;
    return 255;
}

// What the run did: the files every pass moved, and those the last pass
// left (a pass tries again all that an earlier one left).
void add_pass(FileTally& run_tally, const FileTally& pass) {
    run_tally.moved_files += pass.moved_files;
    run_tally.moved_bytes += pass.moved_bytes;
    run_tally.moved_nodes.insert(run_tally.moved_nodes.end(), pass.moved_nodes.begin(), pass.moved_nodes.end());
    run_tally.settle_nodes();
    run_tally.pending_files = pass.pending_files;
    run_tally.refused_files = pass.refused_files;
}

// "1 file", "2 files".
std::string counted(int64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The run's summary line, before End: the file counts first and the bytes
// last, so that the console's 79 columns keep every number and cut at most
// the word "bytes".
void log_summary(Log& log, const FileTally& t) {
    log_message(log, LOG_RUN, "Files: %lld moved, %lld pending, %lld refused; %s, %s",
                static_cast<long long>(t.moved_files), static_cast<long long>(t.pending_files),
                static_cast<long long>(t.refused_files),
                counted(static_cast<int64_t>(t.moved_nodes.size()), "node", "nodes").c_str(),
                counted(t.moved_bytes, "byte", "bytes").c_str());
}

// Passes until nothing is pending (or NOWAIT, a key, a stop request, the
// deadline); what the last one left, with the run's files counted into
// tally.
PassLeft run_passes(RunContext& run, Desqview& dv, bool dv_present, FileTally& tally) {
    const Settings& config = run.settings;
    Waiting waiting;
    FileTally pass;
    PassLeft left = run_pass(run, pass);
    add_pass(tally, pass);
    while (left.left == Outcome::pending && config.wait_mode != WaitMode::nowait &&
           keep_waiting(config, run.log, dv, dv_present, waiting)) {
        pass = FileTally();
        left = run_pass(run, pass);
        add_pass(tally, pass);
    }
    if (left.left == Outcome::pending && config.wait_mode == WaitMode::nowait) {
        // A stop request ends a NOWAIT run as a key ends a waiting one.
        log_message(run.log, LOG_ERROR, dos_stop_requested() ? "Program interrupted.  Mail is still pending."
                                                             : "Mail is still pending.  NOWAIT was specified.");
    }
    return left;
}

// Run as root, the files the run made took their folders' owners: said once,
// so that a sysop who ran it by hand sees why they are not root's.
void log_owners_given(RunLog& log) {
    std::string owners;
    for (const std::string& owner : dos_owners_given()) owners += (owners.empty() ? "" : ", ") + owner;
    if (!owners.empty()) log_message(log, LOG_RENAME, "Files made as root given to their folders' owners: %s", owners.c_str());
}

// The run's end: the task flag removed, DESQview left, the log closed.
void finish(std::optional<FlagFile>& task_flag, Desqview& dv, bool dv_present, RunLog& log) {
    task_flag.reset();
    if (dv_present) (void)dv_exit(dv);
    log.close_file();
}

}  // namespace

StartUp start_up(int argc, char** argv, Settings& settings, RunLog& log, std::optional<FlagFile>& task_flag) {
    print_banner();
    for (int i = 1; i < argc; ++i) apply_flag(settings, log, argv[i]);
    if (!read_configuration(settings, log)) return StartUp::no_configuration;
    if (!take_task_flag(settings, log, task_flag)) return StartUp::task_flag_held;

    log_message(log, LOG_RUN, "Start %s", VERSION_STRING);
    if (task_flag) {
        // The task flag holds the Start line as it went to the console; its
        // file stays open, holding the flag's lock, until the run ends.
        const std::string& line = log.last_line();
        (void)dos_write(task_flag->file(), line.data(), static_cast<int32_t>(line.size()));
    }
    if (settings.share_mode == -1) settings.share_mode = 64;
    return StartUp::ready;
}

int run_program(int argc, char** argv, const IntPort& port, int failure_exit) {
    Settings settings;
    RunLog log(settings);
    std::optional<FlagFile> task_flag;
    Desqview dv;
    dv.port = port;
    bool dv_present = false;
    dos_catch_stop();

    std::optional<PassLeft> last_pass;
    if (start_up(argc, argv, settings, log, task_flag) == StartUp::ready) {
        const Settings& config = settings;
        RunContext run(config, log);
        if (!config.copy_table.empty()) {
            release_stale(run);
            sweep_stale_bundles(run);
        }
        dv_present = dv_init(dv) != 0;
        if (config.copy_table.empty()) {
            log_message(log, LOG_ERROR, "No COPY statement accepted.  Nothing to do.");
        } else {
            FileTally tally;
            last_pass = run_passes(run, dv, dv_present, tally);
            log_owners_given(log);
            log_summary(log, tally);
            log_message(log, LOG_RUN, "End %s", VERSION_STRING);
        }
    }
    finish(task_flag, dv, dv_present, log);
    return exit_code(last_pass, failure_exit);
}
