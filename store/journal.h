// The rollback journal of one node operation. Before any destination file is
// changed while one source file is handled, the change's undo is recorded in
// the node's journal file in the destination outbound ("NNNNnnnn.twj") and
// synced; a failure puts every file back in-process, and a run killed half-way
// is put back by the next run that claims the node.
//
// Order of one operation: begin; claim the source file (and each source
// bundle it moves): renamed, inside the source folder, to a claim name no
// outbound pattern matches, recorded before the rename; for each change, the
// matching record call before it; commit. The commit syncs the changed files,
// appends the commit record and syncs it (the commit point), then deletes the
// claimed sources and removes the journal. Whatever was not committed is
// rolled back when the journal goes out of scope (or by end()); a journal
// found with its commit record is rolled forward instead.
//
// A record call that fails means the change must not be made (a level-0 line
// has been logged); its error tells why.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/dos.h"
#include "store/run_context.h"

class Journal {
public:
    explicit Journal(RunContext& run);
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // Starts the journal of the node whose outbound file is file_name (8 hex
    // digits, a dot, an extension) in dest_dir. Nothing is written until the
    // first change is recorded. Without begin the changes are still recorded,
    // in memory only, so that a failure is put back all the same.
    DosError begin(const std::string& dest_dir, const std::string& file_name);

    // The open file at path is about to be changed at or behind offset from:
    // records its length and its bytes from `from` to its end.
    DosError keep(const std::string& path, const DosFile& file, int32_t from);
    // path does not exist yet and is about to be created: undo removes it.
    DosError created(const std::string& path);
    // from is about to be renamed to to: undo renames it back.
    DosError renamed(const std::string& from, const std::string& to);
    // The empty file path is about to be deleted: undo creates it again, empty.
    DosError removed_empty(const std::string& path);

    // Claims the source file path for deletion at the commit: renames it, in
    // its folder, to a free claim name ("NAME.TC0" to "NAME.TCZ"; with
    // keep_kind the one claim name of an outbound file, its extension's last
    // letter replaced by "$"), recorded first; undo renames it back (a kept
    // kind's claim whose name was taken meanwhile stays, for the scan to
    // merge). claimed is the claim's host path. A rename
    // is refused exactly where a delete would be (immutable or append-only
    // file, read-only folder or file system, another user's file in a sticky
    // folder), so a source that cannot be claimed is never merged. no_file:
    // the source is gone (nothing logged); another error: one level-0 line,
    // once per run for each source, and the journal is as before.
    DosError claim(const std::string& path, std::string& claimed, bool keep_kind = false);
    // Records that claim_path, left by an earlier run, is the claim of path
    // (nothing renamed): handled from here on as claim() would have.
    DosError claimed_before(const std::string& path, const std::string& claim_path);

    // Opens path for update, creating it when missing; a name that is surely
    // missing is recorded as created first (undoing a creation deletes the
    // file, so a name whose status cannot be read is not opened). created
    // tells which. A failed open or status check is logged as the shared open
    // logs a failed open; journal_refused, when given, tells a failure of the
    // journal's record instead (the file was never opened).
    DosResult<DosFile> open_update(const std::string& path, bool* created, bool* journal_refused = nullptr);

    // A savepoint: the number of changes recorded so far.
    int mark() const;

    // Rolls back, newest first, every change recorded after mark; they are
    // forgotten. One level-0 line when an undo failed (the records stay for
    // the next run's recovery).
    DosError undo(int mark);

    // Syncs every changed file and every claim's folder, appends the commit
    // record and syncs it: after that nothing is rolled back. Then deletes
    // the claimed sources and removes the journal; a claim that cannot be
    // deleted is logged and the journal stays, for the next run to roll
    // forward. An error (after a level-0 line) when a sync or the commit
    // record fails: then roll back. open_file, when given, is the changed
    // file at open_path, still open: it is synced through that handle.
    DosError commit(const DosFile* open_file = nullptr, const std::string& open_path = std::string());

    // Rolls back whatever was not committed and closes the journal.
    void end();

    // The file an undo could not put back (the journal stays for the next
    // run's recovery): "" while every undo succeeded. Reset by begin.
    const std::string& damaged() const { return damaged_; }

    // One recorded change and how to undo it.
    struct Change {
        char kind = 'K';
        std::string path;   // host path
        std::string path2;  // a rename: the new name
        int32_t length = 0;
        int32_t from = 0;
        std::string bytes;
        int32_t record_at = 0;  // where its record starts in the journal file
    };

private:
    DosError record(Change c, bool sync = true);
    DosError persist(Change& c, bool sync);
    void forget_last();
    void close_file();
    void clear();

    RunContext& run_;
    bool open_ = false;  // a journal file belongs to it
    std::string path_;
    DosFile file_;     // the journal file, once the first change is recorded
    int32_t end_ = 0;  // length of the journal file
    std::vector<Change> changes_;
    std::string damaged_;
    bool undo_reported_ = false;  // the failed undo of changes_ has been logged
};

inline Journal::Journal(RunContext& run) : run_(run) {}

inline Journal::~Journal() {
    end();
}

inline int Journal::mark() const {
    return static_cast<int>(changes_.size());
}

// Under the node's busy flags: finds the node's journal in dest_dir. With its
// commit record it is rolled forward (the claimed sources still there are
// deleted); without, its changes are rolled back (one level-0 line naming
// node_address). A claim is renamed back only in held_source, the source
// folder whose flag of the node is held ("" none; null every folder): when a
// claim lies elsewhere (the node's flag there not held, or another source
// outbound feeding the same destination), the destination is rolled back, an
// "undone" record appended, and the journal stays with that claim until a
// run holds its folder's flag: access then (the node waits, as if busy).
// none when there was none or it was applied; else the error of what failed
// (the node must be left alone).
DosError journal_recover(RunContext& run, const std::string& dest_dir, const std::string& file_name,
                         const std::string& node_address, const std::string* held_source = nullptr);
