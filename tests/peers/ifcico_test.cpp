// Busy flags between Tarnwick and ifcico, the second mailer of a BinkleyTerm
// outbound. ifcico takes a node's flag for stale unless the number at its
// start is a living pid: then it deletes it and calls the node. A run that
// holds a node must keep it from ifcico whatever its task number, and the
// flags a killed run left must not keep the node from the next run.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "support/binkd_nodes.h"
#include "support/ftn_files.h"
#include "support/ifcico_node.h"
#include "support/mail_check.h"
#include "support/test_support.h"

namespace {

using namespace peers;

constexpr int NODE = 2;  // 2:5020/2, "139c0002" in both outbounds

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::vector<std::string> busy_flags_in(const std::string& dir) {
    std::vector<std::string> flags;
    for (const std::string& name : list_dir(dir)) {
        if (ends_with(lower(name), ".bsy")) flags.push_back(name);
    }
    return flags;
}

// A process state letter from /proc ('t' or 'T' when stopped); 0 when gone.
char process_state(int pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    std::size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// A run of the built program under strace, stopped (SIGSTOP) right after its
// first rename: the claim of the node's first source file, which it makes
// holding both of the node's busy flags. It goes on when resumed.
class StoppedRun {
public:
    bool start(const std::string& cfg, const std::string& dir) {
        trace_ = dir + "/strace.out";
        out_ = dir + "/run.out";
        // A sanitizer build's leak check traces the process at its end,
        // which a traced process cannot allow.
        const char* asan = std::getenv("ASAN_OPTIONS");
        std::string options = std::string(asan != nullptr ? asan : "") + (asan != nullptr ? ":" : "") + "detect_leaks=0";
        return proc_.start({"strace", "-f", "-qq", "-o", trace_, "-e", "trace=renameat2", "-e",
                            "inject=renameat2:signal=SIGSTOP:when=1", TARNWICK_BIN, cfg},
                           dir, out_, {{"ASAN_OPTIONS", options}});
    }
    // Waits until the program stopped at its claim; false when it did not
    // within timeout_ms (it may have ended, or never claimed anything).
    bool wait_stopped(int timeout_ms) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < until) {
            std::istringstream in(read_file(trace_));
            std::string line;
            while (std::getline(in, line)) {
                if (line.find("--- stopped by SIGSTOP ---") == std::string::npos) continue;
                pid_ = std::atoi(line.c_str());
                char state = process_state(pid_);
                if (state == 't' || state == 'T') return true;
            }
            if (!proc_.running()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // Lets the program go on and waits for its end: its exit code.
    int resume_and_wait(int timeout_ms) {
        if (pid_ > 0) ::kill(pid_, SIGCONT);
        return proc_.wait(timeout_ms);
    }
    std::string output() const { return read_file(out_) + read_file(trace_); }

private:
    Background proc_;
    std::string trace_, out_;
    int pid_ = -1;
};

// A tosser's outbound with netmail for 2:5020/2, ifcico's outbound as the
// destination, and the program's configuration (NOWAIT, the task statement).
struct Scene {
    TempDir t;
    IfcicoNode ifcico{t / "ifcico"};
    MailWriter mail{"ific", 0x00c10000};
    std::string src = t / "tosser";
    std::string dst = ifcico.outb();
    std::string packet = node_base(NODE) + ".out";

    explicit Scene(const std::string& task_statement) {
        make_dir(src);
        write_file(src + "/" + packet, mail.packet(3));
        write_file(t / "tw.cfg", "LOG " + t / "tw.log\n" + "NOWAIT\n" + task_statement + "COPY 2 " + src + " " + dst + "\n");
    }
    std::string cfg() const { return t / "tw.cfg"; }
    std::string log() const { return read_file(t / "tw.log"); }

    // Every message of the scene once in ifcico's outbound, nothing left in
    // the source, no busy flag in either outbound; and ifcico, which finds
    // the node free, calls it.
    void expect_moved_once_and_node_free() {
        EXPECT_TRUE(list_dir(src).empty());
        MailSeen seen;
        see_packet(dst + "/" + packet, seen);
        for (const std::string& p : seen.problems) ADD_FAILURE() << p;
        EXPECT_EQ(exactly_once(seen, mail.tokens), "");
        EXPECT_TRUE(busy_flags_in(dst).empty());
        EXPECT_TRUE(busy_flags_in(src).empty());
        IfcicoPoll after = ifcico.poll(NODE);
        EXPECT_TRUE(after.called) << after.log;
    }
};

struct TaskCase {
    const char* name;
    const char* statement;  // the configuration's line, "" for none
};

void PrintTo(const TaskCase& c, std::ostream* os) {
    *os << c.name;
}

std::string task_name(const ::testing::TestParamInfo<TaskCase>& p) {
    return p.param.name;
}

class IfcicoBesideARun : public ::testing::TestWithParam<TaskCase> {
protected:
    void SetUp() override {
        if (!have_ifcico()) GTEST_SKIP() << "ifcico not installed (tests/run-all.sh installs it)";
        if (!have_program("strace")) GTEST_SKIP() << "strace not installed (tests/run-all.sh installs it)";
    }
};

// While the run holds the node (stopped at its claim), ifcico polls it: the
// flag in ifcico's outbound stays as it is and the node is not called; the
// run then ends well with every message moved once.
TEST_P(IfcicoBesideARun, ALivingRunsFlagIsHonoured) {
    Scene s(GetParam().statement);
    ASSERT_TRUE(s.ifcico.ok()) << s.ifcico.error();
    StoppedRun run;
    ASSERT_TRUE(run.start(s.cfg(), s.t.path()));
    ASSERT_TRUE(run.wait_stopped(20000)) << "the run never stopped at its claim\n" << run.output();
    const std::string flag = s.ifcico.flag(NODE);
    ASSERT_TRUE(file_exists(flag)) << "no busy flag in ifcico's outbound during the run";
    const std::string held = read_file(flag);

    IfcicoPoll p = s.ifcico.poll(NODE);
    EXPECT_EQ(p.exit_code, 4) << p.log;
    EXPECT_TRUE(p.locked);
    EXPECT_FALSE(p.called) << "ifcico called the node in the middle of the run";
    EXPECT_TRUE(file_exists(flag)) << "ifcico deleted the living run's flag";
    EXPECT_EQ(read_file(flag), held);

    EXPECT_EQ(run.resume_and_wait(30000), 0) << run.output();
    EXPECT_EQ(s.log().find("taken over"), std::string::npos) << s.log();
    s.expect_moved_once_and_node_free();
}

// Every flag's first line is the run's pid, whatever the task number (none,
// 0, or one whose hex digits begin with a letter or name no living pid).
INSTANTIATE_TEST_SUITE_P(Honoured, IfcicoBesideARun,
                         ::testing::Values(TaskCase{"TaskUnset", ""}, TaskCase{"Task0", "TASK 0\n"},
                                           TaskCase{"Task1", "TASK 1\n"}, TaskCase{"Task200", "TASK 200\n"},
                                           TaskCase{"Task255", "TASK 255\n"}),
                         task_name);

class KilledRunsFlags : public ::testing::TestWithParam<TaskCase> {
protected:
    void SetUp() override {
        if (!have_ifcico()) GTEST_SKIP() << "ifcico not installed (tests/run-all.sh installs it)";
    }
};

// A run killed (SIGKILL) at its first claim keeps the node's flags in both
// outbounds; the next run of the same configuration takes them over, moves
// the mail once and leaves the node free for ifcico.
TEST_P(KilledRunsFlags, TheNextRunTakesThemOver) {
    Scene s(GetParam().statement);
    ASSERT_TRUE(s.ifcico.ok()) << s.ifcico.error();
    RunResult killed = run_tarnwick({s.cfg()}, s.t.path(), {{"TARNWICK_FAULTS", "crash:1:rename"}});
    ASSERT_EQ(killed.signal, SIGKILL) << killed.err;
    ASSERT_EQ(busy_flags_in(s.dst).size(), 1u);
    ASSERT_EQ(busy_flags_in(s.src).size(), 1u);

    RunResult next = run_tarnwick({s.cfg()}, s.t.path());
    EXPECT_EQ(next.exit_code, 0) << next.err << s.log();
    EXPECT_NE(s.log().find("taken over"), std::string::npos) << s.log();
    s.expect_moved_once_and_node_free();
}

// The program's flags are known by their text whatever the task number, none
// included.
INSTANTIATE_TEST_SUITE_P(AnyTask, KilledRunsFlags,
                         ::testing::Values(TaskCase{"TaskUnset", ""}, TaskCase{"Task0", "TASK 0\n"},
                                           TaskCase{"Task1", "TASK 1\n"}),
                         task_name);

// The pid of a process that has ended (a child already reaped).
int ended_pid() {
    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

// How ifcico judges a flag it finds, with hand-made flags: it reads the
// number at the start as scanf's "%d" does (blanks and line ends before it
// skipped, the text after it ignored, the second line too) and asks kill(pid,
// 0); a flag whose pid lives is honoured, any other is deleted and the node
// called. Text that holds no number at its start leaves ifcico's pid unset
// (a value of its stack), so such flags are not in the table: they are
// almost always deleted, but not by rule.
TEST(IfcicoFlagRules, TheNumberAtTheStartIsThePidItAsks) {
    if (!have_ifcico()) GTEST_SKIP() << "ifcico not installed (tests/run-all.sh installs it)";
    const int live = static_cast<int>(::getpid());
    const int dead = ended_pid();
    auto padded = [](int pid) {  // "%10d\n", as ifcico writes its own
        char buf[16];
        std::snprintf(buf, sizeof buf, "%10d\n", pid);
        return std::string(buf);
    };
    auto num = [](int pid) { return std::to_string(pid); };
    const std::string second = "tarnwick 01 host 5f3a9c1e\n";
    struct Case {
        const char* what;
        std::string flag;
        bool honoured;
    } cases[] = {
        {"ifcico's own form", padded(live), true},
        {"plain decimal", num(live) + "\n", true},
        {"no line end", num(live), true},
        {"a second line", num(live) + "\n" + second, true},
        {"a second line behind the padded form", padded(live) + second, true},
        {"blank lines and tabs in front", "\n \t" + num(live) + "\n", true},
        {"letters right behind the number", num(live) + "xyz\n", true},
        {"task 1's text: pid 1", std::string("01\n\0", 4), true},
        {"pid 0: the caller's own process group", "0\n", true},
        {"an ended pid, ifcico's form", padded(dead), false},
        {"an ended pid with a second line", num(dead) + "\n" + second, false},
        {"only the first line counts", num(dead) + "\n" + num(live) + "\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        IfcicoNode ifcico(t / "ifcico");
        ASSERT_TRUE(ifcico.ok()) << ifcico.error();
        const std::string flag = ifcico.flag(NODE);
        write_file(flag, c.flag);
        IfcicoPoll p = ifcico.poll(NODE);
        if (c.honoured) {
            EXPECT_EQ(p.exit_code, 4) << p.log;
            EXPECT_TRUE(p.locked);
            EXPECT_FALSE(p.called);
            EXPECT_EQ(read_file(flag), c.flag);
        } else {
            EXPECT_EQ(p.exit_code, 2) << p.log;
            EXPECT_TRUE(p.called);
            EXPECT_FALSE(file_exists(flag));
        }
    }
}

}  // namespace
