// Claims through the built program: a claim that is undone gives the file
// back under the very name it had, in whatever case the tosser wrote it, for
// every kind of file; a bundle line whose file is missing is said and kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bundles/archive_fixtures.h"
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
        RunResult r = run("read:1:13:persist:/in/0001000a.$");
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(list_dir(src_), std::vector<std::string>{bundle}) << read_file(t_ / "tw.log");
        EXPECT_EQ(read_file(dst_ + "/00010002.flo"), line + "\n");
        EXPECT_EQ(read_file(src_ + "/" + bundle), "PK\3\4 a bundle");
    }
}

// A bundle line whose file is not there is said as designed, once, with the
// bundle's path, and its line kept as the tosser wrote it (a network cache
// may have hidden the bundle for a moment; a mailer drops the line if it is
// really gone); the bundles beside it move.
TEST_F(ClaimNamesTest, AMissingBundleIsSaidAndItsLineKept) {
    write_file(src_ + "/0001000a.mo0", "PK\3\4 a bundle");
    std::string gone = src_ + "/0001000a.tu5";
    write_file(src_ + "/00010002.flo", "#" + gone + "\n#" + src_ + "/0001000a.mo0\n");
    RunResult r = run();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(list_dir(src_).empty());
    EXPECT_EQ(list_dir(dst_), (std::vector<std::string>{"00010002.flo", "0001000a.mo0"}));
    EXPECT_EQ(read_file(dst_ + "/00010002.flo"), "#" + gone + "\n#" + dst_ + "/0001000a.mo0\n");
    std::vector<std::string> log = texts();
    std::string want = "Error opening " + gone;
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [&](const std::string& t) { return dos_upper(t) == dos_upper(want) ||
                                                               t.find("0001000A.TU5") != std::string::npos; }),
              1)
        << read_file(t_ / "tw.log");
}

// One flow file may list any number of bundles: 1000 lines, 40 of them of
// one stem (every digit of four days), each bundle moved once, the claim
// names never running out. A line naming one of this program's own files
// (the source's busy flag, the flow file's own claim) is no bundle: it is
// said and dropped, and the file is left as it is.
TEST_F(ClaimNamesTest, AThousandBundlesInOneFlowFileEachMoveOnce) {
    std::string flow;
    std::vector<std::string> members;
    auto add = [&](const std::string& name) {
        char member[16];
        std::snprintf(member, sizeof member, "%08zx.pkt", members.size() + 1);
        members.push_back(member);
        write_file(src_ + "/" + name, arc_member(member, "data of " + std::string(member)) + ARC_END);
        flow += "#" + src_ + "/" + name + "\n";
    };
    for (const char* day : {"we", "th", "fr", "sa"}) {
        for (char d = '0'; d <= '9'; ++d) add(std::string("0001000a.") + day + d);
    }
    for (int stem = 0; stem < 240; ++stem) {
        char name[16];
        for (char d = '0'; d <= '3'; ++d) {
            std::snprintf(name, sizeof name, "0002%04x.we%c", stem, d);
            add(name);
        }
    }
    ASSERT_EQ(members.size(), 1000u);
    flow += "#" + src_ + "/00010002.bsy\n#" + src_ + "/00010002.fl$\n/pub/file.tic\n";
    write_file(src_ + "/00010002.flo", flow);
    RunResult r = run();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(list_dir(src_).empty()) << read_file(t_ / "tw.log").substr(0, 4000);

    std::string all, lines = read_file(dst_ + "/00010002.flo");
    int bundles = 0;
    for (const std::string& n : list_dir(dst_)) {
        if (n == "00010002.flo") continue;
        ++bundles;
        all += read_file(dst_ + "/" + n);
        std::string line = "#" + dst_ + "/" + n + "\n";
        std::size_t at = lines.find(line);
        EXPECT_NE(at, std::string::npos) << n << " listed in no line";
        EXPECT_EQ(lines.find(line, at + 1), std::string::npos) << n << " listed twice";
    }
    EXPECT_EQ(bundles, 241);  // today's of each stem
    for (const std::string& name : members) {
        const std::string m = name + std::string(1, '\0');  // as the member's header holds it
        std::size_t at = all.find(m);
        ASSERT_NE(at, std::string::npos) << name << " lost";
        EXPECT_EQ(all.find(m, at + 1), std::string::npos) << name << " twice";
    }
    EXPECT_EQ(lines.find(".bsy"), std::string::npos);
    EXPECT_EQ(lines.find(".fl$"), std::string::npos);
    EXPECT_NE(lines.find("/pub/file.tic\n"), std::string::npos);
    std::vector<std::string> log = texts();
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::string& t) { return t.find("names a file of this program") != std::string::npos; }),
              2)
        << read_file(t_ / "tw.log").substr(0, 4000);
}

// A file under an outbound file's claim name that no journal names and that
// is not the node's mail (a stray text under "00010007.ou$") is named once,
// as itself, and left where it is; the node's good packet moves under
// another claim name, and --status shows the stray as stuck. Two packets
// whose names differ only in case both move, each once.
TEST_F(ClaimNamesTest, AStrayUnderAClaimNameBlocksNoMail) {
    auto packet_of = [](const std::string& subject) {
        Packet p;
        PacketMessage m;
        m.subject = subject;
        p.messages.push_back(m);
        return make_packet(p);
    };
    auto subjects = [](const std::string& bytes) {
        Packet p;
        std::string why;
        std::vector<std::string> out;
        if (!read_packet(bytes, &p, &why)) return std::vector<std::string>{"unreadable: " + why};
        for (const PacketMessage& m : p.messages) out.push_back(m.subject);
        std::sort(out.begin(), out.end());
        return out;
    };
    auto status = [&] {
        write_file(t_ / "tarnwick.cfg", "NOWAIT\nLOG " + t_.path() + "/tw.log\nCOPY 2 " + src_ + " " + dst_ + "\n");
        return run_tarnwick({"--status", "--format=tsv"}, t_.path(), {{"TARNWICK_FAULTS", MONDAY}});
    };

    clear();
    write_file(src_ + "/00010007.ou$", "a sysop's note, no packet\n");
    write_file(src_ + "/00010007.out", packet_of("good mail"));
    RunResult before = status();
    EXPECT_EQ(before.exit_code, 1) << before.out;
    EXPECT_NE(before.out.find("claim\t"), std::string::npos) << before.out;
    RunResult r = run();
    EXPECT_NE(r.exit_code, 0) << "a stray is a refusal the sysop must see";
    EXPECT_EQ(list_dir(src_), std::vector<std::string>{"00010007.ou$"}) << read_file(t_ / "tw.log");
    EXPECT_EQ(read_file(src_ + "/00010007.ou$"), "a sysop's note, no packet\n");
    EXPECT_EQ(subjects(read_file(dst_ + "/00010007.out")), std::vector<std::string>{"good mail"});
    std::vector<std::string> log = texts();
    std::string want = dos_upper("Bad packet " + src_ + "/00010007.ou$: not a type-2 packet, left alone");
    for (char& c : want) c = c == '/' ? '\\' : c;
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [&](const std::string& t) { return dos_upper(t) == want; }), 1)
        << read_file(t_ / "tw.log");
    EXPECT_EQ(read_file(t_ / "tw.log").find("Unable to remove"), std::string::npos) << read_file(t_ / "tw.log");
    RunResult after = status();
    EXPECT_EQ(after.exit_code, 1) << after.out;
    EXPECT_NE(after.out.find("alone"), std::string::npos) << after.out;

    clear();
    write_file(src_ + "/00010002.OUT", packet_of("upper"));
    write_file(src_ + "/00010002.out", packet_of("lower"));
    r = run();
    EXPECT_EQ(r.exit_code, 0) << r.err << read_file(t_ / "tw.log");
    EXPECT_TRUE(list_dir(src_).empty()) << read_file(t_ / "tw.log");
    EXPECT_EQ(subjects(read_file(dst_ + "/00010002.out")), (std::vector<std::string>{"lower", "upper"}));
    EXPECT_EQ(status().exit_code, 0);
}

// A stranger under any outbound file's claim name (a note under a packet's,
// a file that holds no text under a flow or request file's) stays under that
// name with its bytes, with or without the node's own file beside it, and is
// named once as itself; the node's file moves. A lone claim that is text
// under a flow file's claim name is a killed run's claim and is merged.
TEST_F(ClaimNamesTest, AStrangerUnderAnyClaimNameStaysWhereItIs) {
    struct Case {
        const char* stray;
        std::string stray_bytes;
        const char* good;  // the node's own file ("" none)
        std::string good_bytes;
        const char* said;  // the log line, with the stray's path after it
    } cases[] = {
        {"00010007.ou$", "a note, no packet\n", "", "", "Bad packet "},
        {"00010007.ou$", "a note, no packet\n", "00010007.out", a_packet(), "Bad packet "},
        {"00010008.fl$", std::string("#/x/y.mo0\0\1\n", 13), "", "", "Bad flow file "},
        {"00010008.fl$", std::string("\x7f" "ELF\2\1\1\0", 8), "00010008.flo", "/real/line\n", "Bad flow file "},
        {"00010009.re$", std::string("FILES\0\n", 7), "", "", "Bad request file "},
        {"00010009.re$", std::string("FILES\0\n", 7), "00010009.req", "FILES\n", "Bad request file "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.stray) + (*c.good != '\0' ? " beside " + std::string(c.good) : " alone"));
        clear();
        write_file(src_ + "/" + c.stray, c.stray_bytes);
        if (*c.good != '\0') write_file(src_ + "/" + c.good, c.good_bytes);
        for (int pass = 0; pass < 2; ++pass) {
            RunResult r = run();
            EXPECT_EQ(r.exit_code, 255) << "a stray is a refusal the sysop must see";
            EXPECT_EQ(list_dir(src_), std::vector<std::string>{c.stray}) << read_file(t_ / "tw.log");
            EXPECT_EQ(read_file(src_ + "/" + c.stray), c.stray_bytes);
        }
        if (*c.good != '\0') {
            EXPECT_EQ(read_file(dst_ + "/" + c.good), c.good_bytes);
        } else {
            EXPECT_TRUE(list_dir(dst_).empty());
        }
        std::string want = dos_upper(c.said + src_ + "/" + c.stray);
        for (char& ch : want) ch = ch == '/' ? '\\' : ch;
        std::vector<std::string> log = texts();
        EXPECT_EQ(std::count_if(log.begin(), log.end(),
                                [&](const std::string& t) { return dos_upper(t).rfind(want + ": ", 0) == 0; }),
                  2)  // once in each run
            << read_file(t_ / "tw.log");
    }

    clear();
    write_file(src_ + "/00010008.fl$", "/killed/run's line\r\n\tline\n");
    RunResult r = run();
    EXPECT_EQ(r.exit_code, 0) << read_file(t_ / "tw.log");
    EXPECT_TRUE(list_dir(src_).empty());
    EXPECT_EQ(read_file(dst_ + "/00010008.flo"), "/killed/run's line\n\tline\n");
}

}  // namespace
