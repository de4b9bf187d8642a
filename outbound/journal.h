// The rollback journal of one node operation. Before any destination file is
// changed while one source file is handled, the change's undo is recorded in
// the node's journal file in the destination outbound ("NNNNnnnn.twj") and
// synced; a failure puts every file back in-process, and a run killed half-way
// is put back by the next run that claims the node.
//
// Order of one operation: journal_begin; for each change, the matching
// journal_* call before it; journal_commit (syncs the changed files, removes
// the journal: the commit point) before anything in the source is deleted;
// journal_end always, which rolls back whatever was not committed.
//
// Every call returns 0 on success and -1 on failure; a failed journal_* call
// means the change must not be made (a level-0 line has been logged).
#pragma once

#include <cstdint>

// Starts the journal of the node whose outbound file is file_name (8 hex
// digits, a dot, an extension) in dest_dir. Nothing is written until the first
// change is recorded.
int journal_begin(const char* dest_dir, const char* file_name);

// The open file at path (handle) is about to be changed at or behind offset
// from: records its length and its bytes from `from` to its end.
int journal_keep(const char* path, int handle, int32_t from);

// path does not exist yet and is about to be created: undo removes it.
int journal_created(const char* path);

// from is about to be renamed to to: undo renames it back.
int journal_renamed(const char* from, const char* to);

// The empty file path is about to be deleted: undo creates it again, empty.
int journal_removed_empty(const char* path);

// A savepoint: the number of changes recorded so far.
int journal_mark();

// Rolls back, newest first, every change recorded after mark; they are
// forgotten. 0 when every undo worked.
int journal_undo(int mark);

// Syncs every changed file, then removes the journal. After it nothing is
// rolled back. -1 (after a level-0 line) when a sync fails: then roll back.
int journal_commit();

// Rolls back whatever was not committed and closes the journal.
void journal_end();

// Under the node's busy flags: finds the node's journal in dest_dir and rolls
// its changes back (logging one level-0 line naming the node). 0 when there
// was none or it was applied; -1 when it cannot be read or applied (the node
// must be left alone).
int journal_recover(const char* dest_dir, const char* file_name);
