// Claims through the built program: a claim that is undone gives the file
// back under the very name it had, in whatever case the tosser wrote it, for
// every kind of file; a bundle line whose file is missing is said and kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/dos_path.h"
#include "support/log_line.h"
#include "support/packets.h"
#include "support/test_support.h"

namespace {

// Monday 2024-01-01 12:00 UTC on the program's clock (a test build).
const char* const MONDAY = "clock=1704110400";

class ClaimNamesTest : public testing::Test {
protected:
    void SetUp() override {
        make_dir(src_);
        make_dir(dst_);
    }
    RunResult run(const std::string& faults = "") {
        write_file(t_ / "tarnwick.cfg", "NOWAIT\nLOG " + t_.path() + "/tw.log\nCOPY 2 " + src_ + " " + dst_ + "\n");
        std::string f = std::string(MONDAY) + (faults.empty() ? "" : ";" + faults);
        return run_tarnwick({}, t_.path(), {{"TARNWICK_FAULTS", f}});
    }
    std::vector<std::string> texts() { return log_texts(read_file(t_ / "tw.log")); }
    void clear() {
        for (const std::string& d : {src_, dst_}) {
            for (const std::string& n : list_dir(d)) std::remove((d + "/" + n).c_str());
        }
        std::remove((t_ / "tw.log").c_str());
    }

    TempDir t_;
    std::string src_ = t_ / "in";
    std::string dst_ = t_ / "outb";
};

std::string a_packet() {
    Packet p;
    p.messages.push_back(PacketMessage{});
    return make_packet(p);
}

// A merge that fails after the claim (the destination refuses its write, or
// the bundle's claim cannot be read) puts each source back under its exact
// name, upper or lower case; a bundle's kept line still finds its file.
TEST_F(ClaimNamesTest, AnUndoneClaimRestoresTheExactName) {
    struct Case {
        const char* source;  // the tosser's name
        std::string bytes;
        const char* fault;   // what fails once the source is claimed
    } cases[] = {
        {"00010002.OUT", a_packet(), "write:1:28:persist:outb/00010002.out"},
        {"00010002.out", a_packet(), "write:1:28:persist:outb/00010002.out"},
        {"00010002.CLO", "/pub/file.tic\n", "write:1:28:persist:outb/00010002.clo"},
        {"00010002.flo", "/pub/file.tic\n", "write:1:28:persist:outb/00010002.flo"},
        {"00010002.REQ", "FILES\n", "write:1:28:persist:outb/00010002.req"},
        {"00010002.req", "FILES\n", "write:1:28:persist:outb/00010002.req"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        clear();
        write_file(src_ + "/" + c.source, c.bytes);
        RunResult r = run(c.fault);
        EXPECT_EQ(list_dir(src_), std::vector<std::string>{c.source}) << r.err << read_file(t_ / "tw.log");
        EXPECT_EQ(read_file(src_ + "/" + c.source), c.bytes);
    }
}

// A bundle that cannot be placed goes back under the name its line names,
// byte for byte, and the line is kept in the destination flow file.
TEST_F(ClaimNamesTest, AnUnplacedBundleKeepsTheNameItsLineNames) {
    for (const char* bundle : {"0001000A.TU3", "0001000a.tu3", "0001000A.th3"}) {
        SCOPED_TRACE(bundle);
        clear();
        write_file(src_ + "/" + bundle, "PK\3\4 a bundle");
        std::string line = "#" + src_ + "/" + bundle;
        write_file(src_ + "/00010002.flo", line + "\n");
        // The claim of the bundle cannot be read: the placement fails.
        RunResult r = run("read:1:13:persist:/in/0001000a.tc");
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(list_dir(src_), std::vector<std::string>{bundle}) << read_file(t_ / "tw.log");
        EXPECT_EQ(read_file(dst_ + "/00010002.flo"), line + "\n");
        EXPECT_EQ(read_file(src_ + "/" + bundle), "PK\3\4 a bundle");
    }
}

// A bundle line whose file is not there is said as designed, once, with the
// bundle's path, and its line dropped; the bundles beside it move.
TEST_F(ClaimNamesTest, AMissingBundleIsSaidAndItsLineDropped) {
    write_file(src_ + "/0001000a.mo0", "PK\3\4 a bundle");
    std::string gone = src_ + "/0001000a.tu5";
    write_file(src_ + "/00010002.flo", "#" + gone + "\n#" + src_ + "/0001000a.mo0\n");
    RunResult r = run();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(list_dir(src_).empty());
    EXPECT_EQ(list_dir(dst_), (std::vector<std::string>{"00010002.flo", "0001000a.mo0"}));
    EXPECT_EQ(read_file(dst_ + "/00010002.flo"), "#" + dst_ + "/0001000a.mo0\n");
    std::vector<std::string> log = texts();
    std::string want = "Error opening " + gone;
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [&](const std::string& t) { return dos_upper(t) == dos_upper(want) ||
                                                               t.find("0001000A.TU5") != std::string::npos; }),
              1)
        << read_file(t_ / "tw.log");
}

}  // namespace
