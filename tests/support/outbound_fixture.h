// A source and a destination outbound in a temporary folder, a fresh run
// state around each test, and the log captured in a file.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/fault/dos_fault.h"
#include "store/outcome.h"
#include "support/run_harness.h"
#include "support/test_support.h"

// The DOS form of a host folder as the configuration holds it: upper case,
// backslashes, one final backslash.
std::string dos_dir(const std::string& host);

// The Nth call of op (on paths containing pattern) fails with error; from
// then on too when persistent.
FaultPlan fail_plan(FaultOp op, int nth, int error, const std::string& pattern = "", bool persistent = false);
// The Nth write (on paths containing pattern) stores only bytes bytes and
// reports a full disk; every later one stores nothing when persistent.
FaultPlan short_plan(int nth, int bytes, const std::string& pattern, bool persistent = false);

// got equals want, reported by sizes and the first differing offset rather
// than by the whole bytes.
::testing::AssertionResult same_bytes(const std::string& got, const std::string& want);

// Whether a file name is one a pass must never leave behind: a busy flag or
// a flag's temporary file (journals aside).
bool is_flag_or_temporary(const std::string& name);

class OutboundTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Host paths of a file in the source and the destination outbound.
    std::string src(const std::string& name) const { return tmp_ / ("src/" + name); }
    std::string dst(const std::string& name) const { return tmp_ / ("dst/" + name); }
    std::string src_dir() const { return tmp_ / "src"; }
    std::string dst_dir() const { return tmp_ / "dst"; }

    // Everything logged so far.
    std::string log() { return h_->log_text(); }

    // Makes the job of the source file name (DOS form) and opens the source
    // as the scan does, for a merge called directly.
    FileJob& open_source(const std::string& name);
    void close_source();

    // Runs merge on the job of name under the node's journal the way the
    // scan does.
    Outcome journalled(const std::string& name, const std::function<Outcome(FileJob&)>& merge);

    // Files left that a pass must never leave: busy flags and temporaries.
    std::vector<std::string> strays() const;
    // Deletes them, as the sysop does after a run that was killed.
    void remove_strays() const;

    // Puts the run state back to a fresh one (settings at their defaults,
    // share mode 64, the log to the test's file).
    void fresh_run();

    TempDir tmp_;
    CopyEntry entry{};
    std::unique_ptr<RunHarness> h_;
    std::unique_ptr<FileJob> job_;
};
