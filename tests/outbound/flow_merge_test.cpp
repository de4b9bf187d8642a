// Flow-file merge: whole-line presence, lines kept in their case, bundle lines
// of the source outbound, and a destination put back after a failure.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>

#include "outbound/flow_merge.h"
#include "platform/dos.h"
#include "platform/fault/dos_fault.h"
#include "store/journal.h"
#include "support/outbound_fixture.h"

namespace {

class FlowMergeTest : public OutboundTest {
protected:
    // Merges source text into the node's flow file; returns the result.
    Outcome merge(const std::string& source_text, const std::string& name = "00010002.FLO") {
        std::string lower = name;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        write_file(src(lower), source_text);
        open_source(name);
        Outcome r = journalled(name, merge_flow_file);
        close_source();
        return r;
    }
};

const std::string NEW_LINE = "TRWK Copy 00010002.FLO -> DST" + std::string(14, ' ') + "2:1/2\n";
const std::string ADD_LINE = "TRWK Copy 00010002.FLO -> DST" + std::string(10, ' ') + "Add 2:1/2\n";

TEST_F(FlowMergeTest, ANewFlowFileGetsTheDistinctLinesAsWritten) {
    EXPECT_EQ(merge("/home/sysop/Files/Nodelist.Z26\r\n^/tmp/A.PKT\r\n\r\n/home/sysop/Files/Nodelist.Z26\n"), Outcome::moved);
    EXPECT_EQ(read_file(dst("00010002.flo")), "/home/sysop/Files/Nodelist.Z26\n^/tmp/A.PKT\n");
    EXPECT_NE(log().find(NEW_LINE), std::string::npos) << log();
}

struct PresenceCase {
    const char* what;
    const char* dest;
    const char* source;
    const char* merged;
};

void PrintTo(const PresenceCase& c, std::ostream* os) {
    *os << c.what;
}

class FlowPresenceTest : public FlowMergeTest, public ::testing::WithParamInterface<PresenceCase> {};

TEST_P(FlowPresenceTest, AddsWhatIsNotListed) {
    const PresenceCase& c = GetParam();
    write_file(dst("00010002.flo"), c.dest);
    EXPECT_EQ(merge(c.source), Outcome::moved);
    EXPECT_EQ(read_file(dst("00010002.flo")), c.merged);
    EXPECT_NE(log().find(*c.dest != '\0' ? ADD_LINE : NEW_LINE), std::string::npos) << log();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FlowPresenceTest,
    ::testing::Values(
        PresenceCase{"prefix_of_a_listed_name", "/pub/file.txt\n", "/pub/file.tx\n", "/pub/file.txt\n/pub/file.tx\n"},
        PresenceCase{"suffix_of_a_listed_path", "/srv/pub/a.zip\n", "/pub/a.zip\n", "/srv/pub/a.zip\n/pub/a.zip\n"},
        PresenceCase{"other_case", "/pub/a.txt\n", "/pub/A.txt\n", "/pub/a.txt\n/pub/A.txt\n"},
        PresenceCase{"same_file_other_marks", "#/a/b\r\n", "^/a/b\n/a/b\r#/a/b\n", "#/a/b\r\n"},
        PresenceCase{"sent_line_matches_nothing", "~/a/b\n", "/a/b\n", "~/a/b\n/a/b\n"},
        PresenceCase{"twice_in_source", "/x\n", "/y\n/y\n^/y\n", "/x\n/y\n"},
        PresenceCase{"open_last_line", "/a", "/b\n", "/a\n/b\n"},
        PresenceCase{"open_last_line_nothing_added", "/a", "/a\n", "/a"},
        PresenceCase{"cr_only_lines", "/a\r/b\r", "/b\r/c\r\r", "/a\r/b\r/c\n"},
        PresenceCase{"empty_destination_file", "", "/a\n", "/a\n"}),
    [](const auto& p) { return std::string(p.param.what); });

// A large merge adds exactly the lines a plain set of the named files would:
// marked and sent lines, repeats within the source and lines of the
// destination all counted as the small cases count them.
TEST_F(FlowMergeTest, ALargeMergeAddsWhatASetOfTheNamesWouldAdd) {
    std::string dest, source, want_added;
    std::set<std::string> named;
    auto line = [](const char* mark, int i) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%s/var/spool/ftn/files/f%05d.tic", mark, i);
        return std::string(buf);
    };
    for (int i = 0; i < 6000; ++i) {
        std::string l = line(i % 3 == 0 ? "^" : i % 3 == 1 ? "#" : "", i);
        dest += l + (i % 2 ? "\r\n" : "\n");
        named.insert(l.substr(l[0] == '^' || l[0] == '#' ? 1 : 0));
    }
    dest += line("~", 7000) + "\n";  // sent: names nothing
    for (int i = 3000; i < 9000; ++i) {
        std::string l = line(i % 4 == 0 ? "#" : i % 4 == 1 ? "^" : "", i % 2 ? i : i / 2 + 4500);
        source += l + "\n";
        if (named.insert(l.substr(l[0] == '^' || l[0] == '#' ? 1 : 0)).second) want_added += l + "\n";
    }
    write_file(dst("00010002.flo"), dest);
    EXPECT_EQ(merge(source), Outcome::moved);
    EXPECT_EQ(read_file(dst("00010002.flo")), dest + want_added);
}

TEST_F(FlowMergeTest, AnEmptySourceLeavesTheDestination) {
    EXPECT_EQ(merge(""), Outcome::source_empty);
    EXPECT_EQ(read_file(dst("00010002.flo")), "");
    write_file(dst("00010002.flo"), "/a\n");
    EXPECT_EQ(merge(""), Outcome::source_empty);
    EXPECT_EQ(read_file(dst("00010002.flo")), "/a\n");
}

TEST_F(FlowMergeTest, ABundleLineOfAnotherFolderIsAnOrdinaryLine) {
    make_dir(tmp_ / "elsewhere");
    write_file(tmp_ / "elsewhere/0001000a.mo0", "PK\3\4");
    std::string line = "#" + tmp_ / "elsewhere/0001000a.mo0";
    EXPECT_EQ(merge(line + "\n"), Outcome::moved);
    EXPECT_EQ(read_file(dst("00010002.flo")), line + "\n");
    EXPECT_TRUE(file_exists(tmp_ / "elsewhere/0001000a.mo0"));
}

// A bundle that is not placed but still lies in the source outbound stays
// listed as written, in whatever case the line names the folder; one that
// does not exist is said and its line kept as written, for a mailer to look.
TEST_F(FlowMergeTest, AnUnplacedBundleStaysListedAndAMissingOneIsSaid) {
    write_file(src("0001000a.th3"), "not an archive");
    std::string upper_dir = dos_dir(src_dir());
    for (char& c : upper_dir) if (c == '\\') c = '/';
    std::string kept = "#" + upper_dir + "0001000A.TH3";
    std::string gone = "#" + src("0001000a.fr1");
    // The placement fails: the source bundle cannot be opened.
    fault_arm(fail_plan(FaultOp::Open, 1, dos_error_number(DosError::unknown), "0001000a.$00", true));
    EXPECT_EQ(merge(kept + "\n" + gone + "\n/other\n"), Outcome::moved);
    fault_clear();
    EXPECT_EQ(read_file(dst("00010002.flo")), kept + "\n" + gone + "\n/other\n");
    EXPECT_NE(log().find("Error opening " + gone.substr(1)), std::string::npos) << log();
    EXPECT_EQ(read_file(src("0001000a.th3")), "not an archive");
}

TEST_F(FlowMergeTest, ARefusedDestinationFailsWithErrorThirteen) {
    write_file(dst("00010002.flo"), "/a\n");
    write_file(src("00010002.flo"), "/b\n");
    FileJob& job = open_source("00010002.FLO");
    fault_arm(fail_plan(FaultOp::Open, 1, dos_error_number(DosError::access), "/dst/", true));
    // Refused with access denied: the one failure that is tried again.
    EXPECT_EQ(merge_flow_file(job), Outcome::pending);
    fault_clear();
    EXPECT_NE(log().find("TRWK Unable to open " + std::string(entry.destination) + "00010002.FLO\n"),
              std::string::npos)
        << log();
    EXPECT_EQ(read_file(dst("00010002.flo")), "/a\n");
}

struct FlowFault {
    const char* what;
    FaultPlan plan;
    const char* line;
};

void PrintTo(const FlowFault& c, std::ostream* os) {
    *os << c.what;
}

class FlowFaultTest : public FlowMergeTest, public ::testing::WithParamInterface<FlowFault> {};

TEST_P(FlowFaultTest, PutsTheDestinationBack) {
    const FlowFault& c = GetParam();
    write_file(dst("00010002.hlo"), "/old/one\n/old/two\n");
    fault_arm(c.plan);
    Outcome r = merge("/new/one\n/new/two\n", "00010002.CLO");
    fault_clear();
    EXPECT_EQ(r, Outcome::failed);
    EXPECT_EQ(list_dir(dst_dir()), std::vector<std::string>{"00010002.hlo"});
    EXPECT_EQ(read_file(dst("00010002.hlo")), "/old/one\n/old/two\n");
    EXPECT_EQ(read_file(src("00010002.clo")), "/new/one\n/new/two\n");
    EXPECT_NE(log().find(c.line), std::string::npos) << log();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FlowFaultTest,
    ::testing::Values(
        FlowFault{"disk_full", short_plan(1, 5, "/dst/00010002.clo"),
                  "Unable to write output file"},
        FlowFault{"destination_unreadable", fail_plan(FaultOp::Read, 1, -1, "/dst/00010002.clo"),
                  "Unable to read output file"},
        FlowFault{"source_unreadable", fail_plan(FaultOp::Read, 1, -1, "/src/"),
                  "Unable to read input file"}),
    [](const auto& p) { return std::string(p.param.what); });

std::vector<std::string> bundles_in(const std::string& dir) {
    std::vector<std::string> found;
    for (const std::string& n : list_dir(dir)) {
        if (n.size() == 12 && n.substr(0, 8) == "0001000a" && n[11] >= '0' && n[11] <= '9') found.push_back(n);
    }
    return found;
}

TEST_F(FlowMergeTest, AMovedBundleIsListedByItsAbsolutePathAfterTheCommit) {
    write_file(src("0001000a.th3"), "bundle bytes");
    write_file(dst("00010002.flo"), "/a\n");
    EXPECT_EQ(merge("#" + src("0001000a.th3") + "\n#" + src("0001000A.TH3") + "\n"), Outcome::moved);
    std::vector<std::string> placed = bundles_in(dst_dir());
    ASSERT_EQ(placed.size(), 1u);
    EXPECT_EQ(read_file(dst(placed[0])), "bundle bytes");
    EXPECT_EQ(read_file(dst("00010002.flo")), "/a\n#" + dst(placed[0]) + "\n");
    EXPECT_FALSE(file_exists(src("0001000a.th3")));
}

TEST_F(FlowMergeTest, AFailedWriteKeepsTheBundleInTheSource) {
    write_file(src("0001000a.th3"), "bundle bytes");
    write_file(dst("00010002.flo"), "/a\n");
    fault_arm(short_plan(1, 2, "/dst/00010002.flo"));
    EXPECT_EQ(merge("#" + src("0001000a.th3") + "\n"), Outcome::failed);
    fault_clear();
    EXPECT_EQ(read_file(src("0001000a.th3")), "bundle bytes");
    EXPECT_EQ(read_file(dst("00010002.flo")), "/a\n");
    EXPECT_TRUE(bundles_in(dst_dir()).empty());
}

// A bundle that could not be deleted once placed would be placed again by
// every pass: one that cannot be claimed fails the merge, nothing changed.
TEST_F(FlowMergeTest, ASourceBundleThatCannotBeClaimedFailsTheMerge) {
    write_file(src("0001000a.th3"), "bundle bytes");
    write_file(dst("00010002.flo"), "/old\n");
    fault_arm(fail_plan(FaultOp::Rename, 1, dos_error_number(DosError::access), "/src/0001000a.$", true));
    EXPECT_EQ(merge("#" + src("0001000a.th3") + "\n/other\n"), Outcome::failed);
    fault_clear();
    EXPECT_TRUE(bundles_in(dst_dir()).empty());
    EXPECT_EQ(read_file(dst("00010002.flo")), "/old\n");
    EXPECT_EQ(read_file(src("0001000a.th3")), "bundle bytes");
    EXPECT_EQ(list_dir(src_dir()), (std::vector<std::string>{"00010002.flo", "0001000a.th3"}));
    EXPECT_NE(log().find("TRWK Unable to remove " + src("0001000a.th3") + " ("), std::string::npos) << log();
}

// A run killed while it placed a bundle, and a tosser that made a new bundle
// under the claimed one's name meanwhile: the recovery puts the claimed
// bundle back under the next free digit, listed in the flow file as the
// merge recorded it, and leaves the tosser's bundle alone.
TEST_F(FlowMergeTest, AClaimedBundleWhoseNameATosserTookGoesBackListedInTheFlowFile) {
    std::string bundle = src("0001000a.mo0");
    write_file(bundle, "PK\3\4 old bundle");
    write_file(src("00010002.flo"), "/first\n#" + bundle);  // its last line without a line end
    pid_t pid = fork();
    if (pid == 0) {
        FileJob& job = open_source("00010002.FLO");
        FaultPlan crash;
        crash.op = FaultOp::Open;
        crash.pattern = "0001000a.$00";
        crash.crash = true;
        fault_arm(crash);
        (void)journalled("00010002.FLO", [](FileJob& j) {
            std::string claimed;
            if (j.journal.claim(j.source_path, claimed, true) != DosError::none) return Outcome::failed;
            return merge_flow_file(j);
        });
        (void)job;
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(file_exists(src("0001000a.$00")));
    ASSERT_TRUE(file_exists(src("00010002.fl$")));
    write_file(bundle, "PK\3\4 the tosser's");
    EXPECT_EQ(journal_recover(h_->run, entry.destination, "00010002.FLO", "2:1/2", &entry.source), DosError::none);
    EXPECT_EQ(read_file(bundle), "PK\3\4 the tosser's");
    EXPECT_EQ(read_file(src("0001000a.mo1")), "PK\3\4 old bundle");
    EXPECT_EQ(read_file(src("00010002.flo")), "/first\n#" + bundle + "\n#" + src("0001000a.mo1") + "\n");
    EXPECT_EQ(list_dir(src_dir()), (std::vector<std::string>{"00010002.flo", "0001000a.mo0", "0001000a.mo1"}));
    EXPECT_TRUE(list_dir(dst_dir()).empty());
}

}  // namespace
