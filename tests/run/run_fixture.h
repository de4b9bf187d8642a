// Shared by the run-control unit tests: a clean settings record and fault seam
// per test, the message texts a piece of code logs, and the DOS form of a
// host path.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "run/dos_fault.h"
#include "run/settings.h"

// Characters before the message text of a log line ("! 03 Mar 09:05:07 TRWK ").
constexpr std::size_t LOG_HEAD = 23;
// Characters of a message text that a 79-column console line still shows.
constexpr std::size_t CONSOLE_TEXT = 79 - LOG_HEAD;

// The message texts of the non-empty lines of a log or console text.
inline std::vector<std::string> message_texts(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty()) out.push_back(line.size() > LOG_HEAD ? line.substr(LOG_HEAD) : line);
    }
    return out;
}

// Runs fn with the console captured; the texts of the lines it showed.
inline std::vector<std::string> console_messages(const std::function<void()>& fn) {
    testing::internal::CaptureStderr();
    fn();
    return message_texts(testing::internal::GetCapturedStderr());
}

// Runs fn with a log file of the test's own open (the console captured and
// dropped); the whole texts that reached the file.
inline std::vector<std::string> logged_messages(const std::function<void()>& fn) {
    std::FILE* f = std::tmpfile();
    settings.log_file = f;
    testing::internal::CaptureStderr();
    fn();
    testing::internal::GetCapturedStderr();
    if (settings.log_file == f) settings.log_file = nullptr;
    std::fflush(f);
    std::rewind(f);
    std::string text;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    std::fclose(f);
    return message_texts(text);
}

// A path as the program holds it: upper case, backslashes.
inline std::string dos_form(const std::string& path) {
    std::string s = path;
    for (char& c : s) c = c == '/' ? '\\' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

class RunTest : public testing::Test {
protected:
    void SetUp() override {
        reset_settings();
        fault_clear();
    }
    void TearDown() override {
        reset_settings();
        fault_clear();
        fault_clock_off();
    }
};
