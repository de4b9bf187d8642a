// A run's state for tests that call the floors directly: settings, the run's
// log writing to a file of the test's own, and the run context over both.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "run/log.h"
#include "store/file_job.h"
#include "store/run_context.h"
#include "store/settings.h"

struct RunHarness {
    RunHarness() = default;
    RunHarness(const RunHarness&) = delete;
    RunHarness& operator=(const RunHarness&) = delete;

    // Sends the log to the host file path (created or appended to); the
    // run's empty line is not written.
    void log_to(const std::string& host_path);
    // The messages logged since log_to, each "level character, blank, text".
    std::vector<std::string> log_lines() const;
    // The whole log file.
    std::string log_text() const;

    // A job for the source file name (DOS form, as a search returns it, a
    // node's name) of entry, with the destination's label and the source's
    // path and open file as given (none: not opened).
    std::unique_ptr<FileJob> job(const CopyEntry& entry, const std::string& name, const std::string& label = "DST",
                                 const std::string& source_path = std::string(), DosFile source = DosFile());

    Settings settings;
    RunLog log{settings};
    RunContext run{settings, log};
    std::string log_path;
};
