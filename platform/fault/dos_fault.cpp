// The front of the platform layer in a test build: each call passes the
// armed plans first, then goes to the Linux body. One small record holds the
// seam's state.
#include "platform/fault/dos_fault.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <deque>
#include <vector>

#include "platform/dos.h"
#include "platform/dos_host.h"

namespace {

struct ArmedPlan {
    FaultPlan plan;
    long seen = 0;
};

struct Seam {
    std::vector<ArmedPlan> plans;
    long calls[FAULT_OPS] = {};
    int version = 0;
    bool clock_on = false;
    int32_t clock = 0;
    std::deque<char> keys;
    bool nosync = false;
    bool no_unnamed = false;
};

Seam g_seam;

// What the seam decided for one call.
struct Fault {
    bool fail = false;
    DosError error = DosError::none;
    int short_bytes = -1;
};

bool contains_ignoring_case(const std::string& hay, const std::string& needle) {
    auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
    return it != hay.end();
}

// Counts one call of op (an open that may create counts as Create too) and
// applies the plans it matches.
Fault seam_check(FaultOp op, const std::string& path, const std::string& host, bool creating = false) {
    Fault f;
    g_seam.calls[static_cast<int>(op)]++;
    if (creating) g_seam.calls[static_cast<int>(FaultOp::Create)]++;
    g_seam.calls[static_cast<int>(FaultOp::Any)]++;
    for (ArmedPlan& a : g_seam.plans) {
        const FaultPlan& p = a.plan;
        bool op_matches = p.op == op || p.op == FaultOp::Any || (creating && p.op == FaultOp::Create);
        if (!op_matches) continue;
        if (!p.pattern.empty() && !contains_ignoring_case(path, p.pattern) &&
            !contains_ignoring_case(host, p.pattern)) {
            continue;
        }
        a.seen++;
        bool hit = a.seen == p.nth || (p.persistent && a.seen > p.nth);
        if (!hit) continue;
        if (p.crash) kill(getpid(), SIGKILL);
        if (p.terminate) {
            kill(getpid(), SIGTERM);
            continue;
        }
        if (p.short_bytes >= 0) {
            f.short_bytes = a.seen == p.nth ? p.short_bytes : 0;
        } else {
            f.fail = true;
            f.error = dos_error_from_number(p.error);
        }
    }
    return f;
}

Fault check_path(FaultOp op, const std::string& path, bool creating = false) {
    return seam_check(op, path, dos_host::mapped(path), creating);
}

Fault check_handle(FaultOp op, int handle) {
    std::string host = dos_host::handle_path(handle);
    return seam_check(op, host, host);
}

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (true) {
        std::size_t j = s.find(sep, i);
        out.push_back(s.substr(i, j == std::string::npos ? std::string::npos : j - i));
        if (j == std::string::npos) break;
        i = j + 1;
    }
    return out;
}

bool parse_op(const std::string& name, FaultOp* op) {
    static const std::pair<const char*, FaultOp> names[] = {
        {"open", FaultOp::Open},     {"create", FaultOp::Create}, {"read", FaultOp::Read},
        {"write", FaultOp::Write},   {"seek", FaultOp::Seek},     {"truncate", FaultOp::Truncate},
        {"sync", FaultOp::Sync},     {"rename", FaultOp::Rename}, {"delete", FaultOp::Delete},
        {"status", FaultOp::Status}, {"search", FaultOp::Search}, {"length", FaultOp::Length},
        {"close", FaultOp::Close},   {"stream", FaultOp::Stream}, {"lock", FaultOp::Lock},
        {"link", FaultOp::Link},     {"any", FaultOp::Any},
    };
    for (const auto& [n, o] : names) {
        if (name == n) {
            *op = o;
            return true;
        }
    }
    return false;
}

void parse_plan(const std::string& item) {
    if (item.empty()) return;
    if (item == "nosync") {
        fault_set_nosync(true);
        return;
    }
    if (item == "nounnamed") {
        fault_set_no_unnamed(true);
        return;
    }
    if (item.rfind("version=", 0) == 0) {
        fault_set_version(std::atoi(item.c_str() + 8));
        return;
    }
    if (item.rfind("clock=", 0) == 0) {
        fault_set_clock(static_cast<int32_t>(std::atol(item.c_str() + 6)));
        return;
    }
    if (item.rfind("keys=", 0) == 0) {
        fault_feed_keys(item.substr(5));
        return;
    }
    std::vector<std::string> f = split(item, ':');
    FaultPlan plan;
    if (f[0] == "crash" || f[0] == "term") {
        plan.crash = f[0] == "crash";
        plan.terminate = f[0] == "term";
        plan.nth = f.size() > 1 ? std::atoi(f[1].c_str()) : 1;
        if (f.size() > 2 && !parse_op(f[2], &plan.op)) return;
        if (f.size() > 3) plan.pattern = f[3];
        fault_arm(plan);
        return;
    }
    if (!parse_op(f[0], &plan.op) || f.size() < 3) return;
    plan.nth = std::atoi(f[1].c_str());
    if (f[2].rfind("short=", 0) == 0) {
        plan.short_bytes = std::atoi(f[2].c_str() + 6);
    } else {
        plan.error = std::atoi(f[2].c_str());
    }
    std::size_t k = 3;
    if (k < f.size() && f[k] == "persist") {
        plan.persistent = true;
        ++k;
    }
    if (k < f.size()) plan.pattern = f[k];
    fault_arm(plan);
}

// The program arms what its environment asks for before main runs.
const bool g_from_environment = (fault_from_environment(), true);

}  // namespace

// ---- the seam's controls ------------------------------------------------

void fault_arm(const FaultPlan& plan) {
    g_seam.plans.push_back(ArmedPlan{plan, 0});
}

void fault_clear() {
    g_seam.plans.clear();
    g_seam.no_unnamed = false;
    for (long& c : g_seam.calls) c = 0;
}

long fault_calls(FaultOp op) {
    return g_seam.calls[static_cast<int>(op)];
}

void fault_set_version(int major) {
    g_seam.version = major;
}

void fault_set_clock(int32_t t) {
    g_seam.clock_on = true;
    g_seam.clock = t;
}

void fault_advance_clock(int32_t seconds) {
    g_seam.clock += seconds;
}

void fault_clock_off() {
    g_seam.clock_on = false;
}

void fault_feed_keys(const std::string& keys) {
    for (char c : keys) g_seam.keys.push_back(c);
}

void fault_set_nosync(bool off) {
    g_seam.nosync = off;
}

void fault_set_no_unnamed(bool off) {
    g_seam.no_unnamed = off;
}

void fault_from_environment() {
    (void)g_from_environment;
    const char* plans = std::getenv("TARNWICK_FAULTS");
    if (plans == nullptr) return;
    for (const std::string& item : split(plans, ';')) parse_plan(item);
}

// ---- the platform calls -------------------------------------------------

int dos_version() {
    return g_seam.version != 0 ? g_seam.version : 3;
}

DosResult<DosFile> dos_open(const std::string& path, unsigned flags, int share) {
    Fault f = check_path(FaultOp::Open, path, (flags & DOS_O_CREAT) != 0);
    if (f.fail) return f.error;
    DosResult<int> r = dos_host::open(path, flags, share);
    if (!r.ok()) return r.error;
    return DosFile(r.value);
}

DosError dos_close(int handle) {
    Fault f = check_handle(FaultOp::Close, handle);
    // A faked close still closes.
    DosError err = dos_host::close(handle);
    return f.fail ? f.error : err;
}

DosResult<int32_t> dos_read(const DosFile& file, void* buf, int32_t n) {
    Fault f = check_handle(FaultOp::Read, file.handle());
    if (f.fail) return f.error;
    return dos_host::read(file.handle(), buf, n);
}

DosResult<int32_t> dos_write(const DosFile& file, const void* buf, int32_t n) {
    if (n < 0) return DosError::invalid;
    Fault f = check_handle(FaultOp::Write, file.handle());
    if (f.fail) return f.error;
    if (f.short_bytes >= 0 && f.short_bytes < n) n = f.short_bytes;
    return dos_host::write(file.handle(), buf, n);
}

DosResult<int32_t> dos_seek(const DosFile& file, int32_t pos, int whence) {
    Fault f = check_handle(FaultOp::Seek, file.handle());
    if (f.fail) return f.error;
    return dos_host::seek(file.handle(), pos, whence);
}

DosResult<int32_t> dos_length(const DosFile& file) {
    Fault f = check_handle(FaultOp::Length, file.handle());
    if (f.fail) return f.error;
    return dos_host::length(file.handle());
}

DosError dos_truncate(const DosFile& file, int32_t len) {
    Fault f = check_handle(FaultOp::Truncate, file.handle());
    if (f.fail) return f.error;
    return dos_host::truncate(file.handle(), len);
}

DosError dos_sync(const DosFile& file) {
    Fault f = check_handle(FaultOp::Sync, file.handle());
    if (f.fail) return f.error;
    if (g_seam.nosync) return DosError::none;
    return dos_host::sync(file.handle());
}

DosError dos_sync_folder(const std::string& path) {
    Fault f = check_path(FaultOp::Sync, path);
    if (f.fail) return f.error;
    if (g_seam.nosync) return DosError::none;
    return dos_host::sync_folder(path);
}

DosError dos_delete(const std::string& path) {
    Fault f = check_path(FaultOp::Delete, path);
    if (f.fail) return f.error;
    return dos_host::remove(path);
}

DosError dos_rename(const std::string& from, const std::string& to) {
    Fault f = check_path(FaultOp::Rename, to);
    if (f.fail) return f.error;
    return dos_host::rename(from, to);
}

DosResult<DosStat> dos_stat(const std::string& path) {
    Fault f = check_path(FaultOp::Status, path);
    if (f.fail) return f.error;
    return dos_host::stat(path);
}

DosResult<DosStat> dos_file_stat(const DosFile& file) {
    Fault f = check_handle(FaultOp::Status, file.handle());
    if (f.fail) return f.error;
    return dos_host::file_stat(file.handle());
}

DosResult<DosFile> dos_open_unnamed(const std::string& path) {
    Fault f = check_path(FaultOp::Open, path, true);
    if (f.fail) return f.error;
    if (g_seam.no_unnamed) return DosError::invalid;
    DosResult<int> r = dos_host::open_unnamed(path);
    if (!r.ok()) return r.error;
    return DosFile(r.value);
}

DosError dos_link(const DosFile& file, const std::string& path) {
    Fault f = check_path(FaultOp::Link, path);
    if (f.fail) return f.error;
    return dos_host::link(file.handle(), path);
}

DosError dos_lock(const DosFile& file) {
    Fault f = check_handle(FaultOp::Lock, file.handle());
    if (f.fail) return f.error;
    return dos_host::lock(file.handle());
}

DosResult<bool> dos_lock_held(const DosFile& file) {
    Fault f = check_handle(FaultOp::Lock, file.handle());
    if (f.fail) return f.error;
    return dos_host::lock_held(file.handle());
}

DosResult<std::vector<DosFound>> dos_search(const std::string& pattern) {
    Fault f = check_path(FaultOp::Search, pattern);
    if (f.fail) return f.error;
    return dos_host::search(pattern);
}

DosResult<std::string> dos_host_path(const std::string& path) {
    return dos_host::host_path(path);
}

DosResult<DosText> dos_open_text(const std::string& path, DosTextMode mode) {
    Fault f = check_path(FaultOp::Stream, path);
    if (f.fail) return f.error;
    DosResult<void*> r = dos_host::open_text(path, mode);
    if (!r.ok()) return r.error;
    return DosText(r.value);
}

bool dos_read_line(DosText& text, std::string& line, std::size_t max) {
    Fault f = seam_check(FaultOp::Stream, "", "");
    if (f.fail) {
        line.clear();
        return false;
    }
    return dos_host::read_line(text.stream(), line, max);
}

DosError dos_write_text(DosText& text, std::string_view bytes) {
    Fault f = seam_check(FaultOp::Stream, "", "");
    if (f.fail) return f.error;
    return dos_host::write_text(text.stream(), bytes);
}

void dos_close_text(void* stream) {
    dos_host::close_text(stream);
}

void dos_console_out(std::string_view bytes) {
    dos_host::console_out(bytes);
}

int dos_console_err(std::string_view bytes) {
    return dos_host::console_err(bytes);
}

int32_t dos_time() {
    if (g_seam.clock_on) return g_seam.clock;
    return dos_host::time();
}

DosDate dos_local_time(int32_t t) {
    return dos_host::local_time(t);
}

bool dos_key_waiting() {
    if (!g_seam.keys.empty()) return true;
    return dos_host::key_waiting();
}

int dos_read_key() {
    if (!g_seam.keys.empty()) {
        char c = g_seam.keys.front();
        g_seam.keys.pop_front();
        return static_cast<unsigned char>(c);
    }
    return dos_host::read_key();
}

bool dos_pause_for_key(int ms) {
    if (g_seam.clock_on) {
        g_seam.clock += (ms + 999) / 1000;
        return dos_key_waiting();
    }
    if (!g_seam.keys.empty()) return true;
    return dos_host::pause_for_key(ms);
}

void dos_catch_stop() {
    dos_host::catch_stop();
}

bool dos_stop_requested() {
    return dos_host::stop_requested();
}
