// The message log: the line format, routing by level, the empty line before
// a run's first entry, the 79-column console copy, and the time and day code
// the lines take from the clock.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>

#include "platform/fault/dos_fault.h"
#include "run/log.h"
#include "store/settings.h"
#include "run_fixture.h"
#include "support/log_line.h"
#include "support/test_support.h"

namespace {

// 3 March 2025, 09:05:07 UTC, a Monday.
constexpr int32_t MAR_3_090507 = 1740992707;

class LogTest : public RunTest {
protected:
    void SetUp() override {
        RunTest::SetUp();
        setenv("TZ", "UTC0", 1);
        tzset();
        path_ = dir_ / "run.log";
        write_file(path_, "");
        DosResult<DosText> file = dos_open_text(path_, DosTextMode::append);
        ASSERT_TRUE(file.ok());
        log.set_file(std::move(file.value()));
    }
    void TearDown() override {
        log.close_file();
        unsetenv("TZ");
        tzset();
        RunTest::TearDown();
    }
    // The log file so far (the log pushes each line to it at once).
    std::string file_text() const { return read_file(path_); }
    // Logs one message; returns what the console showed.
    std::string console(int level, const char* text) {
        testing::internal::CaptureStderr();
        log_message(log, level, "%s", text);
        return testing::internal::GetCapturedStderr();
    }
    TempDir dir_;
    std::string path_;
};

TEST_F(LogTest, LineFormatAndLevelCharacters) {
    fault_set_clock(MAR_3_090507);
    const char* heads[] = {"! ", "* ", "+ ", ": ", "# ", "  "};
    for (int level = 0; level <= 5; ++level) {
        SCOPED_TRACE(level);
        std::string shown = console(level, "Start Tarnwick version 1.20");
        EXPECT_EQ(shown, std::string(heads[level]) + "03 Mar 09:05:07 TRWK Start Tarnwick version 1.20\n");
    }
    EXPECT_EQ(dos_time(), MAR_3_090507);
    EXPECT_STREQ(today_code(), "MO");
    // Only the first entry of the run is preceded by an empty line.
    std::string text = file_text();
    ASSERT_EQ(text[0], '\n');
    std::istringstream in(text.substr(1));
    int lines = 0;
    for (std::string l; std::getline(in, l); ++lines) EXPECT_TRUE(parse_log_line(l)) << l;
    EXPECT_EQ(lines, 6);
    // The empty line is not due again for later entries.
    console(LOG_ERROR, "again");
    EXPECT_EQ(file_text().find("\n\n", 1), std::string::npos);
}

TEST_F(LogTest, LevelDecidesWhatReachesTheFile) {
    settings.log_level = 1;
    std::string shown = console(LOG_BUSY, "busy");
    console(LOG_ERROR, "error");
    EXPECT_NE(shown.find("TRWK busy"), std::string::npos);
    EXPECT_EQ(message_texts(file_text()), std::vector<std::string>{"error"});
}

TEST_F(LogTest, NoEmptyLineWhenNothingReachesTheFile) {
    settings.log_level = 1;
    console(LOG_RUN, "Start");
    EXPECT_EQ(file_text(), "");
    // The empty line is still due: it comes before the first entry that
    // does reach the file.
    console(LOG_ERROR, "error");
    std::string text = file_text();
    ASSERT_EQ(text.rfind("\n", 0), 0u);
    EXPECT_EQ(message_texts(text), std::vector<std::string>{"error"});
}

TEST_F(LogTest, LongTextWholeInTheFileAndCutOnTheConsole) {
    // A terminal's console: the screen's 79 columns.
    fault_set_console_terminal(1);
    std::string long_text(100, 'x');
    std::string shown = console(LOG_COPY, long_text.c_str());
    EXPECT_EQ(shown.size(), 80u);
    EXPECT_EQ(shown.substr(LOG_HEAD), long_text.substr(0, CONSOLE_TEXT) + "\n");
    std::string medium(40, 'y');
    EXPECT_EQ(console(LOG_COPY, medium.c_str()).substr(LOG_HEAD), medium + "\n");
    // Longer than a line's buffer, and exactly as long as it.
    std::string longer(300, 'z');
    std::string full(255, 'w');
    std::string over(256, 'v');
    for (const std::string* t : {&longer, &full, &over}) {
        EXPECT_EQ(console(LOG_COPY, t->c_str()).substr(LOG_HEAD), t->substr(0, CONSOLE_TEXT) + "\n");
    }
    EXPECT_EQ(message_texts(file_text()), (std::vector<std::string>{long_text, medium, longer, full, over}));
}

// Standard error that no screen shows (a pipe, a file, the journal): every
// line whole, as the log file has it. The question is asked of long lines
// only.
TEST_F(LogTest, LongTextWholeOnAConsoleThatIsNoTerminal) {
    fault_set_console_terminal(0);
    const std::string texts[] = {std::string(40, 'y'), std::string(CONSOLE_TEXT, 'u'), std::string(CONSOLE_TEXT + 1, 'x'),
                                 std::string(300, 'z')};
    for (const std::string& t : texts) {
        SCOPED_TRACE(t.size());
        long asked = fault_calls(FaultOp::Console);
        EXPECT_EQ(console(LOG_COPY, t.c_str()).substr(LOG_HEAD), t + "\n");
        // The line written, and the question for a line wider than a screen.
        EXPECT_EQ(fault_calls(FaultOp::Console) - asked, t.size() > CONSOLE_TEXT ? 2 : 1);
    }
    EXPECT_EQ(message_texts(file_text()),
              (std::vector<std::string>{texts[0], texts[1], texts[2], texts[3]}));
    // The host's own answer: the captured standard error is a file.
    fault_set_console_terminal(-1);
    std::string long_text(100, 'x');
    EXPECT_EQ(console(LOG_COPY, long_text.c_str()).substr(LOG_HEAD), long_text + "\n");
}

TEST_F(LogTest, PercentSignsAreShownUnchanged) {
    std::string shown = console(LOG_ERROR, "Unknown statement: 100%s %d%%");
    EXPECT_EQ(shown.substr(LOG_HEAD), "Unknown statement: 100%s %d%%\n");
}

TEST_F(LogTest, MidnightBringsTheNextDay) {
    fault_set_clock(MAR_3_090507 + (23 * 3600 + 59 * 60 + 59) - (9 * 3600 + 5 * 60 + 7));
    std::string before = console(LOG_RUN, "a");
    EXPECT_STREQ(today_code(), "MO");
    fault_advance_clock(1);
    std::string after = console(LOG_RUN, "b");
    EXPECT_STREQ(today_code(), "TU");
    EXPECT_EQ(before.substr(0, LOG_HEAD), "  03 Mar 23:59:59 TRWK ");
    EXPECT_EQ(after.substr(0, LOG_HEAD), "  04 Mar 00:00:00 TRWK ");
}

}  // namespace
