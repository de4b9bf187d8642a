// The common set-up of the bundle tests: a source and a destination outbound
// in a temporary folder, settings reset, Monday on the seam's clock, the log
// going to a file the test reads back.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bundles/bundle_place.h"
#include "outbound/journal.h"
#include "run/dos_fault.h"
#include "run/log.h"
#include "run/settings.h"
#include "support/test_support.h"

// Two folder snapshots agree; a difference is told by name, size and first
// differing offset rather than by the whole bytes.
inline ::testing::AssertionResult same_files(const std::map<std::string, std::string>& got,
                                             const std::map<std::string, std::string>& want) {
    std::ostringstream why;
    for (const auto& [name, bytes] : want) {
        auto it = got.find(name);
        if (it == got.end()) {
            why << name << " missing; ";
        } else if (it->second != bytes) {
            std::size_t at = 0;
            while (at < bytes.size() && at < it->second.size() && bytes[at] == it->second[at]) ++at;
            why << name << " has " << it->second.size() << " bytes, wanted " << bytes.size() << ", first difference at "
                << at << "; ";
        }
    }
    for (const auto& [name, bytes] : got) {
        if (want.count(name) == 0) why << name << " (" << bytes.size() << " bytes) should not be there; ";
    }
    if (why.str().empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << why.str();
}

// 2024-01-01 12:00:00 UTC, a Monday in every time zone from -11 to +11.
constexpr int32_t MONDAY_NOON = 1704110400;

class BundleTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_settings();
        fault_clear();
        fault_set_clock(MONDAY_NOON);
        settings.today_code = DAY_CODES[1];
        std::snprintf(dest_label, sizeof dest_label, "%s", "OUT");
        std::snprintf(node_address, sizeof node_address, "%s", "2:1/10");
        make_dir(dir_ / "src");
        make_dir(dir_ / "out");
        settings.log_file = std::fopen((dir_ / "log").c_str(), "w");
    }
    void TearDown() override {
        journal_end();
        fault_clear();
        fault_clock_off();
        reset_settings();
    }

    // The destination outbound as place_bundle gets it (ends in a separator).
    std::string out_dir() const { return dir_.path() + "/out/"; }
    std::string out(const std::string& name) const { return dir_ / ("out/" + name); }
    std::string src(const std::string& name) const { return dir_ / ("src/" + name); }

    // Places the bundle as the flow merge does; a success is committed.
    int place(const std::string& bundle_path) {
        placed_[0] = '\0';
        int r = place_bundle(out_dir().c_str(), bundle_path.c_str(), placed_);
        if (r != 0) journal_commit();
        return r;
    }

    // The lines logged so far: level character, a blank, the text.
    std::vector<std::string> log_lines() const {
        std::fflush(settings.log_file);
        std::vector<std::string> lines;
        std::istringstream s(read_file(dir_ / "log"));
        std::string line;
        while (std::getline(s, line)) {
            if (line.size() > 23) lines.push_back(line.substr(0, 2) + line.substr(23));
        }
        return lines;
    }
    void clear_log() {
        std::fclose(settings.log_file);
        settings.log_file = std::fopen((dir_ / "log").c_str(), "w");
        settings.log_gap_pending = 0;
    }

    // Every file of the destination outbound with its bytes.
    std::map<std::string, std::string> out_files() const {
        std::map<std::string, std::string> files;
        for (const std::string& n : list_dir(dir_ / "out")) files[n] = read_file(out(n));
        return files;
    }

    TempDir dir_;
    char placed_[PATH_SIZE] = {};
};
