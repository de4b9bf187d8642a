// Command-line flags: each flag's field, the configuration file named on the
// command line with every refusal, and the usage summary byte for byte.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "run/flags.h"
#include "store/settings.h"
#include "run_fixture.h"
#include "support/test_support.h"
#include "support/usage_text.h"

namespace {

struct Applied {
    std::string out;                  // standard output
    std::vector<std::string> texts;   // whole message texts
};

class FlagTest : public RunTest {
protected:
    Applied apply_args(const std::vector<std::string>& args) {
        Applied a;
        testing::internal::CaptureStdout();
        a.texts = logged_messages(log, [&] {
            for (const std::string& arg : args) apply_flag(settings, log, arg);
        });
        a.out = testing::internal::GetCapturedStdout();
        return a;
    }
};

TEST_F(FlagTest, EachFlagSetsItsField) {
    struct FlagCase {
        std::vector<std::string> args;
        std::function<void(const Settings&)> check;
    };
    auto wait_is = [](WaitMode v) { return [v](const Settings& s) { EXPECT_EQ(s.wait_mode, v); }; };
    auto task_is = [](int v) { return [v](const Settings& s) { EXPECT_EQ(s.task_number, v); }; };
    std::vector<FlagCase> cases = {
        {{"/W"}, wait_is(WaitMode::wait)},
        {{"-w"}, wait_is(WaitMode::wait)},
        {{"/WAIT"}, wait_is(WaitMode::wait)},
        {{"/N"}, wait_is(WaitMode::nowait)},
        {{"-n"}, wait_is(WaitMode::nowait)},
        {{"/Nothing"}, wait_is(WaitMode::nowait)},
        {{"/W", "/N"}, wait_is(WaitMode::nowait)},
        {{"/N", "-W"}, wait_is(WaitMode::wait)},
        {{"/S"}, [](const Settings& s) { EXPECT_EQ(s.share_mode, 64); }},
        {{"-c"}, [](const Settings& s) { EXPECT_EQ(s.share_mode, 0); }},
        {{"/C", "/S"}, [](const Settings& s) { EXPECT_EQ(s.share_mode, 64); }},
        {{"/O"}, [](const Settings& s) { EXPECT_TRUE(s.no_out); }},
        {{"-r"}, [](const Settings& s) { EXPECT_FALSE(s.rename_flavours); }},
        {{"/T12"}, task_is(12)},
        {{"-t255"}, task_is(255)},
        {{"/T12x"}, task_is(12)},
        {{"/T300"}, task_is(0)},
        {{"/T-1"}, task_is(0)},
        {{"/T"}, task_is(0)},
        {{"/T12", "/T0"}, task_is(0)},
        {{"/T65548"}, task_is(0)},
    };
    for (const FlagCase& c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        reset();
        Applied a = apply_args(c.args);
        EXPECT_TRUE(a.texts.empty());
        EXPECT_EQ(a.out, "");
        EXPECT_EQ(settings.config_path, "TARNWICK.CFG");
        c.check(settings);
    }
}

TEST_F(FlagTest, UnknownFlagsAreReportedAsTyped) {
    for (const char* arg : {"/X", "/", "-", "/1", "-!", "/Zap"}) {
        SCOPED_TRACE(arg);
        reset();
        Applied a = apply_args({arg});
        EXPECT_EQ(a.texts, std::vector<std::string>{std::string("Invalid flag ignored: ") + arg});
        EXPECT_EQ(settings.wait_mode, WaitMode::unset);
    }
}

TEST_F(FlagTest, UsageSummaryByteForByteAndTheRunGoesOn) {
    for (const char* arg : {"/H", "/?", "-h", "?", "?anything"}) {
        SCOPED_TRACE(arg);
        reset();
        Applied a = apply_args({arg});
        EXPECT_EQ(a.out, USAGE);
        EXPECT_TRUE(a.texts.empty());
        EXPECT_EQ(settings.config_path, "TARNWICK.CFG");
    }
}

TEST_F(FlagTest, ConfigurationFileNamedOnTheCommandLine) {
    TempDir t;
    make_dir(t / "Etc/ftn");
    write_file(t / "Etc/ftn/Tarnwick.cfg", "NOWAIT\n");
    write_file(t / "other.cfg", "");
    const std::string good = t.path() + "/etc/ftn/tarnwick.cfg";
    const std::string good_dos = dos_form(good);
    const std::string missing_dos = dos_form(t.path() + "/none.cfg");
    const std::string dir_dos = dos_form(t.path() + "/etc");

    struct NameCase {
        std::vector<std::string> args;
        std::string config_path;
        std::vector<std::string> texts;
    };
    std::vector<NameCase> cases = {
        {{good}, good_dos, {}},
        {{good, t.path() + "/other.cfg"}, dos_form(t.path() + "/other.cfg"), {}},
        {{t.path() + "/none.cfg"}, "TARNWICK.CFG", {"Config file " + missing_dos + " does not exist."}},
        {{good, t.path() + "/none.cfg"}, good_dos, {"Config file " + missing_dos + " does not exist."}},
        {{t.path() + "/etc"}, "TARNWICK.CFG", {"Config file " + dir_dos + " is not a file."}},
        // A further "/" or a "." makes a name of what looks like a flag.
        {{"/W.cfg"}, "TARNWICK.CFG", {"Config file \\W.CFG does not exist."}},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.args.back());
        reset();
        Applied a = apply_args(c.args);
        EXPECT_EQ(a.texts, c.texts);
        EXPECT_EQ(settings.config_path, c.config_path);
        EXPECT_EQ(settings.wait_mode, WaitMode::unset);
    }
}

// The read test, then the open and its one retry. DOS retried a refused open
// in compatibility mode; Linux has no sharing modes, so there the retry is
// the same open made once more: what this checks is how many opens a refusal
// takes and which lines it gives, not any effect of a mode.
TEST_F(FlagTest, UnreadableConfigurationFileIsRefusedAfterOneRepeatedOpen) {
    TempDir t;
    write_file(t / "tw.cfg", "");
    const std::string name = dos_form(t / "tw.cfg");

    // The first open tests read access.
    fault_arm(FaultPlan{FaultOp::Open, 1, 13, false, "tw.cfg"});
    Applied a = apply_args({t / "tw.cfg"});
    EXPECT_EQ(a.texts, std::vector<std::string>{"Read access not available for Config file " + name});
    EXPECT_EQ(settings.config_path, "TARNWICK.CFG");

    // The open and its repetition follow: both refused.
    fault_clear();
    fault_arm(FaultPlan{FaultOp::Open, 2, 13, true, "tw.cfg"});
    a = apply_args({t / "tw.cfg"});
    EXPECT_EQ(a.texts, (std::vector<std::string>{"Permission denied " + name,
                                                 "Shared read denied for Config file " + name}));
    EXPECT_EQ(fault_calls(FaultOp::Open), 3);
    EXPECT_EQ(settings.config_path, "TARNWICK.CFG");

    // A refusal that only the first open meets is passed by the repeated one.
    fault_clear();
    fault_arm(FaultPlan{FaultOp::Open, 2, 13, false, "tw.cfg"});
    a = apply_args({t / "tw.cfg"});
    EXPECT_TRUE(a.texts.empty());
    EXPECT_EQ(settings.config_path, name);
}

TEST_F(FlagTest, OverlongConfigurationFileNameIsRefused) {
    std::string name = "/srv/" + std::string(150, 'c') + ".cfg";
    Applied a = apply_args({name});
    EXPECT_EQ(a.texts, std::vector<std::string>{"Config file name " + dos_form(name) + " is too long."});
    EXPECT_EQ(settings.config_path, "TARNWICK.CFG");
}

}  // namespace
