// The run's summary line through the built program: what it counts when a
// run moves some mail, meets a busy node and refuses a damaged packet; that
// it counts the moves of every pass and what the last pass left; and that
// LOGLEVEL keeps it out of the log file while the console shows it.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/log_line.h"
#include "support/packets.h"
#include "support/peer_tools.h"
#include "support/test_support.h"

namespace {

// Every message text of the lines of text in the log format, the summary
// line among them.
std::vector<std::string> all_texts(const std::string& text) {
    std::vector<std::string> out;
    std::string t;
    for (const std::string& l : raw_lines(text)) {
        if (parse_log_line(l, &t)) out.push_back(t);
    }
    return out;
}

class RunSummaryTest : public testing::Test {
protected:
    void SetUp() override {
        make_dir(t_ / "src");
        make_dir(t_ / "dst");
        // Node 2 has a flow file and a packet, node 3 a packet; node 4 is
        // busy (binkd's session); node 5's packet is damaged.
        Packet p;
        p.messages.push_back(netmail("to node 2"));
        packet_ = make_packet(p);
        write_file(t_ / "src/139c0002.out", packet_);
        write_file(t_ / "src/139c0002.flo", "/srv/files/a.tic\n");
        write_file(t_ / "src/139c0003.out", packet_);
        write_file(t_ / "src/139c0004.out", packet_);
        write_file(t_ / "dst/139c0004.bsy", "26020\n");
        write_file(t_ / "src/139c0005.out", "not a packet");
    }
    void configure(const std::string& extra) {
        write_file(t_ / "tarnwick.cfg",
                   "LOG " + t_ / "tw.log" + "\n" + extra + "COPY 2 " + t_ / "src" + " " + t_ / "dst\n");
    }
    // The bytes the run is to move: both packets and node 2's flow file.
    std::string moved_bytes() const {
        return std::to_string(2 * packet_.size() + std::string("/srv/files/a.tic\n").size());
    }
    TempDir t_;
    std::string packet_;
};

TEST_F(RunSummaryTest, CountsWhatMovedWhatWaitsAndWhatWasRefusedJustBeforeEnd) {
    configure("NOWAIT\n");
    RunResult r = run_tarnwick({}, t_.path());
    EXPECT_EQ(r.exit_code, 255) << r.err;
    const std::string summary = "Files: 3 moved, 1 pending, 1 refused; 2 nodes, " + moved_bytes() + " bytes";
    for (const std::string& where : {read_file(t_ / "tw.log"), r.err}) {
        std::vector<std::string> texts = all_texts(where);
        ASSERT_GE(texts.size(), 2u) << where;
        EXPECT_EQ(texts[texts.size() - 2], summary) << where;
        EXPECT_EQ(texts.back(), "End Tarnwick version 1.20");
    }
    // The summary line is logged at level 5, as Start and End are.
    std::string line;
    for (const std::string& l : raw_lines(r.err)) {
        std::string t;
        if (parse_log_line(l, &t) && t == summary) line = l;
    }
    EXPECT_EQ(line.substr(0, 2), "  ") << r.err;
    // What it counts is what the run did: nodes 4 and 5 are still there.
    EXPECT_TRUE(file_exists(t_ / "src/139c0004.out"));
    EXPECT_TRUE(file_exists(t_ / "src/139c0005.out"));
    EXPECT_FALSE(file_exists(t_ / "src/139c0003.out"));
}

TEST_F(RunSummaryTest, CountsTheMovesOfEveryPassAndWhatTheLastPassLeft) {
    // No damaged packet this time: the run waits for node 4, which binkd
    // lets go while the run waits; the second pass moves it.
    ASSERT_EQ(std::remove((t_ / "src/139c0005.out").c_str()), 0);
    configure("WAIT 30\n");
    peers::Background run;
    ASSERT_TRUE(run.start({TARNWICK_BIN}, t_.path(), t_ / "run.out"));
    ASSERT_TRUE(peers::wait_for_text(t_ / "tw.log", "Waiting for busy nodes.", 20000)) << read_file(t_ / "run.out");
    ASSERT_EQ(std::remove((t_ / "dst/139c0004.bsy").c_str()), 0);
    EXPECT_EQ(run.wait(30000), 0) << read_file(t_ / "run.out");
    const std::string bytes = std::to_string(3 * packet_.size() + std::string("/srv/files/a.tic\n").size());
    EXPECT_EQ(run_summary(read_file(t_ / "tw.log")),
              "Files: 4 moved, 0 pending, 0 refused; 3 nodes, " + bytes + " bytes");
}

TEST_F(RunSummaryTest, LoglevelKeepsItOutOfTheLogFileWhileTheConsoleShowsIt) {
    struct Case {
        const char* level;
        bool in_file;
    };
    for (const Case& c : {Case{"LOGLEVEL 5\n", false}, Case{"LOGLEVEL 6\n", true}, Case{"LOGLEVEL 1\n", false}}) {
        SCOPED_TRACE(c.level);
        std::remove((t_ / "tw.log").c_str());
        configure(std::string("NOWAIT\n") + c.level);
        RunResult r = run_tarnwick({}, t_.path());
        EXPECT_EQ(r.exit_code, 255);
        std::string log = read_file(t_ / "tw.log");
        EXPECT_EQ(!run_summary(log).empty(), c.in_file) << log;
        EXPECT_EQ(run_summary(r.err).rfind("Files: ", 0), 0u) << r.err;
        // The refusal's level-0 line reaches the file at every level.
        EXPECT_NE(log.find("Bad packet"), std::string::npos) << log;
    }
}

}  // namespace
