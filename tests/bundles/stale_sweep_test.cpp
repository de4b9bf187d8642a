// The stale bundle sweep: empty files named like another day's bundle go,
// everything else stays.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>

#include "bundle_fixture.h"
#include "bundles/archive_fixtures.h"
#include "bundles/stale_sweep.h"

namespace {

TEST(NextDayCode, StepsThroughTheWeekAndWraps) {
    for (int i = 0; i < 7; ++i) EXPECT_EQ(next_day_code(DAY_CODES[i]), DAY_CODES[(i + 1) % 7]) << DAY_CODES[i];
    char sa[] = "SA";
    EXPECT_EQ(next_day_code(sa), DAY_CODES[0]) << "a copy of a code names the same day";
}

class SweepTest : public BundleTest {
protected:
    void configure(int entries) {
        settings.copy_table.assign(static_cast<std::size_t>(entries), entry_);
    }
};

TEST_F(SweepTest, EmptyBundlesOfOtherDaysGo) {
    const std::map<std::string, std::string> before = {
        {"0001000a.tu0", ""},         // empty, another day: goes
        {"0001000a.su9", ""},         // the day before: goes
        {"0001000b.tu0", "PK\3\4"},   // holds mail: stays
        {"0001000a.mo0", ""},         // today's: left to the placement
        {"0001000a.frx", ""},         // any empty file of another day's code
        {"0001000a.sa", ""},          // the code alone
        {"0001000a.wex", "x"},        // not empty
        {"0001000a.flo", ""},         // no day code
        {"tarnwick.we", ""},          // eight characters, another day: goes
        {"short.th0", ""},            // fewer than eight: "????????" matches it too
        {".hidden.tu0", ""},          // hidden: never found
    };
    const std::map<std::string, std::string> after = {
        {"0001000b.tu0", "PK\3\4"}, {"0001000a.mo0", ""}, {"0001000a.wex", "x"},
        {"0001000a.flo", ""},       {".hidden.tu0", ""},
    };
    for (int entries : {0, 1, 2}) {
        SCOPED_TRACE(std::to_string(entries) + " copy entries on this folder");
        for (const auto& [name, bytes] : before) write_file(out(name), bytes);
        configure(entries);
        sweep_stale_bundles(h_.run);
        EXPECT_TRUE(same_files(out_files(), entries == 0 ? before : after));
        EXPECT_TRUE(log_lines().empty());
    }
}

TEST_F(SweepTest, FailuresArePassedOverSilently) {
    // A size query that fails spares its file; the next ones are still swept.
    write_file(out("0001000a.tu0"), "");
    write_file(out("0001000a.we0"), "");
    configure(1);
    fault_arm(fault_at(FaultOp::Status, 1));
    sweep_stale_bundles(h_.run);
    EXPECT_TRUE(same_files(out_files(), (std::map<std::string, std::string>{{"0001000a.tu0", ""}})));
    // A delete that fails: nothing reported.
    fault_clear();
    fault_arm(fault_at(FaultOp::Delete, 1));
    sweep_stale_bundles(h_.run);
    EXPECT_TRUE(same_files(out_files(), (std::map<std::string, std::string>{{"0001000a.tu0", ""}})));
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(SweepTest, AFlagThatCannotBeMadeIsPassedOverSilently) {
    // On a file system without unnamed files the flag goes through its named
    // temporary: refused (access denied), or held by another living
    // instance, the bundle stays, and the sweep says nothing of it.
    struct Case {
        const char* what;
        bool temporary_held;
    } cases[] = {{"temporary refused", false}, {"temporary held by a living run", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fault_set_no_unnamed(true);
        write_file(out("0001000a.tu0"), "");
        std::map<std::string, std::string> want = {{"0001000a.tu0", ""}};
        DosFile living;
        if (c.temporary_held) {
            write_file(out("TARNWICK.00"), "");
            want["TARNWICK.00"] = "";
            DosResult<DosFile> f = dos_open(out("TARNWICK.00"), DOS_O_RDWR, DOS_SHARE_DENYNONE);
            ASSERT_TRUE(f.ok());
            living = std::move(f.value());
            ASSERT_EQ(dos_lock(living), DosError::none);
        } else {
            FaultPlan refused = fault_at(FaultOp::Open, 1);
            refused.pattern = "TARNWICK";
            refused.persistent = true;
            fault_arm(refused);
        }
        configure(1);
        sweep_stale_bundles(h_.run);
        fault_clear();
        EXPECT_TRUE(same_files(out_files(), want));
        EXPECT_TRUE(log_lines().empty());
        (void)living.close();
        std::remove(out("TARNWICK.00").c_str());
    }
}

TEST_F(SweepTest, AnEndedRunsTemporaryDoesNotKeepABundle) {
    // A temporary nobody holds was left by a run that ended: it is cleared
    // away and the empty bundle swept, without a word.
    fault_set_no_unnamed(true);
    write_file(out("0001000a.tu0"), "");
    write_file(out("TARNWICK.00"), "");
    configure(1);
    sweep_stale_bundles(h_.run);
    EXPECT_TRUE(same_files(out_files(), {}));
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(SweepTest, ANodeSomeoneHoldsKeepsItsEmptyBundle) {
    // Another instance holds the node and may be filling a bundle it has just
    // created under yesterday's code.
    write_file(out("0001000a.tu0"), "");
    write_file(out("0001000a.bsy"), "");
    write_file(out("0001000b.tu0"), "");
    configure(1);
    sweep_stale_bundles(h_.run);
    EXPECT_TRUE(same_files(out_files(), (std::map<std::string, std::string>{{"0001000a.tu0", ""},
                                                                             {"0001000a.bsy", ""}})));
    EXPECT_TRUE(log_lines().empty());
}

}  // namespace
