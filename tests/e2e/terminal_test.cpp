// The program on a real terminal (tmux): the terminal's modes after a run
// that a key, Control-C or the deadline ended equal those before it, the wait
// between passes keeps the normal mode, and a waiting run started as a
// background job is never stopped by the system and ends at its deadline.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/log_line.h"
#include "support/peer_tools.h"
#include "support/test_support.h"

namespace {

const std::string WAITING = "Waiting for busy nodes.";

// One tmux session running a bash script of the test's own.
class TmuxSession {
public:
    // Runs the script as bash's input, or, with interactive, types its one
    // line into an interactive bash (job control as a sysop's shell has it:
    // a background job gets the default actions of SIGTTOU and SIGTTIN).
    TmuxSession(const std::string& name, const std::string& script_path, bool interactive) : name_(name) {
        std::string shell = interactive ? "bash --norc --noprofile -i" : "bash " + script_path;
        RunResult r = run_shell("tmux new-session -d -s " + name_ + " -x 200 -y 40 '" + shell + "'");
        started_ = r.exit_code == 0;
        if (started_ && interactive) {
            std::string line = read_file(script_path);
            while (!line.empty() && line.back() == '\n') line.pop_back();
            send("-l '" + line + "'");
            send("Enter");
        }
    }
    ~TmuxSession() { (void)run_shell("tmux kill-session -t " + name_ + " 2>/dev/null"); }
    TmuxSession(const TmuxSession&) = delete;
    TmuxSession& operator=(const TmuxSession&) = delete;

    bool started() const { return started_; }
    void send(const std::string& keys) { (void)run_shell("tmux send-keys -t " + name_ + " " + keys); }
    std::string tty() {
        RunResult r = run_shell("tmux display-message -p -t " + name_ + " '#{pane_tty}'");
        std::string t = r.out;
        while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
        return t;
    }

private:
    std::string name_;
    bool started_ = false;
};

class TerminalTest : public testing::Test {
protected:
    void SetUp() override {
        if (!have_program("tmux")) GTEST_SKIP() << "tmux is not installed";
        for (const char* d : {"src", "dst", "flags"}) make_dir(t_ / d);
        // Node 1/2 is held by binkd's session for the whole test.
        write_file(t_ / "src/00010002.req", "files\n");
        write_file(t_ / "dst/00010002.bsy", "26020\n");
    }
    // Writes the script: the modes before, the run (a background job with
    // background, all on one line for an interactive shell), its exit code,
    // the modes after, and a mark at the end.
    std::string script(const std::string& wait, bool background) {
        write_file(t_ / "tarnwick.cfg", wait + "\nTASK 1\nFLAGS " + t_ / "flags" + "\nLOG " + t_ / "tw.log" +
                                            "\nCOPY 1 " + t_ / "src" + " " + t_ / "dst" + "\n");
        std::string run = std::string(TARNWICK_BIN) + " 2>>" + t_ / "console.txt";
        std::string body;
        if (background) {
            body = "cd " + t_.path() + "; stty -g > before; " + run + " & wait $!; echo $? > rc; stty -g > after; touch done\n";
        } else {
            body = "cd " + t_.path() + "\nstty -g > before\n" + run + "\necho $? > rc\nstty -g > after\ntouch done\nsleep 60\n";
        }
        write_file(t_ / "script.sh", body);
        return t_ / "script.sh";
    }
    std::string name(const char* what) { return "tarnwick-" + std::to_string(getpid()) + "-" + what; }
    bool finished() { return peers::wait_for_file(t_ / "done", 30000); }
    std::string rc() {
        std::string r = read_file(t_ / "rc");
        while (!r.empty() && r.back() == '\n') r.pop_back();
        return r;
    }
    std::vector<std::string> logged() { return log_texts(read_file(t_ / "tw.log")); }
    // The run ended pending (255): its last lines the reason and the End
    // line, the terminal's modes as they were.
    void expect_ended_pending(const std::string& reason) {
        EXPECT_EQ(rc(), "255");
        std::vector<std::string> texts = logged();
        ASSERT_GE(texts.size(), 2u);
        EXPECT_EQ(texts[texts.size() - 2], reason);
        EXPECT_EQ(texts.back(), "End Tarnwick version 1.20");
        expect_modes_kept();
    }
    void expect_modes_kept() {
        EXPECT_NE(read_file(t_ / "before"), "");
        EXPECT_EQ(read_file(t_ / "after"), read_file(t_ / "before"));
        EXPECT_TRUE(list_dir(t_ / "flags").empty());
        EXPECT_EQ(read_file(t_ / "dst/00010002.bsy"), "26020\n");
    }

    TempDir t_;
};

TEST_F(TerminalTest, AKeyEndsTheWaitAndTheModesStayAsTheyWere) {
    TmuxSession s(name("key"), script("WAIT 30", false), false);
    ASSERT_TRUE(s.started());
    ASSERT_TRUE(peers::wait_for_text(t_ / "tw.log", WAITING, 30000));
    // While the run waits, the terminal is in its normal mode: the raw mode
    // lasts only the instant of a key test.
    std::string before = read_file(t_ / "before");
    int normal = 0;
    for (int i = 0; i < 5; ++i) {
        RunResult r = run_shell("stty -g -F " + s.tty());
        if (r.out == before) ++normal;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    EXPECT_GE(normal, 4) << "the terminal stayed in the raw mode while the run waited";
    s.send("x");
    ASSERT_TRUE(finished());
    expect_ended_pending("Program interrupted.  Mail is still pending.");
}

TEST_F(TerminalTest, ControlCEndsTheRunCleanlyAndTheModesStayAsTheyWere) {
    TmuxSession s(name("intr"), script("WAIT 30", false), false);
    ASSERT_TRUE(s.started());
    ASSERT_TRUE(peers::wait_for_text(t_ / "tw.log", WAITING, 30000));
    s.send("C-c");
    ASSERT_TRUE(finished());
    expect_ended_pending("Program interrupted.  Mail is still pending.");
}

TEST_F(TerminalTest, TheDeadlineEndsTheWaitAndTheModesStayAsTheyWere) {
    TmuxSession s(name("deadline"), script("WAIT 2", false), false);
    ASSERT_TRUE(s.started());
    ASSERT_TRUE(finished());
    expect_ended_pending("Wait time expired.  Mail is still pending.");
}

TEST_F(TerminalTest, ABackgroundJobIsNeverStoppedAndEndsAtItsDeadline) {
    TmuxSession s(name("bg"), script("WAIT 2", true), true);
    ASSERT_TRUE(s.started());
    ASSERT_TRUE(finished()) << "the background run never ended (stopped by the system?)";
    expect_ended_pending("Wait time expired.  Mail is still pending.");
}

}  // namespace
