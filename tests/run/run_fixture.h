// Shared by the run-control unit tests: a clean settings record, log and
// fault seam per test, and the message texts a piece of code logs (the DOS
// form of a host path and the names of the errors come from the platform's
// tests).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/dos.h"
#include "platform/fault/dos_fault.h"
#include "platform/platform_fixture.h"
#include "run/log.h"
#include "store/settings.h"
#include "support/log_line.h"
#include "support/test_support.h"

// Characters before the message text of a log line ("! 03 Mar 09:05:07 TRWK ").
constexpr std::size_t LOG_HEAD = 23;
// Characters of a message text that a 79-column console line still shows.
constexpr std::size_t CONSOLE_TEXT = 79 - LOG_HEAD;

// The message texts of the non-empty lines of a log or console text, the
// run's summary line left out (see log_texts).
inline std::vector<std::string> message_texts(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        std::string t = line.size() > LOG_HEAD ? line.substr(LOG_HEAD) : line;
        if (!is_run_summary(t)) out.push_back(t);
    }
    return out;
}

// Runs fn with the console captured; the texts of the lines it showed.
inline std::vector<std::string> console_messages(const std::function<void()>& fn) {
    testing::internal::CaptureStderr();
    fn();
    return message_texts(testing::internal::GetCapturedStderr());
}

// Runs fn with a log file of the test's own given to log (the console
// captured and dropped); the whole texts that reached the file. The file is
// taken from the log afterwards.
inline std::vector<std::string> logged_messages(RunLog& log, const std::function<void()>& fn) {
    TempDir dir;
    const std::string path = dir / "test.log";
    write_file(path, "");
    DosResult<DosText> file = dos_open_text(path, DosTextMode::append);
    EXPECT_TRUE(file.ok());
    log.set_file(std::move(file.value()));
    testing::internal::CaptureStderr();
    fn();
    testing::internal::GetCapturedStderr();
    log.close_file();
    return message_texts(read_file(path));
}

// A fresh settings record and a log over it for each test (reset() gives
// the next case of a table its own), and a clear fault seam.
class RunTest : public testing::Test {
protected:
    void SetUp() override { fault_clear(); }
    void TearDown() override {
        fault_clear();
        fault_clock_off();
    }
    void reset() {
        settings = Settings();
        log.close_file();
        log.set_gap_pending(true);
    }

    Settings settings;
    RunLog log{settings};
};
