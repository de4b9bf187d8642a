// Mail bundles through the built program: a tosser's flow file with a "#"
// bundle line moves the bundle under today's name into the mailer's outbound,
// appended to today's bundle of its format; mismatches, damaged bundles,
// faults and the start-up sweep of other days' empty bundles.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "bundles/archive_fixtures.h"
#include "support/log_line.h"
#include "support/test_support.h"

namespace {

// Monday 2024-01-01 12:00 UTC on the program's clock (a test build).
const char* const MONDAY = "clock=1704110400";

int count_of(const std::vector<std::string>& texts, const std::string& t) {
    return static_cast<int>(std::count(texts.begin(), texts.end(), t));
}

class BundleFlowTest : public testing::Test {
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
    // A bundle of the members made by the archiver of a.
    std::string bundle(Arch a, const std::vector<Member>& members, const std::string& work) {
        return make_archive(t_ / work, a, members);
    }

    TempDir t_;
    std::string src_ = t_ / "tosser/out";
    std::string dst_ = t_ / "binkd/outb";
};

TEST_F(BundleFlowTest, ABundleLineAppendsToTodaysBundleOfItsFormat) {
    struct Case {
        Arch arch;
        const char* tag;
    } cases[] = {{Arch::Arc, "Arc"}, {Arch::Arj, "Arj"}, {Arch::Lzh2, "Lzh"}, {Arch::Zip, "Zip"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(arch_name(c.arch));
        for (const std::string& n : list_dir(dst_)) std::remove((dst_ + "/" + n).c_str());
        std::string old_bundle = bundle(c.arch, old_members(), std::string("o") + arch_name(c.arch));
        std::string new_bundle = bundle(c.arch, new_members(), std::string("n") + arch_name(c.arch));
        ASSERT_FALSE(old_bundle.empty());
        write_file(dst_ + "/0001000a.mo0", old_bundle);
        write_file(dst_ + "/0001000a.flo", "#" + dst_ + "/0001000a.mo0\n");
        write_file(src_ + "/0001000a.th3", new_bundle);
        write_file(src_ + "/0001000a.flo", "#" + src_ + "/0001000a.th3\n/pub/file.tic\n");
        write_file(t_ / "tw.log", "");

        RunResult r = run();
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_TRUE(list_dir(src_).empty());
        EXPECT_EQ(list_dir(dst_), (std::vector<std::string>{"0001000a.flo", "0001000a.mo0"}));
        // The bundle is listed once, by its real path.
        EXPECT_EQ(read_file(dst_ + "/0001000a.flo"), "#" + dst_ + "/0001000a.mo0\n/pub/file.tic\n");
        std::string why;
        EXPECT_TRUE(archive_ok(c.arch, dst_ + "/0001000a.mo0", &why)) << why;
        EXPECT_EQ(archive_members(c.arch, dst_ + "/0001000a.mo0"), names_of(old_members(), new_members()));
        EXPECT_EQ(count_of(texts(), std::string("     0001000A.MO0 -> OUTB         ") + c.tag + " 2:1/10"), 1);
    }
}

TEST_F(BundleFlowTest, ANewBundleAndAFormatMismatch) {
    std::string arc = bundle(Arch::Arc, old_members(), "w1");
    std::string zip = bundle(Arch::Zip, new_members(), "w2");
    ASSERT_FALSE(arc.empty());
    write_file(src_ + "/0001000a.su1", arc);
    write_file(src_ + "/0001000a.th3", zip);
    write_file(src_ + "/0001000a.clo", "#" + src_ + "/0001000a.su1\n#" + src_ + "/0001000a.th3\n");

    RunResult r = run();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(list_dir(src_).empty());
    EXPECT_EQ(list_dir(dst_), (std::vector<std::string>{"0001000a.clo", "0001000a.mo0", "0001000a.mo1"}));
    EXPECT_EQ(read_file(dst_ + "/0001000a.clo"), "#" + dst_ + "/0001000a.mo0\n#" + dst_ + "/0001000a.mo1\n");
    EXPECT_EQ(read_file(dst_ + "/0001000a.mo0"), arc);
    EXPECT_EQ(read_file(dst_ + "/0001000a.mo1"), zip);
    std::string why;
    EXPECT_TRUE(archive_ok(Arch::Arc, dst_ + "/0001000a.mo0", &why)) << why;
    EXPECT_TRUE(archive_ok(Arch::Zip, dst_ + "/0001000a.mo1", &why)) << why;
    auto log = texts();
    EXPECT_EQ(count_of(log, "     0001000A.MO0 -> OUTB             2:1/10"), 1);
    EXPECT_EQ(count_of(log, "Oops 0001000A.TH3 <> 0001000A.MO0 2:1/10 different compression."), 1);
    EXPECT_EQ(count_of(log, "     0001000A.MO1 -> OUTB             2:1/10"), 1);
}

// A bundle that cannot be placed stays in the source and its line is kept as
// written, so the mailer still sends it; today's bundle is untouched.
TEST_F(BundleFlowTest, AnUnplacedBundleStaysAndIsStillListed) {
    std::string old_bundle = bundle(Arch::Zip, old_members(), "w1");
    std::string new_bundle = bundle(Arch::Zip, new_members(), "w2");
    ASSERT_FALSE(old_bundle.empty());
    struct Case {
        const char* what;
        std::string source;
        std::string faults;
        std::string error;
    } cases[] = {
        {"damaged source", new_bundle.substr(0, new_bundle.size() - 10), "", "Bad signature found in input ZIP file"},
        {"disk full while merging", new_bundle, "write:2:short=5:0001000a.mo0", "Error writing output ZIP file"},
        {"failed read of the source", new_bundle, "read:3:13:0001000a.$00", "Error at end of input ZIP file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string& n : list_dir(dst_)) std::remove((dst_ + "/" + n).c_str());
        write_file(dst_ + "/0001000a.mo0", old_bundle);
        write_file(src_ + "/0001000a.th3", c.source);
        write_file(src_ + "/0001000a.flo", "#" + src_ + "/0001000a.th3\n");
        write_file(t_ / "tw.log", "");

        RunResult r = run(c.faults);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(list_dir(src_), std::vector<std::string>{"0001000a.th3"});
        EXPECT_EQ(read_file(src_ + "/0001000a.th3"), c.source);
        EXPECT_EQ(list_dir(dst_), (std::vector<std::string>{"0001000a.flo", "0001000a.mo0"}));
        EXPECT_EQ(read_file(dst_ + "/0001000a.mo0"), old_bundle);
        EXPECT_EQ(read_file(dst_ + "/0001000a.flo"), "#" + src_ + "/0001000a.th3\n");
        EXPECT_EQ(count_of(texts(), c.error), 1) << read_file(t_ / "tw.log");
    }
}

// A bundle whose way back is refused for the whole run (after its placement
// failed) leaves the run damaged, its flags kept; its flow file stays claimed
// with it. A tosser then writes a new bundle under the old one's name: the
// next run puts the claimed bundle back under another name, listed in the
// claimed flow file, and moves both bundles once.
TEST_F(BundleFlowTest, ABundleWhoseWayBackFailedGoesBackBesideTheTossersNewOne) {
    std::string old_bundle = bundle(Arch::Zip, old_members(), "w1");
    std::string new_bundle = bundle(Arch::Zip, new_members(), "w2");
    const std::vector<Member> third = {{"f.txt", compressible(200, "foxtrot")}};
    std::string tossers = bundle(Arch::Zip, third, "w3");
    ASSERT_FALSE(tossers.empty());
    write_file(dst_ + "/0001000a.mo0", old_bundle);
    write_file(src_ + "/0001000a.th3", new_bundle);
    write_file(src_ + "/0001000a.flo", "#" + src_ + "/0001000a.th3\n");

    RunResult first = run("write:2:short=5:0001000a.mo0;rename:1:13:persist:0001000a.th3");
    EXPECT_NE(read_file(t_ / "tw.log").find("left damaged"), std::string::npos) << read_file(t_ / "tw.log");
    // The flags stay over the damage.
    EXPECT_EQ(list_dir(src_), (std::vector<std::string>{"0001000a.$00", "0001000a.bsy", "0001000a.fl$"}))
        << first.err;

    write_file(src_ + "/0001000a.th3", tossers);
    write_file(src_ + "/0001000a.clo", "#" + src_ + "/0001000a.th3\n");
    write_file(t_ / "tw.log", "");
    RunResult r = run();
    const std::string log = read_file(t_ / "tw.log");
    EXPECT_EQ(r.exit_code, 0) << log;
    EXPECT_TRUE(list_dir(src_).empty()) << log;
    for (const std::string& n : list_dir(dst_)) EXPECT_EQ(n.find(".twj"), std::string::npos) << n;
    std::vector<std::string> members = archive_members(Arch::Zip, dst_ + "/0001000a.mo0");
    std::sort(members.begin(), members.end());
    std::vector<std::string> want = names_of(old_members(), new_members());
    want.push_back("f.txt");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(members, want) << log;
}

// A name without a dot is no bundle: its line is an ordinary line, kept
// whether or not the file is there, and nothing is moved.
TEST_F(BundleFlowTest, ANameWithoutADotIsAnOrdinaryLine) {
    write_file(src_ + "/0001000a", "PK\3\4 not a bundle");
    write_file(src_ + "/0001000a.flo", "#" + src_ + "/0001000a\n#" + src_ + "/gone\n");
    RunResult r = run();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(list_dir(src_), std::vector<std::string>{"0001000a"});
    EXPECT_EQ(list_dir(dst_), std::vector<std::string>{"0001000a.flo"});
    EXPECT_EQ(read_file(dst_ + "/0001000a.flo"), "#" + src_ + "/0001000a\n#" + src_ + "/gone\n");
}

TEST_F(BundleFlowTest, StartUpSweepsEmptyBundlesOfOtherDays) {
    write_file(dst_ + "/0001000a.tu0", "");
    write_file(dst_ + "/0001000a.sa9", "");
    write_file(dst_ + "/0001000b.we1", "PK\3\4 mail");
    write_file(dst_ + "/0001000a.mo0", "");
    RunResult r = run();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(list_dir(dst_), (std::vector<std::string>{"0001000a.mo0", "0001000b.we1"}));
}

}  // namespace
