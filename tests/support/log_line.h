// Recognising a line of the program's log format
// "%c %02d %3s %02d:%02d:%02d TRWK %s" in tests (the level characters
// "!*+:# ", months "Jan" to "Dec").
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "support/test_support.h"

inline bool is_month_name(const std::string& s) {
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (const char* m : months) {
        if (s == m) return true;
    }
    return false;
}

// Whether line (without its line end) has the log format; its message text
// goes to *text.
inline bool parse_log_line(const std::string& line, std::string* text = nullptr) {
    auto digits = [&](std::size_t at) {
        return std::isdigit(static_cast<unsigned char>(line[at])) &&
               std::isdigit(static_cast<unsigned char>(line[at + 1]));
    };
    if (line.size() < 23 || std::strchr("!*+:# ", line[0]) == nullptr || line[0] == '\0') return false;
    if (line[1] != ' ' || !digits(2) || line[4] != ' ' || !is_month_name(line.substr(5, 3)) || line[8] != ' ')
        return false;
    if (!digits(9) || line[11] != ':' || !digits(12) || line[14] != ':' || !digits(15)) return false;
    if (line.compare(17, 6, " TRWK ") != 0) return false;
    if (text != nullptr) *text = line.substr(23);
    return true;
}

// Whether a message text is the run's summary line ("Files: 3 moved, ..."),
// which comes before End and is none of the design's lines.
inline bool is_run_summary(const std::string& text) {
    return text.rfind("Files: ", 0) == 0 && text.find(" moved, ") != std::string::npos &&
           text.find(" pending, ") != std::string::npos;
}

// The message texts of the lines of text that have the log format, the
// run's summary line left out (the tests that use them hold the run to the
// design's lines).
inline std::vector<std::string> log_texts(const std::string& text) {
    std::vector<std::string> out;
    std::string t;
    for (const std::string& l : raw_lines(text)) {
        if (parse_log_line(l, &t) && !is_run_summary(t)) out.push_back(t);
    }
    return out;
}

// The lines of text, the run's summary line left out.
inline std::vector<std::string> design_lines(const std::string& text) {
    std::vector<std::string> out;
    std::string t;
    for (const std::string& l : raw_lines(text)) {
        if (!parse_log_line(l, &t) || !is_run_summary(t)) out.push_back(l);
    }
    return out;
}

// The message text of the run's summary line in text, "" when there is none.
inline std::string run_summary(const std::string& text) {
    std::string t;
    for (const std::string& l : raw_lines(text)) {
        if (parse_log_line(l, &t) && is_run_summary(t)) return t;
    }
    return std::string();
}
