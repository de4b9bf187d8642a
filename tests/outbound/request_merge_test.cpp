// Request-file merge: requests compared ignoring letter case, lines kept as
// written, and a destination put back after a failure.
#include <gtest/gtest.h>

#include <string>

#include "outbound/request_merge.h"
#include "platform/dos.h"
#include "platform/fault/dos_fault.h"
#include "support/outbound_fixture.h"

namespace {

// Runs the request-file merge on real files in a source and a destination folder, then checks the
// returned outcome, the bytes left behind and the log lines. The parameterised cases cover what
// gets added; the single tests arm a fault plan and check that the destination is back in its
// earlier state. Plans are armed before the helper below is called, because it opens, merges and
// closes in one go.
class RequestMergeTest : public OutboundTest {
protected:
    Outcome merge(const std::string& source_text) {
        write_file(src("00010002.req"), source_text);
        open_source("00010002.REQ");
        Outcome r = journalled("00010002.REQ", merge_request_file);
        close_source();
        return r;
    }
};

// dest and merged are compared byte for byte, so line ends count. A null dest means the file does
// not exist beforehand.
struct RequestCase {
    const char* what;
    const char* dest;  // nullptr: no destination request file
    const char* source;
    const char* merged;
    Outcome result;
};

void PrintTo(const RequestCase& c, std::ostream* os) {
    *os << c.what;
}

class RequestCasesTest : public RequestMergeTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(RequestCasesTest, AddsWhatIsNotRequested) {
    const RequestCase& c = GetParam();
    if (c.dest != nullptr) write_file(dst("00010002.req"), c.dest);
    EXPECT_EQ(merge(c.source), c.result);
    EXPECT_EQ(read_file(dst("00010002.req")), c.merged);
    // The node address stays in one column: 14 spaces, or 10 spaces plus the four characters of
    // "Add ". An empty destination counts as new, and source_empty cases must log this line too.
    std::string head = "TRWK Copy 00010002.REQ -> DST" + std::string(c.dest != nullptr && *c.dest ? 10 : 14, ' ');
    EXPECT_NE(log().find(head + (c.dest != nullptr && *c.dest ? "Add 2:1/2\n" : "2:1/2\n")), std::string::npos)
        << log();
}

// In new_file the later "files" repeats "Files" within the source itself, so the first spelling
// wins, and added lines end in a bare line feed. Existing lines keep their CR LF. An unfinished
// last line is closed before anything is added, otherwise "NEWFILES" and "FILES" would run
// together.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestCasesTest,
    ::testing::Values(
        RequestCase{"new_file", nullptr, "Files\r\nNODELIST !secret\r\nfiles\r\n", "Files\nNODELIST !secret\n", Outcome::moved},
        RequestCase{"other_case_is_present", "NODELIST\r\n", "nodelist\n", "NODELIST\r\n", Outcome::moved},
        RequestCase{"part_of_a_longer_name", "NEWFILES\n", "FILES\n", "NEWFILES\nFILES\n", Outcome::moved},
        RequestCase{"open_last_line", "NEWFILES", "FILES", "NEWFILES\nFILES\n", Outcome::moved},
        RequestCase{"empty_source", "FILES\n", "", "FILES\n", Outcome::source_empty},
        RequestCase{"empty_source_new_file", nullptr, "", "", Outcome::source_empty}),
    [](const auto& p) { return std::string(p.param.what); });

TEST_F(RequestMergeTest, ARefusedDestinationFailsWithErrorThirteen) {
    write_file(src("00010002.req"), "FILES\n");
    FileJob& job = open_source("00010002.REQ");
    // Armed after the source is open and limited to destination paths, so only the destination's
    // open is refused.
    fault_arm(fail_plan(FaultOp::Open, 1, dos_error_number(DosError::access), "/dst/", true));
    // Refused with access denied: the one failure that is tried again.
    EXPECT_EQ(merge_request_file(job), Outcome::pending);
    fault_clear();
    EXPECT_NE(log().find("TRWK Unable to open output file " + std::string(entry.destination) + "00010002.REQ\n"),
              std::string::npos)
        << log();
    EXPECT_TRUE(list_dir(dst_dir()).empty());
}

TEST_F(RequestMergeTest, ADiskFullPutsTheDestinationBack) {
    write_file(dst("00010002.req"), "FILES\n");
    // The first write to the destination stops after 3 bytes, too few for either new line.
    fault_arm(short_plan(1, 3, "/dst/00010002.req"));
    EXPECT_EQ(merge("NODELIST\nNEWS\n"), Outcome::failed);
    fault_clear();
    EXPECT_EQ(read_file(dst("00010002.req")), "FILES\n");
    EXPECT_EQ(read_file(src("00010002.req")), "NODELIST\nNEWS\n");
    EXPECT_NE(log().find("Unable to write output file " + std::string(entry.destination) + "00010002.REQ"),
              std::string::npos)
        << log();
}

TEST_F(RequestMergeTest, AnUnreadableSourceLeavesNoNewDestination) {
    fault_arm(fail_plan(FaultOp::Read, 1, -1, "/src/"));
    EXPECT_EQ(merge("FILES\n"), Outcome::failed);
    fault_clear();
    // An empty folder also rules out a leftover journal, not just a leftover request file.
    EXPECT_TRUE(list_dir(dst_dir()).empty());
    EXPECT_NE(log().find("TRWK Unable to read input file " + std::string(entry.source) + "00010002.REQ\n"),
              std::string::npos)
        << log();
}

}  // namespace
