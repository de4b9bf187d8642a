// The built program from start to end: the banner, a missing configuration,
// the log file's lines, the usage summary, every message of a bad statement
// or flag, and the task flag.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/log_line.h"
#include "support/test_support.h"
#include "support/usage_text.h"

namespace {

// The banner: an empty line, then the version and the build date.
bool is_banner(const std::string& out) {
    std::vector<std::string> lines = raw_lines(out);
    if (out.empty() || out[0] != '\n' || out.back() != '\n' || lines.size() != 2) return false;
    const std::string& l = lines[1];
    // "..., Dec 24, 2026": month, blank, two-character day, comma, blank, year.
    std::size_t n = l.size();
    return l.rfind("Tarnwick version 1.20 ", 0) == 0 && n > 34 && is_month_name(l.substr(n - 12, 3)) &&
           l[n - 9] == ' ' && l.compare(n - 6, 2, ", ") == 0 &&
           std::isdigit(static_cast<unsigned char>(l[n - 1]));
}

bool has_text(const std::string& text, const std::string& message) {
    for (const std::string& t : log_texts(text)) {
        if (t == message) return true;
    }
    return false;
}

// The line of the console text whose message is message, line end included.
std::string line_with(const std::string& text, const std::string& message) {
    for (const std::string& l : raw_lines(text)) {
        if (l.size() >= 23 && l.substr(23) == message) return l + "\n";
    }
    return "";
}

class RunProgramTest : public testing::Test {
protected:
    void SetUp() override {
        make_dir(t_ / "src");
        make_dir(t_ / "dst");
        make_dir(t_ / "flags");
        copy_ = "COPY 2 " + t_.path() + "/src " + t_.path() + "/dst\n";
    }
    TempDir t_;
    std::string copy_;
};

TEST_F(RunProgramTest, MissingConfigurationEndsWith255BeforeStart) {
    RunResult r = run_tarnwick({}, t_.path());
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(log_texts(r.err), std::vector<std::string>{"Unable to open configuration file: TARNWICK.CFG"});
    EXPECT_EQ(raw_lines(r.err).size(), 1u);
    EXPECT_EQ(r.err.substr(0, 2), "! ");
    EXPECT_TRUE(is_banner(r.out)) << r.out;
}

TEST_F(RunProgramTest, LogFileGetsAnEmptyLineThenStartAndEnd) {
    write_file(t_ / "TARNWICK.CFG", "LOG " + t_.path() + "/Tw.Log\nNOWAIT\n" + copy_);
    RunResult r = run_tarnwick({}, t_.path());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::string log = read_file(t_ / "tw.log");
    std::vector<std::string> lines = design_lines(log);
    ASSERT_EQ(lines.size(), 3u) << log;
    EXPECT_EQ(lines[0], "");
    for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_TRUE(parse_log_line(lines[i])) << lines[i];
    EXPECT_EQ(log_texts(log), (std::vector<std::string>{"Start Tarnwick version 1.20", "End Tarnwick version 1.20"}));
    EXPECT_EQ(lines[1].substr(0, 2), "  ");
    // The console shows the same lines.
    EXPECT_EQ(log_texts(r.err), log_texts(log));

    // A second run's entries are set apart by one empty line.
    r = run_tarnwick({}, t_.path());
    EXPECT_EQ(r.exit_code, 0);
    lines = design_lines(read_file(t_ / "tw.log"));
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[3], "");
}

TEST_F(RunProgramTest, RelativeFoldersAndConfigurationNamedWithAPath) {
    make_dir(t_ / "etc/ftn");
    write_file(t_ / "etc/ftn/tarnwick.cfg", "LOG tw.log\nNOWAIT\nCOPY 2 src dst/\n");
    RunResult r = run_tarnwick({t_.path() + "/etc/ftn/tarnwick.cfg"}, t_.path());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(log_texts(read_file(t_ / "tw.log")),
              (std::vector<std::string>{"Start Tarnwick version 1.20", "End Tarnwick version 1.20"}));
}

TEST_F(RunProgramTest, UsageSummaryThenTheRunGoesOn) {
    write_file(t_ / "tarnwick.cfg", "NOWAIT\n" + copy_);
    RunResult r = run_tarnwick({"/H"}, t_.path());
    EXPECT_EQ(r.exit_code, 0);
    std::size_t banner_end = r.out.find('\n', 1) + 1;
    EXPECT_TRUE(is_banner(r.out.substr(0, banner_end))) << r.out;
    EXPECT_EQ(r.out.substr(banner_end), USAGE);
    EXPECT_TRUE(has_text(r.err, "Start Tarnwick version 1.20"));
    EXPECT_TRUE(has_text(r.err, "End Tarnwick version 1.20"));
}

TEST_F(RunProgramTest, EveryStatementMessageWithTheLineAsWritten) {
    const std::string d = t_.path();
    write_file(t_ / "file", "");
    std::string dd = d;
    for (char& c : dd) c = c == '/' ? '\\' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Bad {
        std::string line;
        std::vector<std::string> texts;
    };
    std::vector<Bad> bad = {
        {"Frobnicate 100%", {"Unknown statement: Frobnicate 100%"}},
        {"Wait 10", {}},
        {"NoWait", {"WAIT previously requested.  NOWAIT ignored."}},
        {"Compatible", {}},
        {"Shared", {"COMPATIBLE previously requested.  SHARED ignored."}},
        {"Copy 2 " + d + "/src", {"Bad copy statement: Copy 2 " + d + "/src"}},
        {"Copy 2 " + d + "/Nope " + d + "/dst",
         {"Path " + dd + "\\NOPE does not exist.", "Bad copy statement: Copy 2 " + d + "/Nope " + d + "/dst"}},
        {"Copy 2 " + d + "/src " + d + "/file",
         {dd + "\\FILE does not specify a directory.", "Bad copy statement: Copy 2 " + d + "/src " + d + "/file"}},
        {"Log " + d + "/other.log", {"More than one log: Log " + d + "/other.log"}},
        {"LogLevel 9", {"Invalid log level, 6 assumed."}},
        {"LogLevel 0", {}},
        {"Flags", {"Invalid flags statement: Flags"}},
        {"Flags " + d + "/flags", {}},
        {"Flags " + d + "/src", {"More than one FlagDir: Flags " + d + "/src"}},
        {"Task 256", {"Invalid task statement: Task 256"}},
        {"MaxSize 0", {"Invalid maxsize statement: MaxSize 0"}},
        {copy_.substr(0, copy_.size() - 1), {}},
    };
    std::string config = "LOG " + d + "/tw.log\n";
    std::vector<std::string> want;
    for (const Bad& b : bad) {
        config += b.line + "\n";
        want.insert(want.end(), b.texts.begin(), b.texts.end());
    }
    want.push_back("Start Tarnwick version 1.20");
    want.push_back("End Tarnwick version 1.20");
    write_file(t_ / "tarnwick.cfg", config);
    RunResult r = run_tarnwick({}, d);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(log_texts(read_file(t_ / "tw.log")), want);
}

TEST_F(RunProgramTest, EveryFlagMessageOnTheConsole) {
    const std::string d = t_.path();
    std::string dd = d;
    for (char& c : dd) c = c == '/' ? '\\' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    write_file(t_ / "tarnwick.cfg", "NOWAIT\n" + copy_);
    write_file(t_ / "locked.cfg", "");
    write_file(t_ / "shy.cfg", "");
    // The first open of locked.cfg (the read test) and both opens of shy.cfg
    // (the open and its one repetition, which on Linux is the same open: the
    // host has no sharing modes) are refused.
    std::map<std::string, std::string> env = {
        {"TARNWICK_FAULTS", "open:1:13:locked.cfg;open:2:13:persist:shy.cfg"}};
    RunResult r = run_tarnwick({"/X", "-", "x.cfg", "/9", d + "/locked.cfg", d + "/shy.cfg"}, d, env);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(log_texts(r.err), (std::vector<std::string>{
                                   "Invalid flag ignored: /X",
                                   "Invalid flag ignored: -",
                                   "Config file X.CFG does not exist.",
                                   "Invalid flag ignored: /9",
                                   "Read access not available for Config file " + dd + "\\LOCKED.CFG",
                                   "Permission denied " + dd + "\\SHY.CFG",
                                   "Shared read denied for Config file " + dd + "\\SHY.CFG",
                                   "Start Tarnwick version 1.20",
                                   "End Tarnwick version 1.20",
                               }));

    r = run_tarnwick({d + "/src"}, d);
    EXPECT_EQ(log_texts(r.err)[0], "Config file " + dd + "\\SRC is not a file.");
}

TEST_F(RunProgramTest, TaskFlagHoldsTheStartLineAndAKilledRunsIsTakenOver) {
    write_file(t_ / "tarnwick.cfg", "NOWAIT\nFLAGS " + t_.path() + "/flags\nTASK 10\n" + copy_);
    std::string dd = t_.path();
    for (char& c : dd) c = c == '/' ? '\\' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    // Killed at the run's first removal, the removal of its task flag: the
    // flag as it stood while the run lasted.
    RunResult first = run_tarnwick({}, t_.path(), {{"TARNWICK_FAULTS", "crash:1:delete"}});
    EXPECT_EQ(first.signal, 9);
    ASSERT_EQ(list_dir(t_ / "flags"), std::vector<std::string>{"task.0a"});
    std::string start = line_with(first.err, "Start Tarnwick version 1.20");
    ASSERT_NE(start, "");
    // Behind the flag's two lines (the run's pid; "tarnwick 0a", its host and token).
    std::string held = read_file(t_ / "flags/task.0a");
    std::size_t second = held.find('\n', held.find('\n') + 1);
    ASSERT_NE(second, std::string::npos) << held;
    EXPECT_EQ(held.substr(held.find('\n') + 1, 12), "tarnwick 0a ");
    EXPECT_EQ(held.substr(second + 1), start);

    // The next run of task 10 (/T10 means the same task) takes the flag of
    // the run that ended over, says so, runs and removes it.
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"/T10"}}) {
        RunResult next = run_tarnwick(args, t_.path());
        EXPECT_EQ(next.exit_code, 0) << next.err;
        std::vector<std::string> texts = log_texts(next.err);
        ASSERT_GE(texts.size(), 2u) << next.err;
        EXPECT_EQ(texts[0], "Task flag " + dd + "\\FLAGS\\TASK.0a of an ended run taken over: " +
                                start.substr(0, start.size() - 1));
        EXPECT_EQ(texts[1], "Start Tarnwick version 1.20");
        EXPECT_TRUE(list_dir(t_ / "flags").empty());
        // Killed again for the second round.
        if (args.empty()) {
            first = run_tarnwick({}, t_.path(), {{"TARNWICK_FAULTS", "crash:1:delete"}});
            start = line_with(first.err, "Start Tarnwick version 1.20");
        }
    }

    // Task 11 holds its own flag and removes it at the end.
    RunResult other = run_tarnwick({"/T11"}, t_.path());
    EXPECT_EQ(other.exit_code, 0) << other.err;
    EXPECT_TRUE(list_dir(t_ / "flags").empty());
}

TEST_F(RunProgramTest, TaskFlagGoneAfterTheRun) {
    write_file(t_ / "tarnwick.cfg", "NOWAIT\nFLAGS " + t_.path() + "/flags\nTASK 10\n" + copy_);
    RunResult r = run_tarnwick({}, t_.path());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(list_dir(t_ / "flags").empty());
}

TEST_F(RunProgramTest, NoCopyStatementStartsTakesTheFlagAndEndsWith255) {
    write_file(t_ / "tarnwick.cfg", "FLAGS " + t_.path() + "/flags\nTASK 10\nLOG " + t_.path() + "/tw.log\n");
    // Killed at its first removal: the flag had been taken.
    RunResult r = run_tarnwick({}, t_.path(), {{"TARNWICK_FAULTS", "crash:1:delete"}});
    EXPECT_EQ(r.signal, 9);
    EXPECT_EQ(list_dir(t_ / "flags"), std::vector<std::string>{"task.0a"});

    // The next run takes the killed run's flag over and says why it ends.
    r = run_tarnwick({}, t_.path());
    EXPECT_EQ(r.exit_code, 255);
    // Every line reaches the log file as it is logged: the killed run's Start
    // line is there too.
    std::vector<std::string> texts = log_texts(read_file(t_ / "tw.log"));
    const std::string none = "No COPY statement accepted.  Nothing to do.";
    ASSERT_EQ(texts.size(), 5u);
    EXPECT_EQ(texts[0], "Start Tarnwick version 1.20");
    EXPECT_EQ(texts[1], none);
    EXPECT_EQ(texts[2].rfind("Task flag ", 0), 0u);
    EXPECT_EQ(texts[3], "Start Tarnwick version 1.20");
    EXPECT_EQ(texts[4], none);
    EXPECT_FALSE(has_text(r.err, "End Tarnwick version 1.20"));
    EXPECT_TRUE(list_dir(t_ / "flags").empty());
}

}  // namespace
