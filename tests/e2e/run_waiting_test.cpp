// The built program waiting for a busy node: the task flag while the run
// lasts, a second instance of the same task, the wait time on the seam's
// clock, keys typed before the waiting, and NOWAIT.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/log_line.h"
#include "support/test_support.h"

namespace {

const std::string START = "Start Tarnwick version 1.20";
const std::string END = "End Tarnwick version 1.20";
const std::string WAITING = "Waiting for busy nodes.  Any key aborts.";

class WaitingTest : public testing::Test {
protected:
    void SetUp() override {
        make_dir(t_ / "src");
        make_dir(t_ / "dst");
        make_dir(t_ / "flags");
        // A request for node 1/2 whose busy flag someone else holds.
        write_file(t_ / "src/00010002.req", "FILES\n");
        write_file(t_ / "src/00010002.bsy", "");
    }
    void configure(const std::string& statements) {
        write_file(t_ / "tarnwick.cfg", "LOG " + t_.path() + "/tw.log\n" + statements + "COPY 1 " + t_.path() +
                                            "/src " + t_.path() + "/dst\n");
    }
    std::vector<std::string> logged() { return log_texts(read_file(t_ / "tw.log")); }

    TempDir t_;
};

TEST_F(WaitingTest, TaskFlagHeldWhileTheRunWaitsAndGoneAfterIt) {
    configure("WAIT\nFLAGS " + t_.path() + "/flags\nTASK 10\n");
    RunResult first;
    std::thread waiting([&] { first = run_tarnwick({}, t_.path(), {}, 60); });

    // The flag appears with the Start line in it while the run waits, behind
    // the flag's two lines (the run's pid; "tarnwick 0a", its host and token).
    std::string flag;
    std::string text;
    for (int i = 0; i < 600 && text.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        flag = read_file(t_ / "flags/task.0a");
        std::size_t second = flag.find('\n', flag.find('\n') + 1);
        if (second != std::string::npos && flag.back() == '\n' && flag.size() > second + 1) {
            parse_log_line(flag.substr(second + 1, flag.size() - second - 2), &text);
        }
    }
    EXPECT_EQ(text, START) << flag;
    EXPECT_EQ(std::count(flag.begin(), flag.end(), '\n'), 3);

    // A second instance of task 10 ends before its Start line and leaves the
    // first one's flag alone.
    RunResult second = run_tarnwick({}, t_.path());
    EXPECT_EQ(second.exit_code, 255);
    EXPECT_TRUE(log_texts(second.err).empty()) << second.err;
    EXPECT_EQ(read_file(t_ / "flags/task.0a"), flag);
    EXPECT_EQ(list_dir(t_ / "flags"), std::vector<std::string>{"task.0a"});

    // Once the node is free, the next pass moves the request and the run ends.
    std::remove((t_ / "src/00010002.bsy").c_str());
    waiting.join();
    EXPECT_EQ(first.exit_code, 0) << first.err;
    EXPECT_TRUE(list_dir(t_ / "flags").empty());
    EXPECT_TRUE(list_dir(t_ / "src").empty());
    std::vector<std::string> texts = logged();
    ASSERT_GE(texts.size(), 4u);
    EXPECT_EQ(texts[0], START);
    EXPECT_EQ(texts[2], WAITING);
    EXPECT_EQ(texts.back(), END);
}

TEST_F(WaitingTest, WaitTimeExpiresAtAPassBoundary) {
    configure("WAIT 60\n");
    // Test time: each pause between passes moves the clock by one second.
    // Keys typed before the waiting message do not abort the wait.
    RunResult r = run_tarnwick({}, t_.path(), {{"TARNWICK_FAULTS", "clock=1000000;keys=xy"}, {"TZ", "UTC0"}});
    EXPECT_EQ(r.exit_code, 255) << r.err;
    std::vector<std::string> texts = logged();
    ASSERT_EQ(texts.size(), 5u);
    EXPECT_EQ(texts[0], START);
    EXPECT_EQ(texts[1].rfind("Busy 00010002.REQ -> DST ", 0), 0u) << texts[1];
    EXPECT_EQ(texts[2], WAITING);
    EXPECT_EQ(texts[3], "Wait time expired.  Mail is still pending.");
    EXPECT_EQ(texts[4], END);
    // The deadline counts from the waiting message: 60 seconds later.
    std::vector<std::string> lines = design_lines(read_file(t_ / "tw.log"));
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[3].substr(9, 8), "13:46:40");
    EXPECT_EQ(lines[4].substr(9, 8), "13:47:40");
    EXPECT_EQ(read_file(t_ / "src/00010002.req"), "FILES\n");
}

TEST_F(WaitingTest, NowaitLeavesTheMailAndSaysSo) {
    configure("NOWAIT\n");
    RunResult r = run_tarnwick({}, t_.path());
    EXPECT_EQ(r.exit_code, 255);
    std::vector<std::string> texts = logged();
    ASSERT_EQ(texts.size(), 4u);
    EXPECT_EQ(texts[2], "Mail is still pending.  NOWAIT was specified.");
    EXPECT_EQ(texts[3], END);

    // The N flag overrides a WAIT statement (and says so).
    configure("WAIT\n");
    r = run_tarnwick({"/N"}, t_.path());
    EXPECT_EQ(r.exit_code, 255);
    texts = log_texts(r.err);
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts[0], "NOWAIT previously requested.  WAIT ignored.");
    EXPECT_EQ(texts.back(), END);
}

}  // namespace
