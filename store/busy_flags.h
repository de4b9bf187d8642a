// Busy flags of a node in both outbounds, the flag files they are made of,
// and the once-per-run report of a busy node.
#pragma once

#include <optional>
#include <string>

#include "platform/dos.h"
#include "store/file_job.h"
#include "store/outcome.h"
#include "store/run_context.h"

// A flag this run made. It is removed when it goes out of scope; its file
// stays open until close() (the task flag still takes the Start line).
class FlagFile {
public:
    FlagFile() = default;
    FlagFile(std::string path, DosFile file) : path_(std::move(path)), file_(std::move(file)) {}
    ~FlagFile() { remove(); }
    FlagFile(FlagFile&& other) noexcept : path_(std::move(other.path_)), file_(std::move(other.file_)) {
        other.path_.clear();
    }
    FlagFile& operator=(FlagFile&& other) noexcept;
    FlagFile(const FlagFile&) = delete;
    FlagFile& operator=(const FlagFile&) = delete;

    const std::string& path() const { return path_; }
    const DosFile& file() const { return file_; }
    // Closes the flag's file; the flag stays.
    void close() { (void)file_.close(); }
    // Closes and deletes the flag now.
    void remove();
    // Closes the flag and lets it stay for good (over a destination that is
    // not whole).
    void keep() {
        close();
        path_.clear();
    }

private:
    std::string path_;
    DosFile file_;
};

// Makes a flag through a temporary file and a no-replace rename, and opens it.
// Nothing when it existed or could not be made (nothing left behind).
std::optional<FlagFile> create_flag(RunContext& run, const std::string& flag_path);

// Both busy flags of a node, held until the claim goes out of scope.
class NodeClaim {
public:
    NodeClaim(FlagFile dest, FlagFile source) : dest_(std::move(dest)), source_(std::move(source)) {}
    ~NodeClaim();
    NodeClaim(NodeClaim&&) noexcept = default;
    NodeClaim& operator=(NodeClaim&&) = delete;
    NodeClaim(const NodeClaim&) = delete;

    // Both flags stay when the claim goes: the node is not whole.
    void keep_flags() {
        dest_.keep();
        source_.keep();
    }

private:
    FlagFile dest_;
    FlagFile source_;
};

// What claim_node brought: the claim, or why there is none.
struct [[nodiscard]] Claim {
    std::optional<NodeClaim> held;
    Outcome refused = Outcome::pending;
};

// Takes the node's ".BSY" in the destination, then in the source, and puts
// back what a killed run left half done (its journal). Refused: pending when
// the node is busy (reported once per run) or the recovery was denied
// access, failed when the recovery failed otherwise; nothing of this call is
// left then.
Claim claim_node(FileJob& job);

// Reports file_name busy unless it was reported before in this run.
void note_busy(FileJob& job);

// dir + file_name with the extension replaced by ".BSY"; nothing when it is
// longer than the program's path limit.
std::optional<std::string> busy_flag_path(const std::string& dir, const std::string& file_name);
