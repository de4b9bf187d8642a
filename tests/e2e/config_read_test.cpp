// A configuration that cannot be read to its end: every failed read of it
// ends the run before any pass, with one line naming the file and the line,
// exit 255 and nothing moved; read whole, the same file moves everything.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_line.h"
#include "support/test_support.h"

namespace {

class ConfigReadTest : public testing::Test {
protected:
    void SetUp() override {
        for (const std::string& d : {src1_, src2_, dst_}) make_dir(d);
        // Five lines: a read that fails at line 1 or 2 comes before the LOG
        // statement opened the log (the console has its line), at 3 to 6
        // after it (line 6: the read that would find the end).
        write_file(t_ / "tarnwick.cfg", "NOWAIT\nLOG " + t_.path() + "/tw.log\nCOPY 2 " + src1_ + " " + dst_ +
                                            "\nCOPY 2 " + src2_ + " " + dst_ + "\nLOGLEVEL 3\n");
    }
    TempDir t_;
    std::string src1_ = t_ / "src1";
    std::string src2_ = t_ / "src2";
    std::string dst_ = t_ / "dst";
};

TEST_F(ConfigReadTest, EveryFailedReadEndsTheRunBeforeAnyPass) {
    // Each text-stream call of the seam fails in turn: those that are a read
    // of the configuration end the run; the others (the configuration's and
    // the log's opens, the log's writes) are not this test's.
    std::vector<int> lines_hit;
    for (int call = 1; call < 40; ++call) {
        SCOPED_TRACE("stream call " + std::to_string(call));
        std::remove((t_ / "tw.log").c_str());
        for (const std::string& n : list_dir(dst_)) std::remove((dst_ + "/" + n).c_str());
        write_file(src1_ + "/00010002.req", "FILES\n");
        write_file(src2_ + "/00010003.req", "MORE\n");
        RunResult r = run_tarnwick({}, t_.path(), {{"TARNWICK_FAULTS", "stream:" + std::to_string(call) + ":13"}});
        const std::string head = "Unable to read configuration file TARNWICK.CFG at line ";
        std::size_t at = r.err.find(head);
        if (at == std::string::npos) continue;
        int line = std::stoi(r.err.substr(at + head.size()));
        lines_hit.push_back(line);
        EXPECT_EQ(r.exit_code, 255);
        // The log file, once the LOG line has opened it, has the line whole.
        if (line >= 3) {
            std::string log = read_file(t_ / "tw.log");
            EXPECT_NE(log.find(head + std::to_string(line) + " (Permission denied)"), std::string::npos) << log;
            EXPECT_EQ(log.find("Start"), std::string::npos) << log;
        }
        EXPECT_EQ(list_dir(dst_), std::vector<std::string>{});
        EXPECT_EQ(list_dir(src1_), std::vector<std::string>{"00010002.req"});
        EXPECT_EQ(list_dir(src2_), std::vector<std::string>{"00010003.req"});
    }
    // Every line's read was failed once, in order (the last read finds the end).
    EXPECT_EQ(lines_hit, (std::vector<int>{1, 2, 3, 4, 5, 6}));
    std::remove((t_ / "tw.log").c_str());
    for (const std::string& n : list_dir(dst_)) std::remove((dst_ + "/" + n).c_str());
    write_file(src1_ + "/00010002.req", "FILES\n");
    write_file(src2_ + "/00010003.req", "MORE\n");
    RunResult whole = run_tarnwick({}, t_.path(), {});
    EXPECT_EQ(whole.exit_code, 0) << whole.err;
    EXPECT_EQ(list_dir(dst_), (std::vector<std::string>{"00010002.req", "00010003.req"}));
}

}  // namespace
