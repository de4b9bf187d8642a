// The common set-up of the bundle tests: a source and a destination outbound
// in a temporary folder, a fresh run state, Monday on the seam's clock, the
// log going to a file the test reads back.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bundles/bundle_place.h"
#include "platform/dos.h"
#include "platform/fault/dos_fault.h"
#include "store/file_job.h"
#include "store/outcome.h"
#include "store/settings.h"
#include "support/run_harness.h"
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
        fault_clear();
        fault_set_clock(MONDAY_NOON);
        make_dir(dir_ / "src");
        make_dir(dir_ / "out");
        entry_.zone = 2;
        entry_.source = dir_.path() + "/src/";
        entry_.destination = out_dir();
        h_.log_to(dir_ / "log");
        new_job();
    }
    void TearDown() override {
        job_.reset();  // puts back whatever was not committed
        fault_clear();
        fault_clock_off();
    }

    // The destination outbound as place_bundle gets it (ends in a separator).
    std::string out_dir() const { return dir_.path() + "/out/"; }
    std::string out(const std::string& name) const { return dir_ / ("out/" + name); }
    std::string src(const std::string& name) const { return dir_ / ("src/" + name); }

    // A fresh job of the node's flow file, as the flow merge has it when it
    // reaches a bundle line.
    FileJob& new_job() {
        job_ = h_.job(entry_, "0001000A.FLO", "OUT");
        return *job_;
    }

    // Places the bundle into dest_dir (the destination outbound unless
    // given) on a fresh job, as the flow merge does; a success is committed.
    Outcome place(const std::string& bundle_path) { return place_in(out_dir(), bundle_path); }
    Outcome place_in(const std::string& dest_dir, const std::string& bundle_path) {
        FileJob& job = new_job();
        placed_.clear();
        Outcome r = place_bundle(job, dest_dir, bundle_path, placed_);
        if (r == Outcome::moved) {
            EXPECT_EQ(job.journal.commit(), DosError::none);
        }
        return r;
    }

    // Opens a host file for a format operation called directly.
    static DosFile open_file(const std::string& path, unsigned mode) {
        DosResult<DosFile> f = dos_open(path, DOS_O_BINARY | mode, DOS_SHARE_COMPAT);
        EXPECT_TRUE(f.ok()) << path;
        return std::move(f.value());
    }

    // The lines logged so far: level character, a blank, the text.
    std::vector<std::string> log_lines() const { return h_.log_lines(); }
    // The whole log file.
    std::string log_text() const { return h_.log_text(); }
    void clear_log() { h_.log_to(dir_ / "log"); }

    // Makes the destination outbound hold exactly these files.
    void lay_out(const std::map<std::string, std::string>& files) {
        for (const std::string& n : list_dir(dir_ / "out")) std::remove(out(n).c_str());
        for (const auto& [name, bytes] : files) write_file(out(name), bytes);
    }

    // Every file of the destination outbound with its bytes.
    std::map<std::string, std::string> out_files() const {
        std::map<std::string, std::string> files;
        for (const std::string& n : list_dir(dir_ / "out")) files[n] = read_file(out(n));
        return files;
    }

    TempDir dir_;
    RunHarness h_;
    Settings& settings = h_.settings;
    CopyEntry entry_{};
    std::unique_ptr<FileJob> job_;
    std::string placed_;
};
