// Busy flags of a node in both outbounds, the flag files they are made of,
// and the once-per-run report of a busy node.
#pragma once

#include <optional>
#include <string>

#include "platform/dos.h"
#include "store/flag_text.h"
#include "store/journal.h"
#include "store/node_name.h"
#include "store/outcome.h"
#include "store/run_context.h"

// A flag this run made or took over. Its file stays open, holding the
// file's lock, for as long as the flag exists: the lock tells every other
// run that this one is alive, and the kernel drops it when the process ends,
// however it ends. It is removed when it goes out of scope (the name only
// while it is still this file: a flag someone put in its place is left).
//
// A busy flag made as an unnamed file (a local file system) may be given
// spares: its removal then keeps it, locked and still under its name, for
// the next node's flag in the folder (create_flag), which renames it to its
// own name: the name goes as that one comes, one rename instead of a
// deletion and a file made.
class FlagFile {
public:
    FlagFile() = default;
    FlagFile(std::string path, DosFile file) : path_(std::move(path)), file_(std::move(file)) {}
    FlagFile(std::string path, DosFile file, SpareFlags* spares, std::string spare_path)
        : path_(std::move(path)), file_(std::move(file)), spares_(spares), spare_path_(std::move(spare_path)) {}
    ~FlagFile() { remove(); }
    FlagFile(FlagFile&& other) noexcept
        : path_(std::move(other.path_)),
          file_(std::move(other.file_)),
          spares_(other.spares_),
          spare_path_(std::move(other.spare_path_)) {
        other.path_.clear();
        other.spares_ = nullptr;
    }
    FlagFile& operator=(FlagFile&& other) noexcept;
    FlagFile(const FlagFile&) = delete;
    FlagFile& operator=(const FlagFile&) = delete;

    const std::string& path() const { return path_; }
    const DosFile& file() const { return file_; }
    // Deletes the flag now, then lets its lock go.
    void remove();
    // Lets the lock go and leaves the flag where it is.
    void abandon();

private:
    // Hands the flag, still under its name, to the spares; false, leaving
    // it as it was, when the folder has a spare already.
    bool keep_as_spare();

    std::string path_;
    DosFile file_;
    SpareFlags* spares_ = nullptr;  // where its removal keeps it (nullptr: it is deleted)
    std::string spare_path_;
};

// What a flag is for: which existing ones a run may take over.
enum class FlagRole {
    busy,  // a node's busy flag: taken over only when it holds this program's text (see maker_has_ended)
    task,  // the task flag: only this program makes it, so any older text is taken over when unlocked
};

// Makes a flag: an unnamed file, its text (flag_text.h) written (and synced
// with a task number) and its lock taken, then given the flag's name, which
// never replaces an existing file (where the file system has no unnamed
// files, a locked temporary renamed onto the name). An existing flag whose
// maker has ended for sure (maker_has_ended) is taken over in place, its
// text replaced by this run's, with one level-0 line. A busy flag is left
// open at its first byte, a task flag behind its text; nothing when it is
// held or could not be made (nothing of this call left behind). A new busy
// flag is the folder's spare renamed to its name when the scan keeps one
// there (and a busy node's check lets the spare's node go). A folder that
// refuses new files for good (its modes, a read-only mount, a full disk)
// sets *refusal to the error, without a line: the caller names the folder.
std::optional<FlagFile> create_flag(RunContext& run, const std::string& flag_path, FlagRole role = FlagRole::busy,
                                    DosError* refusal = nullptr);

// Logs once per run, at level 0, that folder refuses new files for good, in
// the system's words ("Read-only file system \OUT\").
void report_refused_folder(RunContext& run, const std::string& folder, DosError refusal);

// Removes the flag temporary of this run's task number from the folder of
// path when the run that made it has ended (one level-0 line); true when one
// was removed.
bool remove_stale_temporary(RunContext& run, const std::string& path);

// In the outbounds of entry: takes over every busy flag an ended run of this
// program left (of any task number, or an older run's of this one), rolls back the node's journal under a destination's
// flag, and removes the flag, so that no node stays held for a node whose
// mail has already gone from the source.
void release_stale_flags(RunContext& run, const CopyEntry& entry);

// What holds an existing flag, asked without taking or changing anything.
enum class FlagHolder {
    none,     // no such flag
    living,   // its lock is held, or this program's text whose maker cannot be judged ended
              // (another machine's, or a living pid where locks are this kernel's only)
    stale,    // a run of this program that ended (maker_has_ended)
    foreign,  // anything else: another program's (binkd's, a tosser's)
};
struct FlagInfo {
    FlagHolder holder = FlagHolder::none;
    int task_number = 0;    // the task number its text names, when it names one
    int32_t modified = 0;   // its last change, in clock seconds
    std::string content;    // its first bytes
    FlagText text;          // what they say
    bool other_host = false;  // this program's text, made on another machine
    int pid_running = -1;   // whether the pid it names runs here: 1, 0, or -1 unknown (or not asked)
};
// Looks at the flag at path (read-only). task_flag: a task flag, whose
// content is a Start line.
FlagInfo inspect_flag(const std::string& path, bool task_flag);

// What a line shows of a flag's text: up to its first line end, without
// control characters; of this program's text, what follows it (a task
// flag's Start line), or its task number in two hex digits, host and pid.
std::string flag_text_shown(const std::string& content);

// Both busy flags of a node, held until the claim goes out of scope, tied
// to the journal of the node's changes: when the claim goes it ends the
// journal first (if that has not ended yet), and both flags stay when the
// journal leaves a file an undo could not put back.
class NodeClaim {
public:
    NodeClaim(FlagFile dest, FlagFile source) : dest_(std::move(dest)), source_(std::move(source)) {}
    ~NodeClaim();
    NodeClaim(NodeClaim&&) noexcept = default;
    NodeClaim& operator=(NodeClaim&&) = delete;
    NodeClaim(const NodeClaim&) = delete;

    // Ties the journal of the node's changes to the claim (the job built
    // under the claim does this): whichever goes first ends the journal, and
    // the flags stay when it leaves the node damaged.
    void tie(Journal& journal) { journal_.tie(journal); }

    // Both flags stay when the claim goes: the node is not whole.
    void keep_flags() {
        dest_.abandon();
        source_.abandon();
    }

private:
    FlagFile dest_;
    FlagFile source_;
    JournalLink journal_;
};

// What claim_node brought: the claim, or why there is none.
struct [[nodiscard]] Claim {
    std::optional<NodeClaim> held;
    Outcome refused = Outcome::pending;
};

// Takes node's ".BSY" in entry's destination, then in its source, and puts
// back what a killed run left half done (the node's journal in the
// destination). file_name is the node's file the claim is for, as the search
// found it: the one a "Busy" line names. Refused: pending when the node is
// busy (reported once per run) or the recovery was denied access, failed
// when a flag's folder refuses new files for good (reported once per run) or
// the recovery failed otherwise; nothing of this call is left then.
Claim claim_node(RunContext& run, const CopyEntry& entry, const NodeName& node, const std::string& file_name);

// Reports file_name, a file of node in entry's source, busy unless it was
// reported before in this run.
void note_busy(RunContext& run, const CopyEntry& entry, const NodeName& node, const std::string& file_name);

// dir + file_name with the extension replaced by ".BSY"; nothing when it is
// longer than the program's path limit.
std::optional<std::string> busy_flag_path(const std::string& dir, const std::string& file_name);
