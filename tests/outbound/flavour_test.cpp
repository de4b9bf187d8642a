// Destination flavour resolution: which file of the node is used, renamed or
// created.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "outbound/flavour.h"
#include "platform/dos.h"
#include "platform/fault/dos_fault.h"
#include "support/outbound_fixture.h"

namespace {

// Checks how urgent each flavour letter ranks, then runs open_destination against a directory of
// prepared files. A job is made for a source name, the open picks, renames or creates a
// destination file, and the test compares the file's content, the directory listing, the job's
// path and the log. Settings and existing files have to be in place before the open, since they
// decide the choice. The failure tests arm a single fault first and check the result returned and
// what is left on disk.
TEST(FlavourUrgency, FollowsThePriorityWithImmediateOnTop) {
    const char* letters = "HOFDCI";
    for (int i = 0; letters[i] != '\0'; ++i) {
        EXPECT_EQ(flavour_urgency(letters[i]), i) << letters[i];
        // In ASCII a lower-case letter lies 32 above its capital, so 'H' (72) becomes 'h' (104)
        // and must rank the same.
        EXPECT_EQ(flavour_urgency(static_cast<char>(letters[i] + 32)), i) << letters[i];
    }
    // Letters outside the ranking share 0 with H, so they never displace an existing file of a
    // known flavour.
    EXPECT_EQ(flavour_urgency('X'), 0);
    EXPECT_EQ(flavour_urgency('R'), 0);
    EXPECT_EQ(flavour_urgency('\0'), 0);
}

struct FlavourCase {
    const char* what;
    std::vector<std::string> existing;  // destination files, each holding its own name
    const char* source;
    bool rename;
    const char* opened;                 // name on disk of the file opened
    const char* content;                // what it holds: the old file's name, or "" when new
    std::vector<std::string> after;     // destination listing afterwards
    const char* ren_line;               // expected "Ren" text, or "" for none
};

// Found by GoogleTest through the argument type; a failing case is then shown by its name instead
// of as raw bytes.
void PrintTo(const FlavourCase& c, std::ostream* os) {
    *os << c.what;
}

// The job of a source file name whose destination is to be chosen.
class DestinationTest : public OutboundTest {
protected:
    // The job is stored in the fixture so that the returned reference outlives this call; a second
    // call replaces it.
    FileJob& destination_job(const std::string& name) {
        job_ = h_->job(entry, name);
        return *job_;
    }
};

class FlavourTest : public DestinationTest, public ::testing::WithParamInterface<FlavourCase> {};

TEST_P(FlavourTest, ChoosesTheMostUrgentFile) {
    const FlavourCase& c = GetParam();
    h_->settings.rename_flavours = c.rename;
    // A file keeps its content through a rename, so its own name as content tells later which file
    // was opened, even under a new name.
    for (const std::string& n : c.existing) write_file(dst(n), n);
    FileJob& job = destination_job(c.source);
    // Stops the case here on failure, as the read below needs an open handle.
    ASSERT_EQ(open_destination(job), DosError::none);
    ASSERT_TRUE(job.dest.is_open());
    char buf[64] = {};
    DosResult<int32_t> n = dos_read(job.dest, buf, sizeof buf - 1);
    (void)job.dest.close();
    // A file just created gives zero bytes and so the empty string, which is what the table holds
    // for it.
    EXPECT_EQ(std::string(buf, n.ok() && n.value() > 0 ? n.value() : 0), c.content);
    // Compares the whole listing, so a leftover old name or an extra new file fails the case too.
    EXPECT_EQ(list_dir(dst_dir()), c.after);
    std::string upper;
    // The table gives names as they are on disk, in lower case, while dest_path carries them in
    // upper case. The cast is needed because toupper is undefined for negative char values.
    for (const char* p = c.opened; *p != '\0'; ++p) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    EXPECT_EQ(job.dest_path, entry.destination + upper);
    std::string text = log();
    if (*c.ren_line == '\0') {
        EXPECT_EQ(text.find("Ren "), std::string::npos) << text;
    } else {
        // The line end is part of the search, so the padding and the node address must match up to
        // the last character.
        EXPECT_NE(text.find(std::string("TRWK ") + c.ren_line + "\n"), std::string::npos) << text;
    }
}

// An existing file is renamed only when the source ranks higher. With HUT (0) and DUT (3) on disk
// and CUT (4) as source, DUT is the best match and becomes CUT, while HUT stays. On a tie, such as
// X against H, the existing name is kept.
INSTANTIATE_TEST_SUITE_P(
    Cases, FlavourTest,
    ::testing::Values(
        FlavourCase{"crash_over_hold", {"00010002.hut"}, "00010002.CUT", true, "00010002.cut", "00010002.hut",
                    {"00010002.cut"}, "Ren  00010002.HUT as 00010002.CUT     2:1/2"},
        FlavourCase{"hold_under_crash", {"00010002.cut"}, "00010002.HUT", true, "00010002.cut", "00010002.cut",
                    {"00010002.cut"}, ""},
        FlavourCase{"same_name", {"00010002.out"}, "00010002.OUT", true, "00010002.out", "00010002.out",
                    {"00010002.out"}, ""},
        FlavourCase{"best_of_two_renamed_other_kept", {"00010002.hut", "00010002.dut"}, "00010002.CUT", true,
                    "00010002.cut", "00010002.dut", {"00010002.cut", "00010002.hut"},
                    "Ren  00010002.DUT as 00010002.CUT     2:1/2"},
        FlavourCase{"unknown_letter_ranks_as_hold", {"00010002.hut"}, "00010002.XUT", true, "00010002.hut",
                    "00010002.hut", {"00010002.hut"}, ""},
        FlavourCase{"unknown_letter_kept", {"00010002.xut"}, "00010002.HUT", true, "00010002.xut", "00010002.xut",
                    {"00010002.xut"}, ""},
        FlavourCase{"immediate_over_crash", {"00010002.cut"}, "00010002.IUT", true, "00010002.iut", "00010002.cut",
                    {"00010002.iut"}, "Ren  00010002.CUT as 00010002.IUT     2:1/2"},
        FlavourCase{"crash_into_immediate", {"00010002.ilo"}, "00010002.CLO", true, "00010002.ilo", "00010002.ilo",
                    {"00010002.ilo"}, ""},
        FlavourCase{"no_rename", {"00010002.hut"}, "00010002.CUT", false, "00010002.cut", "",
                    {"00010002.cut", "00010002.hut"}, ""},
        FlavourCase{"upper_case_on_disk", {"00010002.HLO"}, "00010002.FLO", true, "00010002.flo", "00010002.HLO",
                    {"00010002.flo"}, "Ren  00010002.HLO as 00010002.FLO     2:1/2"},
        FlavourCase{"none", {}, "00010002.CLO", true, "00010002.clo", "", {"00010002.clo"}, ""},
        FlavourCase{"other_node_ignored", {"00010003.cut"}, "00010002.HUT", true, "00010002.hut", "",
                    {"00010002.hut", "00010003.cut"}, ""}),
    [](const auto& p) { return std::string(p.param.what); });

class FlavourFailTest : public DestinationTest {};

TEST_F(FlavourFailTest, AMatchWhoseStatusFailsIsKept) {
    write_file(dst("00010002.hut"), "mail");
    // Without a status the match is neither opened nor renamed, so a new file is made under the
    // wanted name and both are listed.
    fault_arm(fail_plan(FaultOp::Status, 1, -1));
    FileJob& job = destination_job("00010002.CUT");
    ASSERT_EQ(open_destination(job), DosError::none);
    (void)job.dest.close();
    EXPECT_EQ(read_file(dst("00010002.hut")), "mail");
    EXPECT_EQ(list_dir(dst_dir()), (std::vector<std::string>{"00010002.cut", "00010002.hut"}));
}

TEST_F(FlavourFailTest, ARefusedOpenReturnsTheReason) {
    fault_arm(fail_plan(FaultOp::Open, 1, dos_error_number(DosError::access), "", true));
    FileJob& job = destination_job("00010002.CUT");
    // The caller gets the DOS error itself, while the log names the reason together with the full
    // path.
    EXPECT_EQ(open_destination(job), DosError::access);
    EXPECT_FALSE(job.dest.is_open());
    EXPECT_NE(log().find("Permission denied " + entry.destination + "00010002.CUT"), std::string::npos)
        << log();
}

TEST_F(FlavourFailTest, ARefusedRenameLeavesTheOldFileBesideANewOne) {
    write_file(dst("00010002.hut"), "mail");
    fault_arm(fail_plan(FaultOp::Rename, 1, dos_error_number(DosError::access)));
    FileJob& job = destination_job("00010002.CUT");
    ASSERT_EQ(open_destination(job), DosError::none);
    (void)job.dest.close();
    EXPECT_EQ(read_file(dst("00010002.hut")), "mail");
    EXPECT_EQ(list_dir(dst_dir()), (std::vector<std::string>{"00010002.cut", "00010002.hut"}));
    // The line is expected although the rename was refused, so its presence in the log does not
    // prove that the file was renamed.
    EXPECT_NE(log().find("Ren  00010002.HUT as 00010002.CUT"), std::string::npos);
}

}  // namespace
