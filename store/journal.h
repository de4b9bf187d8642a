// The rollback journal of one node operation. Before any destination file is
// changed while one source file is handled, the change's undo is recorded in
// the node's journal file in the destination outbound ("NNNNnnnn.twj") and
// synced; a failure puts every file back in-process, and a run killed half-way
// is put back by the next run that claims the node.
//
// Order of one operation: begin; for each change, the matching record call
// before it; commit (syncs the changed files, removes the journal: the commit
// point) before anything in the source is deleted. Whatever was not committed
// is rolled back when the journal goes out of scope (or by end()).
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

    // Syncs every changed file, then removes the journal. After it nothing is
    // rolled back. An error (after a level-0 line) when a sync fails: then
    // roll back.
    DosError commit();

    // Rolls back whatever was not committed and closes the journal.
    void end();

    struct Change;

private:
    DosError record(Change c);
    DosError persist(Change& c);
    void close_file();

    RunContext& run_;
    bool open_ = false;  // a journal file belongs to it
    std::string path_;
    DosFile file_;     // the journal file, once the first change is recorded
    int32_t end_ = 0;  // length of the journal file
    std::vector<Change> changes_;
    bool undo_reported_ = false;  // the failed undo of changes_ has been logged
};

struct Journal::Change {
    char kind = 'K';
    std::string path;   // host path
    std::string path2;  // a rename: the new name
    int32_t length = 0;
    int32_t from = 0;
    std::string bytes;
    int32_t record_at = 0;  // where its record starts in the journal file
};

// Defined once Change is complete (Clang insists).
inline Journal::Journal(RunContext& run) : run_(run) {}

inline Journal::~Journal() {
    end();
}

inline int Journal::mark() const {
    return static_cast<int>(changes_.size());
}

// Under the node's busy flags: finds the node's journal in dest_dir and rolls
// its changes back (logging one level-0 line naming node_address). none when
// there was none or it was applied; else the error of what failed (the node
// must be left alone).
DosError journal_recover(RunContext& run, const std::string& dest_dir, const std::string& file_name,
                         const std::string& node_address);
