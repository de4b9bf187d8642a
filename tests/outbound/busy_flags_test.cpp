// Busy flags: atomic creation, the two flags of a node, the busy report.
#include <gtest/gtest.h>

#include <string>

#include "outbound/busy_flags.h"
#include "run/dos.h"
#include "run/dos_fault.h"
#include "support/outbound_fixture.h"

namespace {

class BusyFlagsTest : public OutboundTest {
protected:
    std::string dflag() const { return entry.destination + std::string("00010002.BSY"); }
};

TEST(BusyFlagPath, ReplacesTheExtension) {
    char out[PATH_SIZE];
    ASSERT_TRUE(busy_flag_path(out, "\\OUT\\", "00010002.CLO"));
    EXPECT_STREQ(out, "\\OUT\\00010002.BSY");
    ASSERT_TRUE(busy_flag_path(out, "\\OUT\\", "NODOT"));
    EXPECT_STREQ(out, "\\OUT\\NODOT.BSY");
    std::string long_dir = "\\" + std::string(131, 'A') + "\\";
    EXPECT_FALSE(busy_flag_path(out, long_dir.c_str(), "00010002.CLO"));  // 133 + 12 > 143
}

TEST_F(BusyFlagsTest, MakesALowerCaseFlagOpenAndLeavesNoTemporary) {
    ASSERT_EQ(create_flag(dflag().c_str()), 0);
    EXPECT_GE(flag_handle, 0);
    dos_close(flag_handle);
    EXPECT_EQ(list_dir(dst_dir()), std::vector<std::string>{"00010002.bsy"});
    EXPECT_EQ(read_file(dst("00010002.bsy")), "");
}

TEST_F(BusyFlagsTest, WritesTheTaskNumberIntoTheFlag) {
    settings.task_number = 10;
    std::snprintf(settings.task_ext, sizeof settings.task_ext, ".0a");
    ASSERT_EQ(create_flag(dflag().c_str()), 0);
    dos_close(flag_handle);
    EXPECT_EQ(read_file(dst("00010002.bsy")), std::string("0a\n\0", 4));
    EXPECT_EQ(list_dir(dst_dir()).size(), 1u);
}

TEST_F(BusyFlagsTest, AnExistingFlagInAnyCaseIsBusy) {
    write_file(dst("00010002.BSY"), "binkd");
    EXPECT_EQ(create_flag(dflag().c_str()), -1);
    EXPECT_EQ(list_dir(dst_dir()), std::vector<std::string>{"00010002.BSY"});
    EXPECT_EQ(read_file(dst("00010002.BSY")), "binkd");
}

TEST_F(BusyFlagsTest, ALeftOverTemporaryRefusesEveryFlag) {
    write_file(dst("tarnwick.00"), "");
    EXPECT_EQ(create_flag(dflag().c_str()), -1);
    EXPECT_NE(log().find("File exists " + std::string(entry.destination) + "TARNWICK.00"), std::string::npos) << log();
    EXPECT_EQ(list_dir(dst_dir()), std::vector<std::string>{"tarnwick.00"});
}

TEST_F(BusyFlagsTest, ARefusedRenameLeavesNothing) {
    fault_arm(fail_plan(FaultOp::Rename, 1, DOS_EEXIST));
    EXPECT_EQ(create_flag(dflag().c_str()), -1);
    EXPECT_TRUE(list_dir(dst_dir()).empty());
}

TEST_F(BusyFlagsTest, AFlagThatCannotBeReopenedIsRemovedAgain) {
    // The first open is the temporary's exclusive create, the second the reopen.
    fault_arm(fail_plan(FaultOp::Open, 2, DOS_EACCES, "", true));
    EXPECT_EQ(create_flag(dflag().c_str()), 1);
    EXPECT_EQ(flag_handle, -1);
    EXPECT_TRUE(list_dir(dst_dir()).empty());
    EXPECT_NE(log().find("Permission denied " + dflag()), std::string::npos) << log();
}

TEST_F(BusyFlagsTest, ClaimTakesBothFlagsAndClosesThem) {
    ASSERT_EQ(claim_node(entry.destination, "00010002.CLO", entry.source), 0);
    EXPECT_EQ(list_dir(dst_dir()), std::vector<std::string>{"00010002.bsy"});
    EXPECT_EQ(list_dir(src_dir()), std::vector<std::string>{"00010002.bsy"});
    EXPECT_EQ(log(), "");
}

struct BusyCase {
    const char* what;
    bool dest_flag;       // held by someone else in the destination
    bool source_flag;     // held by someone else in the source
    bool same_folders;    // the entry copies a folder onto itself
};

void PrintTo(const BusyCase& c, std::ostream* os) {
    *os << c.what;
}

class ClaimBusyTest : public BusyFlagsTest, public ::testing::WithParamInterface<BusyCase> {};

TEST_P(ClaimBusyTest, LeavesNothingOfItsOwnAndReportsOnce) {
    const BusyCase& c = GetParam();
    if (c.dest_flag) write_file(dst("00010002.BSY"), "x");
    if (c.source_flag) write_file(src("00010002.Bsy"), "x");
    std::string source_dir = c.same_folders ? entry.destination : entry.source;
    auto before_dst = list_dir(dst_dir());
    auto before_src = list_dir(src_dir());
    EXPECT_EQ(claim_node(entry.destination, "00010002.CLO", source_dir.c_str()), -1);
    EXPECT_EQ(claim_node(entry.destination, "00010002.CLO", source_dir.c_str()), -1);
    EXPECT_EQ(list_dir(dst_dir()), before_dst);
    EXPECT_EQ(list_dir(src_dir()), before_src);
    std::string text = log();
    std::string busy = "TRWK Busy 00010002.CLO -> DST              2:1/2\n";
    EXPECT_NE(text.find(busy), std::string::npos) << text;
    EXPECT_EQ(text.find(busy), text.rfind(busy)) << "reported twice: " << text;
}

INSTANTIATE_TEST_SUITE_P(Cases, ClaimBusyTest,
                         ::testing::Values(BusyCase{"destination", true, false, false},
                                           BusyCase{"source", false, true, false},
                                           BusyCase{"same folders", false, false, true}),
                         [](const auto& p) {
                             std::string n = p.param.what;
                             for (char& ch : n) if (ch == ' ') ch = '_';
                             return n;
                         });

TEST_F(BusyFlagsTest, BusyIsReportedOncePerNamePerRun) {
    EXPECT_EQ(note_busy("00010002.CLO"), -1);
    EXPECT_EQ(note_busy("00010002.CLO"), -1);
    EXPECT_EQ(note_busy("00010002.clo"), -1);  // names compare exactly
    EXPECT_EQ(note_busy("00010003.CUT"), -1);
    std::string text = log();
    int lines = 0;
    for (std::size_t at = text.find("Busy "); at != std::string::npos; at = text.find("Busy ", at + 1)) ++lines;
    EXPECT_EQ(lines, 3) << text;
}

}  // namespace
