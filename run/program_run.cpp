// The program run: the start-up, the passes over the copy table, the waiting
// for busy nodes and the end with its exit code.
#include "run/program_run.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "bundles/stale_sweep.h"
#include "multitask/desqview.h"
#include "outbound/busy_flags.h"
#include "outbound/outbound_scan.h"
#include "run/dos.h"
#include "run/flags.h"
#include "run/log.h"
#include "run/settings.h"
#include "run/statements.h"

#ifdef TARNWICK_TEST_BUILD
#include "run/dos_fault.h"
#endif

namespace {

// "Thu Dec 24 01:06:11 2026": weekday, month, day, time, year.
constexpr const char BUILD_STAMP[] = TARNWICK_BUILD_STAMP;
static_assert(sizeof BUILD_STAMP == 25, "the build stamp has 24 characters");

constexpr int CONFIG_LINE_SIZE = 1024;
constexpr int PAUSE_MS = 1000;

void print_banner() {
    // Month and day are characters 5 to 10 of the stamp, the year 21 to 24.
    std::printf("\n%s - FidoNet outbound mover - %.6s, %.4s\n", VERSION_STRING, BUILD_STAMP + 4,
                BUILD_STAMP + 20);
    std::fflush(stdout);
}

// Reads the configuration file line by line; a line longer than the buffer
// arrives in pieces, each a statement of its own. False when it cannot be
// opened (logged).
bool read_configuration() {
    // Compatibility mode whatever share_mode says: a text stream has no other.
    std::FILE* f = dos_fopen_text(settings.config_path, "r");
    if (f == nullptr) {
        log_message(LOG_ERROR, "Unable to open configuration file: %s", settings.config_path);
        return false;
    }
    char* line = work_buffer;
    while (std::fgets(line, CONFIG_LINE_SIZE, f) != nullptr) {
        // A file written on DOS ends its lines with CR LF, which a DOS text
        // stream reads as LF alone.
        std::size_t n = std::strlen(line);
        if (n >= 2 && line[n - 2] == '\r' && line[n - 1] == '\n') {
            line[n - 2] = '\n';
            line[n - 1] = '\0';
        }
        apply_statement(line);
    }
    std::fclose(f);
    return true;
}

// Takes the task flag when a task number and a flag directory are set; false
// when it was not taken. *taken tells whether the new flag is open in
// flag_handle.
bool take_task_flag(bool* taken) {
    *taken = false;
    if (settings.task_number == 0) {
        settings.flag_dir[0] = '\0';
        return true;
    }
    std::snprintf(settings.task_ext, sizeof settings.task_ext, ".%02x",
                  static_cast<unsigned>(settings.task_number) & 0xFF);
    if (settings.flag_dir[0] == '\0') return true;
    char path[PATH_SIZE];
    int n = std::snprintf(path, sizeof path, "%sTASK%s", settings.flag_dir, settings.task_ext);
    if (n < 0 || n >= static_cast<int>(sizeof path) || create_flag(path) != 0) {
        settings.flag_dir[0] = '\0';
        return false;
    }
    std::memcpy(settings.flag_dir, path, static_cast<std::size_t>(n) + 1);
    *taken = true;
    return true;
}

// Removes the task flag, leaves DESQview and closes every stream.
void finish() {
    if (settings.flag_dir[0] != '\0') dos_delete(settings.flag_dir);
    if (settings.dv_present != 0) dv_exit();
    if (settings.log_file != nullptr) {
        std::fclose(settings.log_file);
        settings.log_file = nullptr;
    }
    std::fflush(stdout);
    std::fflush(stderr);
}

int16_t run_pass() {
    int16_t pending = 0;
    for (int i = 0; i < settings.copy_count; ++i) {
        const CopyEntry& entry = settings.copy_table[i];
        pending = static_cast<int16_t>(pending | scan_outbound(FLOW_PATTERN, KIND_FLOW, entry));
        pending = static_cast<int16_t>(pending | scan_outbound(PACKET_PATTERN, KIND_PACKET, entry));
        pending = static_cast<int16_t>(pending | scan_outbound(REQUEST_PATTERN, KIND_REQUEST, entry));
    }
    return pending;
}

// One waiting step after a pass that left mail behind; false when the run is
// to end (a key, or the deadline).
bool keep_waiting() {
    if (settings.first_wait == 1) {
        log_message(LOG_RUN, "Waiting for busy nodes.  Any key aborts.");
        settings.first_wait = 0;
        // Keys typed before the waiting began do not abort it.
        // A key that reports waiting but cannot be read (a hung-up terminal)
        // ends the draining instead of spinning.
        while (dos_key_waiting() && dos_read_key() >= 0) {
        }
        if (settings.wait_seconds > 0) {
            // The deadline stays a clock value: a limit beyond the clock's
            // range waits as long as the clock goes.
            int64_t deadline = static_cast<int64_t>(settings.wait_seconds) + settings.now_time;
            settings.wait_seconds = static_cast<int32_t>(deadline > INT32_MAX ? INT32_MAX : deadline);
        }
    } else if (dos_key_waiting()) {
        dos_read_key();
        log_message(LOG_ERROR, "Program interrupted.  Mail is still pending.");
        return false;
    } else if (settings.wait_seconds > 0) {
        settings.now_time = dos_time();
        if (settings.wait_seconds <= settings.now_time) {
            log_message(LOG_ERROR, "Wait time expired.  Mail is still pending.");
            return false;
        }
    }
    if (settings.dv_present != 0) {
        dv_pause();
    } else {
        // Without DESQview the pause keeps a waiting run off the processor;
        // a key ends it at once.
        dos_pause_for_key(PAUSE_MS);
    }
    return true;
}

}  // namespace

int start_up(int argc, char** argv) {
    print_banner();
    for (int i = 1; i < argc; ++i) apply_flag(argv[i]);
    if (!read_configuration()) return -1;

    bool flag_open = false;
    if (!take_task_flag(&flag_open)) return 1;

    log_message(LOG_RUN, "Start %s", VERSION_STRING);
    if (flag_open) {
        // The task flag holds the Start line as it went to the console.
        const char* line = last_log_line();
        dos_write(flag_handle, line, static_cast<int32_t>(std::strlen(line)));
        dos_close(flag_handle);
        flag_handle = -1;
    }

    if (settings.share_mode == -1) settings.share_mode = 64;
    if (settings.copy_count > 0) sweep_stale_bundles();
    if (dv_init() != 0) settings.dv_present = -1;
    return settings.copy_count == 0 ? 2 : 0;
}

int run_program(int argc, char** argv) {
#ifdef TARNWICK_TEST_BUILD
    fault_from_environment();
#endif
    if (start_up(argc, argv) != 0) {
        finish();
        free_busy_list();
        return 255;
    }

    int16_t pending = 0;
    while (true) {
        pending = run_pass();
        if (pending == 0 || settings.wait_mode == 0) break;
        if (!keep_waiting()) break;
    }

    if (pending != 0 && settings.wait_mode == 0) {
        log_message(LOG_ERROR, "Mail is still pending.  NOWAIT was specified.");
    }
    log_message(LOG_RUN, "End %s", VERSION_STRING);
    finish();
    free_busy_list();
    return pending & 0xFF;
}
