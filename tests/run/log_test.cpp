// The message log: the line format, routing by level, the empty line before
// a run's first entry, the 79-column console copy and the clock it refreshes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>

#include "run/dos_fault.h"
#include "run/log.h"
#include "run/settings.h"
#include "run_fixture.h"
#include "support/log_line.h"

namespace {

// 3 March 2025, 09:05:07 UTC, a Monday.
constexpr int32_t MAR_3_090507 = 1740992707;

class LogTest : public RunTest {
protected:
    void SetUp() override {
        RunTest::SetUp();
        setenv("TZ", "UTC0", 1);
        tzset();
        file_ = std::tmpfile();
        settings.log_file = file_;
    }
    void TearDown() override {
        if (settings.log_file == file_) settings.log_file = nullptr;
        std::fclose(file_);
        unsetenv("TZ");
        tzset();
        RunTest::TearDown();
    }
    std::string file_text() {
        std::fflush(file_);
        std::rewind(file_);
        std::string s;
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) s.append(buf, n);
        return s;
    }
    // Logs one message; returns what the console showed.
    std::string console(int level, const char* text) {
        testing::internal::CaptureStderr();
        log_message(level, "%s", text);
        return testing::internal::GetCapturedStderr();
    }
    std::FILE* file_ = nullptr;
};

TEST_F(LogTest, LineFormatAndLevelCharacters) {
    fault_set_clock(MAR_3_090507);
    const char* heads[] = {"! ", "* ", "+ ", ": ", "# ", "  "};
    for (int level = 0; level <= 5; ++level) {
        SCOPED_TRACE(level);
        std::string shown = console(level, "Start Tarnwick version 1.20");
        EXPECT_EQ(shown, std::string(heads[level]) + "03 Mar 09:05:07 TRWK Start Tarnwick version 1.20\n");
    }
    EXPECT_EQ(settings.now_time, MAR_3_090507);
    EXPECT_STREQ(settings.today_code, "MO");
    // Only the first entry of the run is preceded by an empty line.
    std::string text = file_text();
    ASSERT_EQ(text[0], '\n');
    std::istringstream in(text.substr(1));
    int lines = 0;
    for (std::string l; std::getline(in, l); ++lines) EXPECT_TRUE(parse_log_line(l)) << l;
    EXPECT_EQ(lines, 6);
    EXPECT_EQ(settings.log_gap_pending, 0);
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
    EXPECT_EQ(settings.log_gap_pending, 1);
}

TEST_F(LogTest, LongTextWholeInTheFileAndCutOnTheConsole) {
    std::string long_text(100, 'x');
    std::string shown = console(LOG_COPY, long_text.c_str());
    EXPECT_EQ(shown.size(), 80u);
    EXPECT_EQ(shown.substr(LOG_HEAD), long_text.substr(0, CONSOLE_TEXT) + "\n");
    std::string medium(40, 'y');
    EXPECT_EQ(console(LOG_COPY, medium.c_str()).substr(LOG_HEAD), medium + "\n");
    EXPECT_EQ(message_texts(file_text()), (std::vector<std::string>{long_text, medium}));
}

TEST_F(LogTest, PercentSignsAreShownUnchanged) {
    std::string shown = console(LOG_ERROR, "Unknown statement: 100%s %d%%");
    EXPECT_EQ(shown.substr(LOG_HEAD), "Unknown statement: 100%s %d%%\n");
}

TEST_F(LogTest, MidnightBringsTheNextDay) {
    fault_set_clock(MAR_3_090507 + (23 * 3600 + 59 * 60 + 59) - (9 * 3600 + 5 * 60 + 7));
    std::string before = console(LOG_RUN, "a");
    EXPECT_STREQ(settings.today_code, "MO");
    fault_advance_clock(1);
    std::string after = console(LOG_RUN, "b");
    EXPECT_STREQ(settings.today_code, "TU");
    EXPECT_EQ(before.substr(0, LOG_HEAD), "  03 Mar 23:59:59 TRWK ");
    EXPECT_EQ(after.substr(0, LOG_HEAD), "  04 Mar 00:00:00 TRWK ");
}

}  // namespace
