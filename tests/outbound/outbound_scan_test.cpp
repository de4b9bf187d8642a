// The outbound scan: which names are handled, the node's run state, the busy
// flags around each file, and what counts as pending.
#include <gtest/gtest.h>

#include <string>

#include "outbound/outbound_scan.h"
#include "platform/dos.h"
#include "platform/dos_path.h"
#include "platform/fault/dos_fault.h"
#include "support/outbound_fixture.h"
#include "support/ftn_files.h"
#include "support/packets.h"

namespace {

class ScanTest : public OutboundTest {
protected:
    // Scans every kind: pending when one of the scans was.
    Outcome scan_all() {
        bool pending = false;
        for (OutboundKind kind : {OutboundKind::flow, OutboundKind::packet, OutboundKind::request}) {
            pending |= scan(kind) == Outcome::pending;
        }
        return pending ? Outcome::pending : Outcome::moved;
    }
    Outcome scan(OutboundKind kind) { return scan_outbound(h_->run, entry, kind); }
};

TEST_F(ScanTest, MovesEveryKindAndLeavesNoFlag) {
    std::string pkt = make_packet({{}, {}, {netmail("one")}});
    write_file(src("00010002.cut"), pkt);
    write_file(src("00010002.FLO"), "/files/A.zip\n");
    write_file(src("0001000a.req"), "FILES\n");
    write_file(dst("00010002.hlo"), "/files/b.zip\n");
    EXPECT_EQ(scan_all(), Outcome::moved);
    EXPECT_TRUE(list_dir(src_dir()).empty());
    EXPECT_EQ(list_dir(dst_dir()), (std::vector<std::string>{"00010002.cut", "00010002.flo", "0001000a.req"}));
    EXPECT_EQ(read_file(dst("00010002.cut")), pkt);
    EXPECT_EQ(read_file(dst("00010002.flo")), "/files/b.zip\n/files/A.zip\n");
    EXPECT_EQ(read_file(dst("0001000a.req")), "FILES\n");
    std::string text = log();
    EXPECT_NE(text.find("Ren  00010002.HLO as 00010002.FLO     2:1/2\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Copy 0001000A.REQ -> DST" + std::string(14, ' ') + "2:1/10\n"), std::string::npos) << text;
}

TEST_F(ScanTest, NodeAddressAndLabelComeFromTheNameAndTheEntry) {
    make_dir(tmp_ / "a very long outbound name");
    entry.destination = dos_dir(tmp_ / "a very long outbound name");
    write_file(src("0001ffff.cut"), make_packet({}));
    EXPECT_EQ(scan(OutboundKind::packet), Outcome::moved);
    EXPECT_NE(log().find("Copy 0001FFFF.CUT -> A VERY LONG      2:1/65535\n"), std::string::npos) << log();
}

TEST_F(ScanTest, NamesThatAreNotEightHexDigitsAreLeftAlone) {
    for (const char* n : {"0001000g.out", "1234.out", "0001-002.flo", "abcdefgh.req"}) write_file(src(n), "x");
    EXPECT_EQ(scan_all(), Outcome::moved);
    EXPECT_EQ(list_dir(src_dir()).size(), 4u);
    EXPECT_TRUE(list_dir(dst_dir()).empty());
    EXPECT_EQ(log(), "");
}

TEST_F(ScanTest, NoOutSkipsNormalFlavourOnly) {
    h_->settings.no_out = true;
    write_file(src("00010002.out"), make_packet({}));
    write_file(src("00010002.flo"), "/a\n");
    EXPECT_EQ(scan_all(), Outcome::moved);
    EXPECT_EQ(list_dir(src_dir()), std::vector<std::string>{"00010002.out"});
    EXPECT_EQ(list_dir(dst_dir()), std::vector<std::string>{"00010002.flo"});
    EXPECT_EQ(log().find("Busy"), std::string::npos);
}

TEST_F(ScanTest, ABusyNodeIsPendingAndReportedOnce) {
    write_file(dst("00010002.BSY"), "");
    write_file(src("00010002.out"), "pkt");
    write_file(src("00010003.out"), make_packet({}));
    EXPECT_EQ(scan(OutboundKind::packet), Outcome::pending);
    EXPECT_EQ(scan(OutboundKind::packet), Outcome::pending);
    EXPECT_EQ(read_file(src("00010002.out")), "pkt");
    EXPECT_FALSE(file_exists(src("00010003.out")));
    EXPECT_EQ(list_dir(dst_dir()), (std::vector<std::string>{"00010002.BSY", "00010003.out"}));
    std::string text = log();
    EXPECT_NE(text.find("Busy 00010002.OUT"), std::string::npos);
    EXPECT_EQ(text.find("Busy 00010002.OUT"), text.rfind("Busy 00010002.OUT")) << text;
}

// One node's busy flags become the next one's: each outbound names one new
// flag file for the whole scan, renamed from node to node (and kept between
// two under the folder's flag temporary), and none is left when the scan
// ends. A mailer's flag under a node's name keeps that node busy, and the
// spare goes on to the node after it.
TEST_F(ScanTest, OneNodesBusyFlagsBecomeTheNextOnes) {
    for (const char* n : {"00010002.out", "00010003.out", "00010004.out", "00010005.out"}) {
        write_file(src(n), make_packet({}));
    }
    write_file(dst("00010004.bsy"), "");
    fault_clear();
    EXPECT_EQ(scan(OutboundKind::packet), Outcome::pending);
    EXPECT_EQ(fault_calls(FaultOp::Link), 2);
    EXPECT_EQ(list_dir(src_dir()), std::vector<std::string>{"00010004.out"});
    EXPECT_EQ(list_dir(dst_dir()),
              (std::vector<std::string>{"00010002.out", "00010003.out", "00010004.bsy", "00010005.out"}));
    EXPECT_NE(log().find("Busy 00010004.OUT"), std::string::npos) << log();
}

// A node's file in two spellings (a case-sensitive folder) moves whole in
// one scan: the second spelling's claim finds the node's flags the first
// one let go still there, and takes them back as its own.
TEST_F(ScanTest, BothSpellingsOfANodesFileMoveInOneScan) {
    const std::string one = make_packet({{}, {}, {netmail("one")}});
    const std::string two = make_packet({{}, {}, {netmail("two")}});
    write_file(src("00010002.OUT"), one);
    write_file(src("00010002.out"), two);
    EXPECT_EQ(scan(OutboundKind::packet), Outcome::moved);
    EXPECT_TRUE(list_dir(src_dir()).empty());
    EXPECT_EQ(list_dir(dst_dir()), std::vector<std::string>{"00010002.out"});
    PacketCheck p = check_packet(read_file(dst("00010002.out")));
    EXPECT_TRUE(p.ok) << p.error;
    EXPECT_EQ(p.subjects.size(), 2u);
    EXPECT_EQ(log().find("Busy"), std::string::npos) << log();
}

TEST_F(ScanTest, ADestinationRefusedWithThirteenIsPending) {
    const std::string pkt = make_packet({{}, {}, {netmail("new")}});
    write_file(src("00010002.out"), pkt);
    fault_arm(fail_plan(FaultOp::Open, 1, dos_error_number(DosError::access), "/dst/00010002.out", true));
    EXPECT_EQ(scan(OutboundKind::packet), Outcome::pending);
    fault_clear();
    EXPECT_EQ(read_file(src("00010002.out")), pkt);
    EXPECT_TRUE(strays().empty());
}

TEST_F(ScanTest, ASourceThatCannotBeOpenedIsNotPending) {
    write_file(src("00010002.out"), "pkt");
    fault_arm(fail_plan(FaultOp::Open, 1, dos_error_number(DosError::access), "/src/00010002.out", true));
    EXPECT_EQ(scan(OutboundKind::packet), Outcome::failed);
    fault_clear();
    EXPECT_EQ(read_file(src("00010002.out")), "pkt");
    EXPECT_TRUE(list_dir(dst_dir()).empty());
    EXPECT_NE(log().find("Permission denied " + std::string(entry.source) + "00010002.OUT"), std::string::npos);
}

TEST_F(ScanTest, AFailedMergeOtherwiseKeepsTheSourceWithoutPending) {
    write_file(dst("00010002.out"), make_packet({{}, {}, {netmail("old")}}));
    std::string old = read_file(dst("00010002.out"));
    write_file(src("00010002.out"), make_packet({{}, {}, {netmail("new")}}));
    fault_arm(short_plan(1, 1, "/dst/00010002.out"));
    EXPECT_EQ(scan(OutboundKind::packet), Outcome::failed);
    fault_clear();
    EXPECT_TRUE(file_exists(src("00010002.out")));
    EXPECT_TRUE(same_bytes(read_file(dst("00010002.out")), old));
    EXPECT_TRUE(strays().empty());
}

TEST_F(ScanTest, ANodeWhoseJournalCannotBeReadIsLeftAlone) {
    write_file(dst("00010002.twj"), "not a journal");
    write_file(dst("00010002.out"), "old");
    write_file(src("00010002.out"), "new");
    EXPECT_EQ(scan(OutboundKind::packet), Outcome::failed);
    EXPECT_EQ(read_file(src("00010002.out")), "new");
    EXPECT_EQ(read_file(dst("00010002.out")), "old");
    EXPECT_EQ(read_file(dst("00010002.twj")), "not a journal");
    // Whether the destination is whole cannot be told: its flags stay.
    EXPECT_EQ(strays(), (std::vector<std::string>{src_dir() + "/00010002.bsy", dst_dir() + "/00010002.bsy"}));
    EXPECT_NE(log().find("! "), std::string::npos) << log();
}

// A source that cannot be renamed could not be deleted either: it is not
// merged at all, said once per run, not waited for, and counted as mail left
// by a failure.
TEST_F(ScanTest, ASourceThatCannotBeClaimedIsNotMerged) {
    std::string old = make_packet({{}, {}, {netmail("old")}});
    std::string pkt = make_packet({{}, {}, {netmail("new")}});
    write_file(dst("00010002.out"), old);
    write_file(src("00010002.out"), pkt);
    fault_arm(fail_plan(FaultOp::Rename, 1, dos_error_number(DosError::access), "/src/00010002.ou$", true));
    for (int pass = 1; pass <= 3; ++pass) {
        EXPECT_EQ(scan(OutboundKind::packet), Outcome::failed) << "pass " << pass;
    }
    fault_clear();
    EXPECT_EQ(read_file(src("00010002.out")), pkt);
    EXPECT_TRUE(same_bytes(read_file(dst("00010002.out")), old));
    EXPECT_EQ(list_dir(src_dir()), (std::vector<std::string>{"00010002.out"}));
    EXPECT_EQ(list_dir(dst_dir()), (std::vector<std::string>{"00010002.out"}));
    std::string line = "TRWK Unable to remove " + std::string(entry.source) + "00010002.OUT (" +
                       dos_error_text(DosError::access) + "), not moved\n";
    std::string text = log();
    ASSERT_NE(text.find(line), std::string::npos) << text;
    EXPECT_EQ(text.find(line), text.rfind(line)) << "reported more than once: " << text;
    EXPECT_EQ(text.find("Copy"), std::string::npos) << text;
    EXPECT_TRUE(strays().empty());
}

// A claim that cannot be deleted after the commit keeps its journal: the next
// pass that finds mail of the node finishes the job first; the claim's mail
// is not merged again.
TEST_F(ScanTest, AClaimLeftByTheCommitIsDeletedByTheNextPassNotMergedAgain) {
    std::string pkt = make_packet({{}, {}, {netmail("new")}});
    write_file(src("00010002.out"), pkt);
    fault_arm(fail_plan(FaultOp::Delete, 1, dos_error_number(DosError::access), "/src/00010002.ou$", true));
    EXPECT_EQ(scan(OutboundKind::packet), Outcome::moved);
    fault_clear();
    EXPECT_EQ(read_file(dst("00010002.out")), pkt);
    EXPECT_EQ(list_dir(src_dir()), (std::vector<std::string>{"00010002.ou$"}));
    EXPECT_TRUE(file_exists(dst("00010002.twj")));
    EXPECT_NE(log().find("Unable to delete"), std::string::npos) << log();
    std::string next = make_packet({{}, {}, {netmail("next")}});
    write_file(src("00010002.out"), next);
    EXPECT_EQ(scan(OutboundKind::packet), Outcome::moved);
    PacketCheck merged = check_packet(read_file(dst("00010002.out")));
    EXPECT_TRUE(merged.ok) << merged.error;
    EXPECT_EQ(merged.subjects, (std::vector<std::string>{"Test new", "Test next"}));
    EXPECT_TRUE(list_dir(src_dir()).empty());
    EXPECT_EQ(list_dir(dst_dir()), (std::vector<std::string>{"00010002.out"}));
    EXPECT_NE(log().find("Interrupted run finished for 2:1/2\n"), std::string::npos) << log();
    EXPECT_TRUE(strays().empty());
}

// A claim rolled back while a tosser wrote a new packet under its name stays
// as it is: the scan merges it first, then the new packet, each once.
TEST_F(ScanTest, AClaimLeftBesideANewFileIsMergedFirstAndOnce) {
    write_file(src("00010002.ou$"), make_packet({{}, {}, {netmail("older")}}));
    write_file(src("00010002.out"), make_packet({{}, {}, {netmail("newer")}}));
    EXPECT_EQ(scan(OutboundKind::packet), Outcome::moved);
    PacketCheck merged = check_packet(read_file(dst("00010002.out")));
    EXPECT_TRUE(merged.ok) << merged.error;
    EXPECT_EQ(merged.subjects, (std::vector<std::string>{"Test older", "Test newer"}));
    EXPECT_TRUE(list_dir(src_dir()).empty());
    EXPECT_EQ(list_dir(dst_dir()), (std::vector<std::string>{"00010002.out"}));
    EXPECT_TRUE(strays().empty());
}

// A disk that refuses every write from the append's first (or a later) one
// on: the undo is a cut and writes nothing, so the packet ends as it was.
TEST_F(ScanTest, AnAppendThatCannotWriteIsUndoneWithoutAWrite) {
    for (int first_failing : {1, 2}) {
        SCOPED_TRACE("failing from write " + std::to_string(first_failing));
        fresh_run();
        for (const std::string& d : {src_dir(), dst_dir()}) {
            for (const std::string& n : list_dir(d)) std::remove((d + "/" + n).c_str());
        }
        std::string old = make_packet({{}, {}, {netmail("old")}});
        write_file(dst("00010002.out"), old);
        write_file(src("00010002.out"), make_packet({{}, {}, {netmail("new", 40000)}}));
        fault_arm(fail_plan(FaultOp::Write, first_failing, dos_error_number(DosError::unknown), "/dst/00010002.out",
                            true));
        EXPECT_EQ(scan(OutboundKind::packet), Outcome::failed);
        fault_clear();
        EXPECT_TRUE(same_bytes(read_file(dst("00010002.out")), old));
        EXPECT_EQ(list_dir(src_dir()), (std::vector<std::string>{"00010002.out"}));
        EXPECT_EQ(list_dir(dst_dir()), (std::vector<std::string>{"00010002.out"}));
        EXPECT_NE(log().find("Unable to write output file"), std::string::npos) << log();
        EXPECT_EQ(log().find("Unable to undo"), std::string::npos) << log();
    }
}

// An undo that fails leaves the packet damaged: its flags stay, so that no
// mailer sends it, one line names it, and the next run finishes the undo.
TEST_F(ScanTest, AFailedUndoKeepsTheFlagsAndTheNextRunFinishesIt) {
    std::string old = make_packet({{}, {}, {netmail("old")}});
    write_file(dst("00010002.out"), old);
    write_file(src("00010002.out"), make_packet({{}, {}, {netmail("new", 40000)}}));
    // The append fails at its second write; the cut back fails too.
    fault_arm(fail_plan(FaultOp::Write, 2, dos_error_number(DosError::unknown), "/dst/00010002.out", true));
    fault_arm(fail_plan(FaultOp::Truncate, 1, dos_error_number(DosError::unknown), "/dst/00010002.out", true));
    EXPECT_EQ(scan(OutboundKind::packet), Outcome::failed);
    fault_clear();
    EXPECT_EQ(strays(), (std::vector<std::string>{src_dir() + "/00010002.bsy", dst_dir() + "/00010002.bsy"}));
    EXPECT_TRUE(file_exists(dst("00010002.twj")));
    std::string text = log();
    EXPECT_NE(text.find("00010002.out left damaged, busy flags kept; the next run will finish the undo\n"),
              std::string::npos)
        << text;
    // The sysop clears the flags; the next run puts the packet back and
    // moves the mail once.
    remove_strays();
    fresh_run();
    // The first pass rolls back (the claim goes back under its name), the
    // second moves the packet.
    EXPECT_EQ(scan(OutboundKind::packet), Outcome::moved);
    EXPECT_EQ(scan(OutboundKind::packet), Outcome::moved);
    PacketCheck merged = check_packet(read_file(dst("00010002.out")));
    EXPECT_TRUE(merged.ok) << merged.error;
    EXPECT_EQ(merged.subjects, (std::vector<std::string>{"Test old", "Test new"}));
    EXPECT_TRUE(list_dir(src_dir()).empty());
    EXPECT_TRUE(strays().empty());
}

TEST_F(ScanTest, AJournalHeldByAnotherProgramMakesTheNodePending) {
    write_file(dst("00010002.twj"), "TWJ1");
    write_file(src("00010002.out"), "new");
    fault_arm(fail_plan(FaultOp::Open, 1, dos_error_number(DosError::access), "00010002.twj", true));
    EXPECT_EQ(scan(OutboundKind::packet), Outcome::pending);
    fault_clear();
    EXPECT_EQ(read_file(src("00010002.out")), "new");
    EXPECT_FALSE(file_exists(dst("00010002.out")));
    EXPECT_TRUE(strays().empty());
}

// What the recovery of the journals left is part of the pass's result: a
// journal that cannot be put right leaves its node's mail (failed, its flags
// kept); a busy node's journal waits without making the pass pending.
TEST_F(ScanTest, TheJournalsRecoveryReturnsWhatItLeft) {
    struct Case {
        const char* what;
        bool busy;
        Outcome left;
        std::vector<std::string> strays;
    };
    for (const Case& c : {Case{"unreadable", false, Outcome::failed, {src_dir() + "/00010002.bsy",
                                                                      dst_dir() + "/00010002.bsy"}},
                          Case{"busy", true, Outcome::moved, {dst_dir() + "/00010002.bsy"}}}) {
        SCOPED_TRACE(c.what);
        for (const std::string& d : {src_dir(), dst_dir()}) {
            for (const std::string& n : list_dir(d)) std::remove((d + "/" + n).c_str());
        }
        fresh_run();
        write_file(dst("00010002.twj"), "not a journal");
        if (c.busy) write_file(dst("00010002.bsy"), "");
        EXPECT_EQ(recover_journals(h_->run, entry), c.left);
        EXPECT_EQ(read_file(dst("00010002.twj")), "not a journal");
        EXPECT_EQ(strays(), c.strays);
        EXPECT_EQ(log().find(c.busy ? "! " : "Busy"), std::string::npos) << log();
    }
}

// A source folder as long as a path field allows leaves no room for a search
// pattern behind it: its mail cannot be moved, and the log must say so rather
// than pass over it as if the folder were empty.
TEST_F(ScanTest, ASourceFolderWithoutRoomForItsFilesIsReported) {
    std::string base = dos_dir(tmp_.path());
    std::string host = tmp_ / std::string(DOS_PATH_MAX - 1 - base.size(), 'l');
    make_dir(host);
    entry.source = dos_dir(host);
    ASSERT_EQ(entry.source.size(), DOS_PATH_MAX);
    write_file(host + "/00010002.out", "pkt");
    EXPECT_EQ(scan(OutboundKind::packet), Outcome::moved);
    EXPECT_EQ(read_file(host + "/00010002.out"), "pkt");
    EXPECT_NE(log().find("! "), std::string::npos) << "nothing logged";
    EXPECT_NE(log().find(std::string(entry.source) + PACKET_PATTERN), std::string::npos) << log();
}

}  // namespace
