// Busy flags: atomic creation, the two flags of a node, the busy report.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/dos.h"
#include "platform/fault/dos_fault.h"
#include "store/busy_flags.h"
#include "support/outbound_fixture.h"

namespace {

// Checks how a node's busy flags are named, created, claimed and given up, using files in the
// fixture's source and destination folders. create_flag hands over one flag as a FlagFile that
// deletes the file when it is destroyed, while claim_node takes the flags of both folders and
// keeps them as long as the Claim lives. Refusals are brought about by files already there or by
// armed faults, and are judged by the folder listings and the log.
class BusyFlagsTest : public OutboundTest {
protected:
    std::string dflag() const { return entry.destination + "00010002.BSY"; }
};

TEST(BusyFlagPath, ReplacesTheExtension) {
    EXPECT_EQ(busy_flag_path("\\OUT\\", "00010002.CLO"), std::optional<std::string>("\\OUT\\00010002.BSY"));
    // A name without a dot gets the extension appended.
    EXPECT_EQ(busy_flag_path("\\OUT\\", "NODOT"), std::optional<std::string>("\\OUT\\NODOT.BSY"));
    std::string long_dir = "\\" + std::string(131, 'A') + "\\";
    EXPECT_FALSE(busy_flag_path(long_dir, "00010002.CLO"));  // 133 + 12 > 143
}

TEST_F(BusyFlagsTest, MakesALowerCaseFlagOpenAndLeavesNoTemporary) {
    std::optional<FlagFile> flag = create_flag(h_->run, dflag());
    ASSERT_TRUE(flag);
    EXPECT_TRUE(flag->file().is_open());
    // Closing gives up the handle but not the flag: the file must still be listed until the owner
    // is reset.
    flag->close();
    EXPECT_EQ(list_dir(dst_dir()), std::vector<std::string>{"00010002.bsy"});
    EXPECT_EQ(read_file(dst("00010002.bsy")), "");
    // The flag goes with its owner.
    flag.reset();
    EXPECT_TRUE(list_dir(dst_dir()).empty());
}

TEST_F(BusyFlagsTest, WritesTheTaskNumberIntoTheFlag) {
    h_->settings.task_number = 10;
    std::optional<FlagFile> flag = create_flag(h_->run, dflag());
    ASSERT_TRUE(flag);
    flag->close();
    // Task 10 is written as two lower-case hex digits, 0a, then a newline and a NUL. The length 4
    // is needed, since a plain literal would end before the NUL.
    EXPECT_EQ(read_file(dst("00010002.bsy")), std::string("0a\n\0", 4));
    EXPECT_EQ(list_dir(dst_dir()).size(), 1u);
}

TEST_F(BusyFlagsTest, AnExistingFlagInAnyCaseIsBusy) {
    // The host may tell 00010002.BSY from 00010002.bsy, so a lower-case flag could otherwise be
    // created beside this one.
    write_file(dst("00010002.BSY"), "binkd");
    EXPECT_FALSE(create_flag(h_->run, dflag()));
    EXPECT_EQ(list_dir(dst_dir()), std::vector<std::string>{"00010002.BSY"});
    EXPECT_EQ(read_file(dst("00010002.BSY")), "binkd");
}

TEST_F(BusyFlagsTest, ALeftOverTemporaryRefusesEveryFlag) {
    write_file(dst("tarnwick.00"), "");
    EXPECT_FALSE(create_flag(h_->run, dflag()));
    // The log names the temporary, not the flag, so the sysop can see which file stands in the
    // way. It is not deleted here.
    EXPECT_NE(log().find("File exists " + entry.destination + "TARNWICK.00"), std::string::npos) << log();
    EXPECT_EQ(list_dir(dst_dir()), std::vector<std::string>{"tarnwick.00"});
}

TEST_F(BusyFlagsTest, ARefusedRenameLeavesNothing) {
    // The refusal comes when the temporary already exists under its own name, so the empty folder
    // shows that it was cleaned up.
    fault_arm(fail_plan(FaultOp::Rename, 1, dos_error_number(DosError::exists)));
    EXPECT_FALSE(create_flag(h_->run, dflag()));
    EXPECT_TRUE(list_dir(dst_dir()).empty());
}

TEST_F(BusyFlagsTest, AFlagThatCannotBeReopenedIsRemovedAgain) {
    // The first open is the temporary's exclusive create, the second the reopen.
    fault_arm(fail_plan(FaultOp::Open, 2, dos_error_number(DosError::access), "", true));
    // By the reopen the file already bears the flag's name, as the log line shows; left there, it
    // would keep the node busy.
    EXPECT_FALSE(create_flag(h_->run, dflag()));
    EXPECT_TRUE(list_dir(dst_dir()).empty());
    EXPECT_NE(log().find("Permission denied " + dflag()), std::string::npos) << log();
}

TEST_F(BusyFlagsTest, ClaimTakesBothFlagsAndClosesThem) {
    // Declared outside the inner block so that the job outlives the claim made from it.
    std::unique_ptr<FileJob> job = h_->job(entry, "00010002.CLO");
    {
        Claim claim = claim_node(*job);
        ASSERT_TRUE(claim.held);
        EXPECT_EQ(list_dir(dst_dir()), std::vector<std::string>{"00010002.bsy"});
        EXPECT_EQ(list_dir(src_dir()), std::vector<std::string>{"00010002.bsy"});
        EXPECT_EQ(log(), "");
    }
    // Both flags go with the claim.
    EXPECT_TRUE(list_dir(dst_dir()).empty());
    EXPECT_TRUE(list_dir(src_dir()).empty());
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
    CopyEntry claimed = entry;
    // Both flags would then have one path, so the claim's own first flag stands in the way of its
    // second.
    if (c.same_folders) claimed.source = entry.destination;
    // Taken after the foreign flags are written: equal listings later mean that those stayed and
    // that the claim left none of its own.
    auto before_dst = list_dir(dst_dir());
    auto before_src = list_dir(src_dir());
    for (int pass = 0; pass < 2; ++pass) {
        // Each pass gets a new job, so the memory of what was reported must outlast a single job.
        std::unique_ptr<FileJob> job = h_->job(claimed, "00010002.CLO");
        Claim claim = claim_node(*job);
        EXPECT_FALSE(claim.held) << "pass " << pass;
        EXPECT_EQ(claim.refused, Outcome::pending) << "pass " << pass;
    }
    EXPECT_EQ(list_dir(dst_dir()), before_dst);
    EXPECT_EQ(list_dir(src_dir()), before_src);
    std::string text = log();
    std::string busy = "TRWK Busy 00010002.CLO -> DST              2:1/2\n";
    EXPECT_NE(text.find(busy), std::string::npos) << text;
    // The first and last places found are the same only if the line occurs once.
    EXPECT_EQ(text.find(busy), text.rfind(busy)) << "reported twice: " << text;
}

INSTANTIATE_TEST_SUITE_P(Cases, ClaimBusyTest,
                         ::testing::Values(BusyCase{"destination", true, false, false},
                                           BusyCase{"source", false, true, false},
                                           BusyCase{"same folders", false, false, true}),
                         [](const auto& p) {
                             std::string n = p.param.what;
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, so "same folders" becomes same_folders.
                             for (char& ch : n) if (ch == ' ') ch = '_';
                             return n;
                         });

TEST_F(BusyFlagsTest, BusyIsReportedOncePerNamePerRun) {
    // names compare exactly: the lower-case one is reported as well
    for (const char* name : {"00010002.CLO", "00010002.CLO", "00010002.clo", "00010003.CUT"}) {
        note_busy(*h_->job(entry, name));
    }
    std::string text = log();
    int lines = 0;
    for (std::size_t at = text.find("Busy "); at != std::string::npos; at = text.find("Busy ", at + 1)) ++lines;
    // Four calls with three distinct spellings: the repeated 00010002.CLO adds no line.
    EXPECT_EQ(lines, 3) << text;
}

}  // namespace
