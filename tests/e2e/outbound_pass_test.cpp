// Whole passes of the built program over two outbounds: packets, flow files
// and request files of several nodes, flavours, busy nodes, and faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "support/log_line.h"
#include "support/packets.h"
#include "support/test_support.h"

namespace {

// Compares whole texts, padding included, so an expected count of 1 also catches a line that was
// logged twice.
int count_of(const std::vector<std::string>& texts, const std::string& t) {
    return static_cast<int>(std::count(texts.begin(), texts.end(), t));
}

// Busy flags, temporary flag files and journals a finished run must not
// leave.
std::vector<std::string> leftovers(const std::string& dir) {
    // Names are compared in lower case, so 00010002.BSY is found as well, but returned as they are
    // spelled on disk. The extension is the last four characters, taken only from names longer
    // than that.
    std::vector<std::string> found;
    for (const std::string& n : list_dir(dir)) {
        std::string low = n;
        for (char& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string ext = low.size() > 4 ? low.substr(low.size() - 4) : "";
        if (ext == ".bsy" || ext == ".twj" || low.rfind("tarnwick.", 0) == 0) found.push_back(n);
    }
    return found;
}

// An unreadable packet gives one entry holding the reason, so a comparison with the expected
// subjects fails and prints why instead of seeing an empty list.
std::vector<std::string> subjects(const std::string& packet_bytes) {
    Packet p;
    std::string why;
    std::vector<std::string> s;
    if (!read_packet(packet_bytes, &p, &why)) return {"unreadable: " + why};
    for (const PacketMessage& m : p.messages) s.push_back(m.subject);
    return s;
}

// One message for each tag, in the order given. The subject read back is the tag with "Test "
// before it, as the expectations below spell it.
std::string packet_of(std::initializer_list<const char*> tags, std::size_t size = 0) {
    Packet p;
    for (const char* t : tags) p.messages.push_back(netmail(t, size));
    return make_packet(p);
}

class OutboundPassTest : public testing::Test {
protected:
    void SetUp() override {
        make_dir(src_);
        make_dir(dst_);
    }
    // Writes the configuration anew on each call, so one test can run the program twice with
    // different settings. extra goes in front of the LOG line and must end with a newline; passing
    // it replaces the default NOWAIT.
    RunResult run(const std::string& extra = "NOWAIT\n", const std::map<std::string, std::string>& env = {}) {
        write_file(t_ / "tarnwick.cfg", extra + "LOG " + t_.path() + "/tw.log\nCOPY 2 " + src_ + " " + dst_ + "\n");
        return run_tarnwick({}, t_.path(), env);
    }
    std::vector<std::string> texts() { return log_texts(read_file(t_ / "tw.log")); }

    // Must stay ahead of src_ and dst_: members are initialised in the order of their declaration,
    // and both paths are built from it.
    TempDir t_;
    std::string src_ = t_ / "Tosser/Out";
    std::string dst_ = t_ / "binkd/outb";
};

// The eight digits of a name are net and node in hexadecimal, so 00010002 appears in the log as
// 2:1/2. Where both sides hold the same kind of mail for a node in different flavours, the more
// urgent flavour is expected to win: out over hut for node 2, clo over dlo for node 3, cut over
// hut for node 4.
TEST_F(OutboundPassTest, APassMovesEveryKindOfSeveralNodes) {
    // Source: packets, flow files and requests of four nodes, as a tosser
    // leaves them (lower case) and as a DOS program would (upper case).
    write_file(src_ + "/00010002.out", packet_of({"2 new a", "2 new b"}, 9000));
    write_file(src_ + "/00010003.CUT", packet_of({"3 new a"}));
    write_file(src_ + "/00010004.hut", packet_of({"4 new a", "4 new b", "4 new c"}, 20000));
    write_file(src_ + "/00010002.flo", "/home/sysop/Files/Nodelist.Z26\r\n/pub/file.tx\r\n^/tmp/Out/A.pkt\r\n");
    // Two paths that differ only in case are different files, and both must arrive. Request lines
    // are treated the other way: "Nodelist" below counts as the "nodelist" already in the
    // destination and is not added again.
    write_file(src_ + "/00010003.clo", "/pub/A.txt\n/pub/a.txt\n");
    write_file(src_ + "/00010004.HLO", "/srv/x\n");
    write_file(src_ + "/00010002.req", "FILES\nNodelist\n");
    write_file(src_ + "/00010005.req", "NEWFILES\n");
    // Destination: mail for some of the nodes in another flavour.
    write_file(dst_ + "/00010002.hut", packet_of({"2 old a"}));
    write_file(dst_ + "/00010003.dlo", "/pub/file.txt\n");
    write_file(dst_ + "/00010003.hlo", "/held\n");
    write_file(dst_ + "/00010004.cut", packet_of({"4 old a", "4 old b"}, 3000));
    write_file(dst_ + "/00010002.req", "nodelist\n");

    RunResult r = run();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(list_dir(src_).empty()) << r.err;
    // Files that came in with upper-case names, such as 00010003.CUT and 00010004.HLO, are listed
    // in lower case here. 00010002.hut and 00010003.dlo are gone because they were renamed to the
    // winning flavour.
    EXPECT_EQ(list_dir(dst_), (std::vector<std::string>{"00010002.flo", "00010002.out", "00010002.req",
                                                        "00010003.clo", "00010003.cut", "00010003.hlo",
                                                        "00010004.cut", "00010004.hlo", "00010005.req"}));
    // Old messages stay in front and new ones follow in their source order, so a lost, doubled or
    // reordered message shows up in the comparison.
    EXPECT_EQ(subjects(read_file(dst_ + "/00010002.out")),
              (std::vector<std::string>{"Test 2 old a", "Test 2 new a", "Test 2 new b"}));
    EXPECT_EQ(subjects(read_file(dst_ + "/00010003.cut")), std::vector<std::string>{"Test 3 new a"});
    EXPECT_EQ(subjects(read_file(dst_ + "/00010004.cut")),
              (std::vector<std::string>{"Test 4 old a", "Test 4 old b", "Test 4 new a", "Test 4 new b",
                                        "Test 4 new c"}));
    // The CR LF line ends of the source become plain LF, while the leading "^" and the case of the
    // paths are kept.
    EXPECT_EQ(read_file(dst_ + "/00010002.flo"),
              "/home/sysop/Files/Nodelist.Z26\n/pub/file.tx\n^/tmp/Out/A.pkt\n");
    // The old line comes from the renamed 00010003.dlo. The node's hold file, checked next, is not
    // drawn into the merge.
    EXPECT_EQ(read_file(dst_ + "/00010003.clo"), "/pub/file.txt\n/pub/A.txt\n/pub/a.txt\n");
    EXPECT_EQ(read_file(dst_ + "/00010003.hlo"), "/held\n");
    EXPECT_EQ(read_file(dst_ + "/00010004.hlo"), "/srv/x\n");
    EXPECT_EQ(read_file(dst_ + "/00010002.req"), "nodelist\nFILES\n");
    EXPECT_EQ(read_file(dst_ + "/00010005.req"), "NEWFILES\n");
    EXPECT_TRUE(leftovers(src_).empty());
    EXPECT_TRUE(leftovers(dst_).empty());

    std::vector<std::string> log = texts();
    EXPECT_EQ(count_of(log, "Ren  00010003.DLO as 00010003.CLO     2:1/3"), 1);
    EXPECT_EQ(count_of(log, "Ren  00010002.HUT as 00010002.OUT     2:1/2"), 1);
    // "Add" marks a copy into a packet that was already there; the line for node 3, which had
    // none, goes without it.
    EXPECT_EQ(count_of(log, "Copy 00010004.CUT -> OUTB         Add 2:1/4"), 1);
    EXPECT_EQ(count_of(log, "Copy 00010003.CUT -> OUTB             2:1/3"), 1);

    // A second opinion from another program's packet reader, whose count must match our own. This
    // stays at the end because the skip leaves the test, and by then the checks above have been
    // made.
    for (const char* p : {"00010002.out", "00010004.cut"}) {
        std::string report;
        int n = crashmail_read_count(read_file(dst_ + "/" + p), &report);
        if (n == -2) GTEST_SKIP() << "crashmail is not installed";
        EXPECT_EQ(n, static_cast<int>(subjects(read_file(dst_ + "/" + p)).size())) << p << "\n" << report;
    }
}

// The flags differ in folder and in case, and each must hold back its own node. Node 4 has no flag
// and has to move in the same run, and the flags found at the start must still be there
// afterwards, since they belong to someone else.
TEST_F(OutboundPassTest, ABusyNodeInEitherFolderIsLeftAndReportedOnce) {
    write_file(dst_ + "/00010002.BSY", "");
    write_file(src_ + "/00010003.bsy", "");
    write_file(src_ + "/00010002.out", packet_of({"2"}));
    write_file(src_ + "/00010002.flo", "/a\n");
    write_file(src_ + "/00010003.out", packet_of({"3"}));
    write_file(src_ + "/00010004.out", packet_of({"4"}));

    RunResult r = run();
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(list_dir(src_), (std::vector<std::string>{"00010002.flo", "00010002.out", "00010003.bsy",
                                                        "00010003.out"}));
    EXPECT_EQ(list_dir(dst_), (std::vector<std::string>{"00010002.BSY", "00010004.out"}));
    std::vector<std::string> log = texts();
    // Each waiting file gets its own line, so node 2 is named twice, once for the packet and once
    // for the flow file.
    EXPECT_EQ(count_of(log, "Busy 00010002.OUT -> OUTB             2:1/2"), 1);
    EXPECT_EQ(count_of(log, "Busy 00010002.FLO -> OUTB             2:1/2"), 1);
    EXPECT_EQ(count_of(log, "Busy 00010003.OUT -> OUTB             2:1/3"), 1);
    EXPECT_EQ(count_of(log, "Mail is still pending.  NOWAIT was specified."), 1);
}

// Nothing removes the flag, so the run can only give up: it ends with 255 and the packet stays in
// the source. However often it looks again while waiting, the busy line must be logged once.
TEST_F(OutboundPassTest, AWaitingRunRetriesAndReportsBusyOnce) {
    write_file(dst_ + "/00010002.bsy", "");
    write_file(src_ + "/00010002.out", packet_of({"2"}));
    RunResult r = run("WAIT 5\n", {{"TARNWICK_FAULTS", "clock=1000000"}});
    EXPECT_EQ(r.exit_code, 255) << r.err;
    std::vector<std::string> log = texts();
    EXPECT_EQ(count_of(log, "Busy 00010002.OUT -> OUTB             2:1/2"), 1);
    EXPECT_EQ(count_of(log, "Waiting for busy nodes.  Any key aborts."), 1);
    EXPECT_TRUE(file_exists(src_ + "/00010002.out"));
    EXPECT_EQ(list_dir(dst_), std::vector<std::string>{"00010002.bsy"});
}

// A journal no run can put right is mail left by a failure even when the
// source holds nothing: the run ends 255 at once, without waiting for it.
TEST_F(OutboundPassTest, AJournalThatCannotBePutRightEndsWith255WithoutWaiting) {
    // This text cannot be read as a journal, and the file has to survive unchanged rather than be
    // deleted as rubbish.
    write_file(dst_ + "/00010002.twj", "not a journal");
    RunResult r = run("WAIT 5\n", {{"TARNWICK_FAULTS", "clock=1000000"}});
    EXPECT_EQ(r.exit_code, 255) << r.err;
    EXPECT_EQ(read_file(dst_ + "/00010002.twj"), "not a journal");
    std::vector<std::string> log = texts();
    EXPECT_EQ(count_of(log, "Waiting for busy nodes.  Any key aborts."), 0);
    EXPECT_EQ(log.back(), "End Tarnwick version 1.20");
}

TEST_F(OutboundPassTest, ADiskFullLeavesBothSidesAsTheyWereUntilTheNextRun) {
    std::string old = packet_of({"old"}, 5000);
    write_file(dst_ + "/00010002.out", old);
    write_file(dst_ + "/00010002.flo", "/old\n");
    write_file(src_ + "/00010002.out", packet_of({"new"}, 40000));
    write_file(src_ + "/00010002.flo", "/new\n");
    // The path at the end of the fault string is the common beginning of the packet and the flow
    // file in the destination, and both are checked below.
    RunResult r = run("NOWAIT\n", {{"TARNWICK_FAULTS", "write:2:short=7:persist:outb/00010002"}});
    // Mail left in the source by a failure: not a run that left nothing behind.
    EXPECT_EQ(r.exit_code, 255) << r.err;
    // Compared byte for byte, not by subjects, so that even a few bytes left over from the broken
    // append would fail the test.
    EXPECT_EQ(read_file(dst_ + "/00010002.out"), old);
    EXPECT_EQ(read_file(dst_ + "/00010002.flo"), "/old\n");
    EXPECT_TRUE(file_exists(src_ + "/00010002.out"));
    EXPECT_TRUE(file_exists(src_ + "/00010002.flo"));
    EXPECT_TRUE(leftovers(src_).empty());
    EXPECT_TRUE(leftovers(dst_).empty());
    std::string err = r.err;
    EXPECT_NE(err.find("Unable to write"), std::string::npos) << err;

    // The same mail without the fault. A half-finished first attempt would show here as a doubled
    // message, a repeated line or an unreadable packet.
    r = run();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(subjects(read_file(dst_ + "/00010002.out")), (std::vector<std::string>{"Test old", "Test new"}));
    EXPECT_EQ(read_file(dst_ + "/00010002.flo"), "/old\n/new\n");
    EXPECT_TRUE(list_dir(src_).empty());
}

TEST_F(OutboundPassTest, ARefusedDestinationIsPending) {
    write_file(src_ + "/00010002.flo", "/new\n");
    RunResult r = run("NOWAIT\n", {{"TARNWICK_FAULTS", "open:1:13:persist:outb/00010002.flo"}});
    EXPECT_EQ(r.exit_code, 255) << r.err;
    EXPECT_EQ(read_file(src_ + "/00010002.flo"), "/new\n");
    EXPECT_TRUE(leftovers(src_).empty());
    EXPECT_TRUE(leftovers(dst_).empty());
    std::vector<std::string> log = texts();
    // The log gives the path in DOS style, so the expected text is built from a copy of dst_:
    // /tmp/x/outb becomes \TMP\X\OUTB, followed by \00010002.FLO.
    EXPECT_EQ(count_of(log, "Unable to open " + std::string([this] {
                  std::string d = dst_;
                  for (char& c : d) c = c == '/' ? '\\' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                  return d;
              }()) + "\\00010002.FLO"),
              1);
}

// Bundles named by "#" lines that lie in the source outbound move into the
// destination and are listed by their absolute path in its real case, also
// when the folders are configured relative to the working directory.
TEST_F(OutboundPassTest, BundlesMoveAndAreListedByAbsolutePath) {
    make_dir(t_ / "Tosser");
    make_dir(t_ / "outb");
    write_file(t_ / "Tosser/0001000a.th3", "first bundle");
    write_file(t_ / "Tosser/0001000b.fr1", "second bundle");
    write_file(t_ / "elsewhere.zip", "not moved");
    // Four cases in one file: an absolute path in the wrong case, a path relative to the working
    // directory, a bundle outside the source folder, and one that does not exist. The first two
    // are expected to move; the other lines must come through unchanged.
    write_file(t_ / "Tosser/0001000a.flo", "#" + t_.path() + "/TOSSER/0001000A.TH3\n#Tosser/0001000b.fr1\n#" +
                                               t_.path() + "/elsewhere.zip\n#" + t_.path() + "/Tosser/gone.we0\n");
    write_file(t_ / "tarnwick.cfg", "NOWAIT\nLOG tw.log\nCOPY 2 Tosser outb\n");
    RunResult r = run_tarnwick({}, t_.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;

    std::vector<std::string> placed;
    // The names of the placed bundles depend on the day of the run, so they are not written into
    // the test. Each bundle is found by its content instead, which works because the two contents
    // differ.
    for (const std::string& n : list_dir(t_ / "outb")) {
        if (n != "0001000a.flo") placed.push_back(n);
    }
    ASSERT_EQ(placed.size(), 2u) << r.err;
    std::map<std::string, std::string> by_content;
    for (const std::string& n : placed) by_content[read_file(t_ / ("outb/" + n))] = n;
    // These checks guard the lookups below, where operator[] would quietly add an empty name for a
    // content that is not there.
    ASSERT_EQ(by_content.count("first bundle"), 1u);
    ASSERT_EQ(by_content.count("second bundle"), 1u);
    EXPECT_EQ(read_file(t_ / "outb/0001000a.flo"), "#" + t_ / ("outb/" + by_content["first bundle"]) + "\n#" +
                                                       t_ / ("outb/" + by_content["second bundle"]) + "\n#" +
                                                       t_.path() + "/elsewhere.zip\n#" + t_.path() +
                                                       "/Tosser/gone.we0\n");  // a missing bundle's line is kept
    EXPECT_EQ(list_dir(t_ / "Tosser"), std::vector<std::string>{"Out"});  // the fixture's own folder
    EXPECT_EQ(read_file(t_ / "elsewhere.zip"), "not moved");
    EXPECT_TRUE(leftovers(t_ / "outb").empty());
}

}  // namespace
