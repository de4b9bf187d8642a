// Refusals through the built program: COPY folders without room for the
// names made inside them, console lines whole where no screen reads them,
// and lasting refusals of the file system (a read-only folder) told apart
// from a node another program holds.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/ftn_files.h"
#include "support/log_line.h"
#include "support/outbound_fixture.h"
#include "support/test_support.h"

namespace {

bool has_line(const std::vector<std::string>& texts, const std::string& want) {
    for (const std::string& t : texts) {
        if (t == want) return true;
    }
    return false;
}

// A COPY folder leaves room for an 8.3 name of 12 characters behind its
// final backslash within the 143 a path may have: 130 characters as
// written. Each length from 130 to 143 in the source and in the
// destination: refused above 130 with the statement's message, nothing
// moved; accepted at 130 and the packet moved.
TEST(CopyFolderLength, RefusedAboveTheRoomForItsNamesAcceptedAtIt) {
    TempDir t;
    const std::string base = t.path() + "/";
    ASSERT_LT(base.size() + 2, 130u) << "the temporary folder's path is too long for this test";
    const std::string packet = packet_of({"hello"});
    for (std::size_t length = 130; length <= 143; ++length) {
        for (bool long_source : {true, false}) {
            SCOPED_TRACE(std::to_string(length) + (long_source ? " source" : " destination"));
            const std::string run = base + std::to_string(length) + (long_source ? "s" : "d");
            make_dir(run);
            std::string long_dir = run + "/";
            long_dir += std::string(length - long_dir.size(), 'x');
            ASSERT_EQ(long_dir.size(), length);
            make_dir(long_dir);
            const std::string src = long_source ? long_dir : run + "/src";
            const std::string dst = long_source ? run + "/dst" : long_dir;
            make_dir(src);
            make_dir(dst);
            write_file(src + "/00010002.out", packet);
            const std::string statement = "COPY 1 " + src + " " + dst;
            write_file(run + "/tarnwick.cfg", "LOG " + run + "/tw.log\nNOWAIT\n" + statement + "\n");
            RunResult r = run_tarnwick({run + "/tarnwick.cfg"}, run);
            std::vector<std::string> texts = log_texts(read_file(run + "/tw.log"));
            bool refused = has_line(texts, "Bad copy statement: " + statement);
            if (length <= 130) {
                EXPECT_FALSE(refused) << read_file(run + "/tw.log");
                EXPECT_EQ(r.exit_code, 0) << r.err;
                EXPECT_FALSE(file_exists(src + "/00010002.out"));
                EXPECT_EQ(read_file(dst + "/00010002.out"), packet);
            } else {
                EXPECT_TRUE(refused) << read_file(run + "/tw.log");
                EXPECT_TRUE(has_line(texts, "No COPY statement accepted.  Nothing to do.")) << read_file(run + "/tw.log");
                EXPECT_EQ(r.exit_code, 255) << r.err;
                EXPECT_EQ(read_file(src + "/00010002.out"), packet);
                EXPECT_EQ(list_dir(dst), std::vector<std::string>{}) << long_dir;
            }
        }
    }
}

// A run whose log has a line far wider than a screen: a bad statement of
// about 150 characters, and the lines around it.
struct WideLine {
    explicit WideLine(const TempDir& t) {
        for (const char* d : {"src", "dst"}) make_dir(t / d);
        bad = "Unknown statement: " + std::string(60, 'u') + " " + std::string(60, 'v');
        write_file(t / "tarnwick.cfg", "LOG " + t / "tw.log" + "\nNOWAIT\n" + bad.substr(19) + "\n" +
                                           "COPY 1 " + t / "src" + " " + t / "dst\n");
    }
    std::string bad;  // the whole text of the wide line
};

// Standard error to a pipe (a service's journal, a cron mail, a script):
// every line whole, as the log file has it.
TEST(ConsoleLines, WholeThroughAPipe) {
    TempDir t;
    WideLine wide(t);
    RunResult r = run_tarnwick({t / "tarnwick.cfg"}, t.path());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> shown = log_texts(r.err);
    EXPECT_TRUE(has_line(shown, wide.bad)) << r.err;
    EXPECT_EQ(shown, log_texts(read_file(t / "tw.log")));
}

// Standard error on a terminal (tmux, 200 columns wide): the wide line cut
// at the designed 79 columns, the short ones whole.
TEST(ConsoleLines, CutAtSeventyNineColumnsOnATerminal) {
    if (!have_program("tmux")) GTEST_SKIP() << "tmux is not installed";
    TempDir t;
    WideLine wide(t);
    write_file(t / "script.sh", "cd " + t.path() + "\n" + std::string(TARNWICK_BIN) + " " + t / "tarnwick.cfg" +
                                    "\necho $? > rc\ntouch done\nsleep 60\n");
    const std::string name = "tarnwick-" + std::to_string(getpid()) + "-cut";
    RunResult started = run_shell("tmux new-session -d -s " + name + " -x 200 -y 40 'bash " + t / "script.sh" + "'");
    ASSERT_EQ(started.exit_code, 0) << started.out << started.err;
    for (int i = 0; i < 300 && !file_exists(t / "done"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    RunResult pane = run_shell("tmux capture-pane -p -t " + name);
    (void)run_shell("tmux kill-session -t " + name + " 2>/dev/null");
    ASSERT_TRUE(file_exists(t / "done")) << pane.out;
    EXPECT_EQ(read_file(t / "rc"), "0\n");
    std::vector<std::string> lines;
    for (std::string l : raw_lines(pane.out)) {
        while (!l.empty() && (l.back() == ' ' || l.back() == '\r')) l.pop_back();
        if (parse_log_line(l)) lines.push_back(l);
    }
    ASSERT_FALSE(lines.empty()) << pane.out;
    bool cut_seen = false;
    for (const std::string& l : lines) {
        EXPECT_LE(l.size(), 79u) << l;
        std::string text;
        parse_log_line(l, &text);
        if (text == wide.bad.substr(0, 79 - 23)) cut_seen = true;
    }
    EXPECT_TRUE(cut_seen) << pane.out;
    // The log file has the line whole.
    EXPECT_TRUE(has_line(log_texts(read_file(t / "tw.log")), wide.bad));
}

// A folder that refuses new files for good: a read-only mount (tmpfs
// remounted read-only) or an immutable folder (chattr +i), as the source,
// the destination or the FLAGS folder. Each is one level-0 line naming the
// folder with the system's reason, no wait under WAIT 5, exit 255 (or
// --failure-exit's code where a pass failed), and nothing lost.
struct Refusal {
    const char* what;
    const char* folder;  // src, dst or flags
    bool read_only;      // a read-only mount; otherwise chattr +i
};

void PrintTo(const Refusal& r, std::ostream* os) {
    *os << r.what;
}

class RefusedFolder : public ::testing::TestWithParam<Refusal> {
protected:
    void TearDown() override {
        if (immutable_) (void)run_shell("chattr -i '" + refused_ + "'");
        if (mounted_) (void)run_shell("umount '" + refused_ + "'");
    }
    // Makes folder refuse new files; false (with the reason in why) where the
    // machine does not let the test do so.
    bool refuse(const std::string& folder, bool read_only, std::string& why) {
        refused_ = folder;
        if (read_only) {
            RunResult r = run_shell("mount -t tmpfs -o size=1m tmpfs '" + folder + "' 2>&1");
            if (r.exit_code != 0) return why = "the machine refused the mount: " + r.out, false;
            mounted_ = true;
            return true;
        }
        if (!have_program("chattr")) return why = "chattr is not installed", false;
        return true;
    }
    // Completes the refusal once the folder holds what it is to hold.
    bool seal(std::string& why) {
        RunResult r = mounted_ ? run_shell("mount -o remount,ro '" + refused_ + "' 2>&1")
                               : run_shell("chattr +i '" + refused_ + "' 2>&1");
        if (r.exit_code != 0) return why = "the machine refused to make the folder read-only: " + r.out, false;
        immutable_ = !mounted_;
        return true;
    }

    TempDir t_;
    std::string refused_;
    bool mounted_ = false;
    bool immutable_ = false;
};

TEST_P(RefusedFolder, IsOneLineWithTheFolderAndTheReasonAndNoWait) {
    const Refusal& c = GetParam();
    for (const char* d : {"src", "dst", "flags"}) make_dir(t_ / d);
    std::string why;
    if (!refuse(t_ / c.folder, c.read_only, why)) GTEST_SKIP() << why;
    const std::string mail = packet_of({"refused"});
    const std::string old = packet_of({"old"});
    write_file(t_ / "src/00010002.out", mail);
    write_file(t_ / "src/00010003.flo", "/files/a.tic\n");
    write_file(t_ / "dst/00010002.out", old);
    write_file(t_ / "tarnwick.cfg", "LOG " + t_ / "tw.log\nWAIT 5\nTASK 1\nFLAGS " + t_ / "flags\nCOPY 1 " +
                                        t_ / "src " + t_ / "dst\n");
    if (!seal(why)) GTEST_SKIP() << why;
    const std::map<std::string, std::string> before_src = {{"00010002.out", mail}, {"00010003.flo", "/files/a.tic\n"}};

    const std::string folder = dos_dir(t_ / c.folder);
    const std::string reason = c.read_only ? "Read-only file system" : "Permission denied";
    const bool flags = std::string(c.folder) == "flags";
    for (const char* failure_exit : {"", "--failure-exit=3"}) {
        SCOPED_TRACE(failure_exit);
        std::remove((t_ / "tw.log").c_str());
        std::vector<std::string> args;
        if (*failure_exit != '\0') args.push_back(failure_exit);
        args.push_back(t_ / "tarnwick.cfg");
        auto start = std::chrono::steady_clock::now();
        RunResult r = run_tarnwick(args, t_.path());
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // A refused start-up (the task flag) is 255 whatever --failure-exit
        // says; a pass that failed is --failure-exit's code.
        EXPECT_EQ(r.exit_code, flags || *failure_exit == '\0' ? 255 : 3) << r.err;
        EXPECT_LT(seconds, 4.0) << "the run waited for a refusal that lasts";
        std::vector<std::string> texts = log_texts(r.err);
        int lines = 0;
        for (const std::string& t : texts) {
            if (t.find("TARNWICK.") != std::string::npos || t.find("TASK.") != std::string::npos) {
                ADD_FAILURE() << "a temporary or the task flag named: " << t;
            }
            if (t.rfind("Busy ", 0) == 0) ADD_FAILURE() << "a refusal taken for a busy node: " << t;
            if (t == "Waiting for busy nodes.  Any key aborts.") ADD_FAILURE() << "waited: " << r.err;
            if (t == reason + " " + folder) ++lines;
        }
        EXPECT_EQ(lines, 1) << r.err;
        for (const auto& [name, bytes] : before_src) EXPECT_EQ(read_file(t_ / ("src/" + name)), bytes) << name;
        EXPECT_EQ(list_dir(t_ / "src"), (std::vector<std::string>{"00010002.out", "00010003.flo"}));
        EXPECT_EQ(list_dir(t_ / "dst"), std::vector<std::string>{"00010002.out"});
        EXPECT_EQ(read_file(t_ / "dst/00010002.out"), old);
        EXPECT_EQ(list_dir(t_ / "flags"), std::vector<std::string>{});
    }
    // --status shows the folder as stuck, with the reason.
    RunResult status = run_tarnwick({"--status", "--format=tsv", t_ / "tarnwick.cfg"}, t_.path());
    EXPECT_EQ(status.exit_code, 1) << status.out << status.err;
    std::string want = std::string("folder\t") + (flags ? "0" : "1") + "\t" +
                       (flags ? "flags" : std::string(c.folder) == "src" ? "source" : "destination") + "\t" + folder +
                       "\t\trefused\t-\t" + reason + ": no flag can be made here, nothing moves";
    // The first eight columns; the ninth says what clears it.
    bool found = false;
    for (const std::string& line : raw_lines(status.out)) found = found || line.rfind(want + "\t", 0) == 0;
    EXPECT_TRUE(found) << "wanted " << want << "\n" << status.out;
}

INSTANTIATE_TEST_SUITE_P(Refusals, RefusedFolder,
                         ::testing::Values(Refusal{"read_only_source", "src", true},
                                           Refusal{"read_only_destination", "dst", true},
                                           Refusal{"read_only_flags", "flags", true},
                                           Refusal{"immutable_source", "src", false},
                                           Refusal{"immutable_destination", "dst", false},
                                           Refusal{"immutable_flags", "flags", false}),
                         [](const ::testing::TestParamInfo<Refusal>& p) { return std::string(p.param.what); });

// A name the search listed that the open does not find (a network
// file system's cached listing, or another program that took the file
// meanwhile; staged through the seam: the source's open says "no such
// file"): the node is pending for the next pass, said once a run, never a
// failure. Once the open finds it, it moves.
TEST(ListedButGone, IsPendingForTheNextPassSaidOnce) {
    struct Case {
        const char* what;
        const char* wait;
        bool persistent;  // the open never finds it in this run
        int exit_code;
        bool moved;
    };
    const Case cases[] = {
        {"found again at the next pass", "WAIT 5", false, 0, true},
        {"gone for the whole wait", "WAIT 2", true, 255, false},
        {"no wait", "NOWAIT", true, 255, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        for (const char* d : {"src", "dst"}) make_dir(t / d);
        const std::string mail = packet_of({"listed"});
        write_file(t / "src/00010002.out", mail);
        write_file(t / "tarnwick.cfg", "LOG " + t / "tw.log\n" + c.wait + "\nCOPY 1 " + t / "src " + t / "dst\n");
        std::string plan = std::string("open:1:2:") + (c.persistent ? "persist:" : "") + "src/00010002.out";
        // Test time: the passes of a wait follow at once.
        RunResult r = run_tarnwick({t / "tarnwick.cfg"}, t.path(), {{"TARNWICK_FAULTS", plan + ";clock=1000000"}});
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        std::vector<std::string> texts = log_texts(read_file(t / "tw.log"));
        int said = 0;
        for (const std::string& text : texts) {
            if (text == dos_dir(t / "src") + "00010002.OUT listed but not found, looked for again") ++said;
            if (text.find("No such file") != std::string::npos) ADD_FAILURE() << "a failure line: " << text;
        }
        EXPECT_EQ(said, 1) << read_file(t / "tw.log");
        if (c.moved) {
            EXPECT_EQ(read_file(t / "dst/00010002.out"), mail);
            EXPECT_FALSE(file_exists(t / "src/00010002.out"));
        } else {
            EXPECT_EQ(read_file(t / "src/00010002.out"), mail);
            EXPECT_FALSE(file_exists(t / "dst/00010002.out"));
        }
    }
}

}  // namespace
