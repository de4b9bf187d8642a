// The run state of the floor tests.
#include "support/run_harness.h"

#include <gtest/gtest.h>

#include <optional>

#include "platform/dos.h"
#include "store/node_name.h"
#include "support/test_support.h"

// Gives a test a run log it can read back, and file jobs bound to the same run. log_to must come
// first: it empties the host file, then opens it through the DOS text layer for the log to append
// to.
void RunHarness::log_to(const std::string& host_path) {
    log_path = host_path;
    write_file(host_path, "");
    DosResult<DosText> f = dos_open_text(host_path, DosTextMode::append);
    if (f.ok()) log.set_file(std::move(f.value()));
    log.set_gap_pending(false);
}

std::string RunHarness::log_text() const {
    return log_path.empty() ? std::string() : read_file(log_path);
}

std::vector<std::string> RunHarness::log_lines() const {
    std::vector<std::string> lines;
    for (const std::string& line : raw_lines(log_text())) {
        // Keeps the first two characters and the text from offset 23, dropping the 21 between; a
        // 30-character line becomes 9. Lines of 23 characters or fewer are skipped.
        if (line.size() > 23) lines.push_back(line.substr(0, 2) + line.substr(23));
    }
    return lines;
}

std::unique_ptr<FileJob> RunHarness::job(const CopyEntry& entry, const std::string& name, const std::string& label,
                                         const std::string& source_path, DosFile source) {
    std::optional<NodeName> node = NodeName::parse(name);
    // Records a failure without stopping, so the fallback node below still lets a job be built.
    EXPECT_TRUE(node) << name << " is no node's file name";
    return std::make_unique<FileJob>(run, entry, node.value_or(NodeName(0, 0)), name, label, source_path,
                                     std::move(source));
}
