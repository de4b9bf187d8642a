// The fault plans of the seam: the armed plans and their countdowns, the call
// counters, the test settings (version, clock, keys, syncs, unnamed files),
// and the parser of TARNWICK_FAULTS, read once when the program starts.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <utility>
#include <vector>

#include "platform/fault/seam.h"

namespace fault_seam {
namespace {

// Each plan keeps its own count, so plans on the same op advance independently. seen rises only
// for calls that match both op and pattern, and nth is measured against it.
struct ArmedPlan {
    FaultPlan plan;
    long seen = 0;
};

// The seam's state: one record, as SQLite keeps its armed fault.
struct Seam {
    std::vector<ArmedPlan> plans;
    // Indexed by the FaultOp value. One call can count in several slots: a creating open adds to
    // Open, Create and Any.
    long calls[FAULT_OPS] = {};
    Settings settings;
};

// Must stay above g_from_environment: globals of one file are built in order, so the plans and the
// key queue exist before the parser fills them.
Seam g_seam;

bool contains_ignoring_case(const std::string& hay, const std::string& needle) {
    // The casts matter because tolower is undefined for a negative char. An empty needle in an
    // empty hay gives false, so check tests for an empty pattern itself.
    auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
    return it != hay.end();
}

// Whether the ops of the file system's calls (Open to Link) include op: Any
// counts and matches those alone.
bool is_file_op(FaultOp op) {
    // Relies on the declaration order of FaultOp: an op placed after Link is not counted under
    // Any.
    return static_cast<int>(op) <= static_cast<int>(FaultOp::Link);
}

bool plan_matches(const FaultPlan& p, FaultOp op, bool creating) {
    if (p.op == op || (creating && p.op == FaultOp::Create)) return true;
    return p.op == FaultOp::Any && is_file_op(op);
}

}  // namespace

Settings& settings() {
    return g_seam.settings;
}

// Counts first, then walks the plans in arming order without stopping at a hit, so every matching
// plan's count advances and a later plan's error replaces an earlier one's.
Fault check(FaultOp op, const std::string& path, const std::string& host, bool creating) {
    Fault f;
    g_seam.calls[static_cast<int>(op)]++;
    if (creating) g_seam.calls[static_cast<int>(FaultOp::Create)]++;
    if (is_file_op(op)) g_seam.calls[static_cast<int>(FaultOp::Any)]++;
    for (ArmedPlan& a : g_seam.plans) {
        const FaultPlan& p = a.plan;
        if (!plan_matches(p, op, creating)) continue;
        // A match in either form of the path is enough. Calls that name no file pass two empty
        // strings, so a plan with a pattern never hits them.
        if (!p.pattern.empty() && !contains_ignoring_case(path, p.pattern) &&
            !contains_ignoring_case(host, p.pattern)) {
            continue;
        }
        a.seen++;
        // With nth 3 the third matching call hits; a persistent plan also hits the fourth and all
        // later ones.
        bool hit = a.seen == p.nth || (p.persistent && a.seen > p.nth);
        if (!hit) continue;
        // power_cut ends the process itself, so the next line serves the plain crash.
        if (p.crash && p.power_cut) power_cut(p.keep);
        if (p.crash) kill(getpid(), SIGKILL);
        // SIGTERM can be handled: if the process lives on, this plan leaves the call unharmed.
        if (p.terminate) {
            kill(getpid(), SIGTERM);
            continue;
        }
        if (p.short_bytes >= 0) {
            // With nth 2, short 100 and persist, the second matching write stores at most 100
            // bytes and later ones none.
            f.short_bytes = a.seen == p.nth ? p.short_bytes : 0;
        } else {
            f.fail = true;
            f.error = dos_error_from_number(p.error);
        }
    }
    return f;
}

}  // namespace fault_seam

using fault_seam::g_seam;

namespace {

// Empty pieces are kept: "a::b" gives "a", "" and "b", and an empty string gives one empty piece,
// so callers may read element 0 unchecked.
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

// Names must match exactly, case included; on an unknown name op is left untouched.
bool parse_op(const std::string& name, FaultOp* op) {
    static const std::pair<const char*, FaultOp> names[] = {
        {"open", FaultOp::Open},       {"create", FaultOp::Create},   {"read", FaultOp::Read},
        {"write", FaultOp::Write},     {"seek", FaultOp::Seek},       {"truncate", FaultOp::Truncate},
        {"sync", FaultOp::Sync},       {"rename", FaultOp::Rename},   {"delete", FaultOp::Delete},
        {"status", FaultOp::Status},   {"search", FaultOp::Search},   {"length", FaultOp::Length},
        {"close", FaultOp::Close},     {"stream", FaultOp::Stream},   {"lock", FaultOp::Lock},
        {"link", FaultOp::Link},       {"path", FaultOp::Path},       {"names", FaultOp::Names},
        {"console", FaultOp::Console}, {"clock", FaultOp::Clock},     {"keys", FaultOp::Keys},
        {"signals", FaultOp::Signals}, {"version", FaultOp::Version}, {"system", FaultOp::System},
        {"any", FaultOp::Any},
    };
    for (const auto& [n, o] : names) {
        if (name == n) {
            *op = o;
            return true;
        }
    }
    return false;
}

// The settings items: true when item was one.
bool parse_setting(const std::string& item) {
    if (item == "nosync") {
        fault_set_nosync(true);
    } else if (item == "nounnamed") {
        fault_set_no_unnamed(true);
    } else if (item.rfind("fstype=", 0) == 0) {
        // Base 0 accepts decimal, 0x hex and leading-zero octal. A value of 0 leaves the host's
        // answer in use.
        fault_set_file_system_type(static_cast<uint32_t>(std::strtoul(item.c_str() + 7, nullptr, 0)));
    } else if (item.rfind("version=", 0) == 0) {
        fault_set_version(std::atoi(item.c_str() + 8));
    } else if (item.rfind("clock=", 0) == 0) {
        fault_set_clock(static_cast<int32_t>(std::atol(item.c_str() + 6)));
    } else if (item.rfind("keys=", 0) == 0) {
        fault_feed_keys(item.substr(5));
    } else {
        return false;
    }
    return true;
}

// "crash:nth[:op[:pattern]]", "term:..." and "powercut:...[:keep=K]".
void parse_ending(const std::vector<std::string>& f) {
    FaultPlan plan;
    // A power cut sets crash as well, since check and fault_arm look for both flags.
    plan.crash = f[0] != "term";
    plan.terminate = f[0] == "term";
    plan.power_cut = f[0] == "powercut";
    plan.nth = f.size() > 1 ? std::atoi(f[1].c_str()) : 1;
    auto is_keep = [&f](std::size_t k) { return f[k].rfind("keep=", 0) == 0; };
    std::size_t k = 2;
    // "powercut:2:write:db:keep=1" reads op write, pattern db, keep 1; "powercut:2:keep=1" skips
    // op and pattern. An unknown op drops the whole item.
    if (k < f.size() && !is_keep(k)) {
        if (!parse_op(f[k], &plan.op)) return;
        ++k;
    }
    if (k < f.size() && !is_keep(k)) plan.pattern = f[k++];
    if (k < f.size() && is_keep(k)) plan.keep = std::atoi(f[k].c_str() + 5);
    fault_arm(plan);
}

// "op:nth:error[:persist][:pattern]" and "write:nth:short=K[:persist][:pattern]".
void parse_failure(const std::vector<std::string>& f) {
    FaultPlan plan;
    if (!parse_op(f[0], &plan.op) || f.size() < 3) return;
    plan.nth = std::atoi(f[1].c_str());
    if (f[2].rfind("short=", 0) == 0) {
        plan.short_bytes = std::atoi(f[2].c_str() + 6);
    } else {
        plan.error = std::atoi(f[2].c_str());
    }
    std::size_t k = 3;
    // persist counts only right after the error: "write:2:5:persist:log" fails the second and
    // later writes whose path contains log with error 5.
    if (k < f.size() && f[k] == "persist") {
        plan.persistent = true;
        ++k;
    }
    if (k < f.size()) plan.pattern = f[k];
    fault_arm(plan);
}

void parse_plan(const std::string& item) {
    // Settings are tried before the split at colons, so fed keys may contain a colon, but not a
    // semicolon, which separates items.
    if (item.empty() || parse_setting(item)) return;
    std::vector<std::string> f = split(item, ':');
    if (f[0] == "crash" || f[0] == "term" || f[0] == "powercut") {
        parse_ending(f);
    } else {
        parse_failure(f);
    }
}

// The program arms what its environment asks for before main runs.
const bool g_from_environment = (fault_from_environment(), true);

}  // namespace

void fault_arm(const FaultPlan& plan) {
    g_seam.plans.push_back(fault_seam::ArmedPlan{plan, 0});
    // The undo log records only from here on, so changes made before arming survive the cut.
    if (plan.crash && plan.power_cut) g_seam.settings.power_armed = true;
}

// Version, clock, queued keys and nosync stay as they were set.
void fault_clear() {
    g_seam.plans.clear();
    g_seam.settings.no_unnamed = false;
    g_seam.settings.console_terminal = -1;
    g_seam.settings.file_system_type = 0;
    g_seam.settings.power_armed = false;
    fault_seam::clear_undo_log();
    for (long& c : g_seam.calls) c = 0;
}

long fault_calls(FaultOp op) {
    return g_seam.calls[static_cast<int>(op)];
}

void fault_set_version(int major) {
    g_seam.settings.version = major;
}

// The clock then stands still except for fault_advance_clock and dos_pause_for_key, which adds its
// wait rounded up to whole seconds: 1500 ms adds 2.
void fault_set_clock(int32_t t) {
    g_seam.settings.clock_on = true;
    g_seam.settings.clock = t;
}

void fault_advance_clock(int32_t seconds) {
    g_seam.settings.clock += seconds;
}

void fault_clock_off() {
    g_seam.settings.clock_on = false;
}

void fault_feed_keys(const std::string& keys) {
    for (char c : keys) g_seam.settings.keys.push_back(c);
}

// While on, syncs report success without reaching the host or trimming the undo log, so a power
// cut still reverses those changes.
void fault_set_nosync(bool off) {
    g_seam.settings.nosync = off;
}

void fault_set_no_unnamed(bool off) {
    g_seam.settings.no_unnamed = off;
}

// Negative asks the real console, 1 answers yes, other values no.
void fault_set_console_terminal(int answer) {
    g_seam.settings.console_terminal = answer;
}

void fault_set_file_system_type(uint32_t type) {
    g_seam.settings.file_system_type = type;
}

// Plans are appended, so a second call arms the same ones again unless fault_clear runs between.
void fault_from_environment() {
    (void)g_from_environment;
    const char* plans = std::getenv("TARNWICK_FAULTS");
    if (plans == nullptr) return;
    for (const std::string& item : split(plans, ';')) parse_plan(item);
}
