// The outbound scan: which names are handled, the node's run state, the busy
// flags around each file, and what counts as pending.
#include <gtest/gtest.h>

#include <string>

#include "outbound/outbound_scan.h"
#include "platform/dos.h"
#include "platform/dos_path.h"
#include "platform/fault/dos_fault.h"
#include "support/outbound_fixture.h"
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
    EXPECT_EQ(scan(OutboundKind::packet), Outcome::moved);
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
    EXPECT_EQ(scan(OutboundKind::packet), Outcome::moved);
    fault_clear();
    EXPECT_TRUE(file_exists(src("00010002.out")));
    EXPECT_TRUE(same_bytes(read_file(dst("00010002.out")), old));
    EXPECT_TRUE(strays().empty());
}

TEST_F(ScanTest, ANodeWhoseJournalCannotBeReadIsLeftAlone) {
    write_file(dst("00010002.twj"), "not a journal");
    write_file(dst("00010002.out"), "old");
    write_file(src("00010002.out"), "new");
    EXPECT_EQ(scan(OutboundKind::packet), Outcome::moved);
    EXPECT_EQ(read_file(src("00010002.out")), "new");
    EXPECT_EQ(read_file(dst("00010002.out")), "old");
    EXPECT_EQ(read_file(dst("00010002.twj")), "not a journal");
    EXPECT_TRUE(strays().empty());
    EXPECT_NE(log().find("! "), std::string::npos) << log();
}

TEST_F(ScanTest, ASourceThatCannotBeDeletedIsReported) {
    write_file(src("00010002.out"), make_packet({}));
    fault_arm(fail_plan(FaultOp::Delete, 1, dos_error_number(DosError::access), "/src/00010002.out"));
    EXPECT_EQ(scan(OutboundKind::packet), Outcome::moved);
    fault_clear();
    EXPECT_NE(log().find("TRWK Unable to delete " + std::string(entry.source) + "00010002.OUT\n"), std::string::npos)
        << log();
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
