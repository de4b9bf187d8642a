// The rollback journal of one node operation. Before any destination file is
// changed while one source file is handled, the change's undo is recorded in
// the node's journal file in the destination outbound (journal_format.h) and
// synced; a failure puts every file back in-process, and a run killed half-way
// is put back by the next run that claims the node (journal_recover).
//
// Order of one operation: begin; claim the source file (and each source
// bundle it moves): renamed, inside the source folder, to a claim name no
// outbound pattern matches, recorded before the rename; for each change, the
// matching record call before it; commit. The commit syncs the changed files,
// appends the commit record and syncs it (the commit point), then deletes the
// claimed sources and removes the journal. The journal ends with abandon(),
// which rolls back whatever was not committed and says whether every file is
// whole; the claim of the node (NodeClaim) is tied to the journal and ends
// it before it lets the busy flags go, keeping them over a damaged file.
//
// An undo replays only what its records hold: a kept file's old length and
// bytes, a creation, a rename, a removed empty file, and a claim renamed back
// (or, when a new file took its name, put back as its return says).
//
// A record call that fails means the change must not be made (a level-0 line
// has been logged); its error tells why.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dos.h"
#include "store/journal_format.h"
#include "store/run_context.h"

class Journal;

// How a journal ended: whole, or with the file an undo could not put back
// (its records stay for the next run's recovery).
class [[nodiscard]] JournalEnd {
public:
    bool whole() const { return damaged_.empty(); }
    const std::string& damaged() const { return damaged_; }

private:
    friend class Journal;
    explicit JournalEnd(std::string damaged) : damaged_(std::move(damaged)) {}
    std::string damaged_;
};

// The node claim's tie to the journal of the node's changes: whichever of
// the two goes first ends the journal, so the claim always learns whether
// the node is whole before its flags go.
class JournalLink {
public:
    JournalLink() = default;
    explicit JournalLink(Journal& journal);
    JournalLink(JournalLink&& other) noexcept;
    JournalLink& operator=(JournalLink&&) = delete;
    JournalLink(const JournalLink&) = delete;
    JournalLink& operator=(const JournalLink&) = delete;
    ~JournalLink();

    // Ties journal to this link (untying it from any other).
    void tie(Journal& journal);
    // Ends the tied journal now (as abandon() does) and unties it: whether
    // every file it changed is whole. Asked again, the same answer.
    bool node_whole();

private:
    friend class Journal;
    Journal* journal_ = nullptr;
    bool damaged_ = false;
};

class Journal {
public:
    explicit Journal(RunContext& run) : run_(run) {}
    // Abandons what was left (see abandon) and tells a tied claim how it
    // ended.
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // Starts the journal of the node whose outbound file is file_name (8 hex
    // digits, a dot, an extension) in dest_dir. Nothing is written until the
    // first change is recorded. Without begin the changes are still recorded,
    // in memory only, so that a failure is put back all the same.
    DosError begin(const std::string& dest_dir, const std::string& file_name);

    // The open file at path is about to be changed at or behind offset from:
    // records its length and its bytes from `from` to its end. A caller that
    // has just read them gives them (length >= 0, tail the bytes from `from`
    // on), and the file is not read again.
    DosError keep(const std::string& path, const DosFile& file, int32_t from, int32_t length = -1,
                  std::string_view tail = {});
    // path does not exist yet and is about to be created: undo removes it.
    DosError created(const std::string& path);
    // from is about to be renamed to to: undo renames it back.
    DosError renamed(const std::string& from, const std::string& to);
    // The empty file path is about to be deleted: undo creates it again, empty.
    DosError removed_empty(const std::string& path);

    // Claims the source file path for deletion at the commit: renames it, in
    // its folder, to a free claim name ("NAME.$00" to "NAME.$ZZ"; with
    // keep_kind the one claim name of an outbound file, its extension's last
    // letter replaced by "$"), recorded first; undo renames it back. When a
    // new file took the name meanwhile, a kept kind's claim stays (for the
    // scan to merge) and any other goes as back says (nothing given: it
    // cannot go back, the undo fails). claimed is the claim's host path. A
    // rename is refused exactly where a delete would be (immutable or
    // append-only file, read-only folder or file system, another user's file
    // in a sticky folder), so a source that cannot be claimed is never
    // merged. no_file: the source is gone (nothing logged); another error:
    // one level-0 line, once per run for each source, and the journal is as
    // before.
    DosError claim(const std::string& path, std::string& claimed, bool keep_kind = false,
                   const ClaimReturn& back = ClaimReturn());
    // Records that claim_path, left by an earlier run, is the claim of path
    // (nothing renamed): handled from here on as claim() would have.
    DosError claimed_before(const std::string& path, const std::string& claim_path);
    // The claim taken over last (claimed_before), with nothing recorded
    // behind it, is no mail of its kind (a stranger's file under a claim
    // name): forgotten, so that no undo renames it; it stays where it lies.
    void leave_last_claim();
    // The host path of path's claim in this journal; "" when it has none.
    std::string claim_of(const std::string& path) const;

    // Opens path for update, creating it when missing; a name that is surely
    // missing is recorded as created first (undoing a creation deletes the
    // file, so a name whose status cannot be read is not opened). created
    // tells which. A failed open or status check is logged as the shared open
    // logs a failed open; journal_refused, when given, tells a failure of the
    // journal's record instead (the file was never opened). present, when
    // given, is the status of path the caller has just read under the node's
    // flags: the file is then not looked at again.
    DosResult<DosFile> open_update(const std::string& path, bool* created, bool* journal_refused = nullptr,
                                   const DosStat* present = nullptr);

    // A savepoint: the number of changes recorded so far.
    int mark() const { return static_cast<int>(records_.size()); }

    // Rolls back, newest first, every change recorded after mark; they are
    // forgotten. One level-0 line when an undo failed (the records stay for
    // the next run's recovery).
    DosError undo(int mark);

    // Syncs every changed file and every claim's folder, appends the commit
    // record and syncs it: after that nothing is rolled back. Then deletes
    // the claimed sources and removes the journal; a claim that cannot be
    // deleted is logged and the journal stays, for the next run to roll
    // forward. An error (after a level-0 line) when a sync or the commit
    // record fails, or an undo failed before: then roll back. open_file,
    // when given, is the changed file at open_path, still open: it is synced
    // through that handle.
    DosError commit(const DosFile* open_file = nullptr, const std::string& open_path = std::string());

    // Ends the journal: rolls back whatever was not committed (nothing after
    // a commit) and closes it. After a failed undo the records stay for the
    // next run and nothing is tried again: the end names the damaged file
    // until the next begin.
    JournalEnd abandon();

private:
    DosError record(JournalRecord r, bool sync = true);
    // Records a change of kind that names host paths only.
    DosError record_paths(RecordKind kind, const std::string& path, const std::string* path2 = nullptr);
    DosError persist(JournalRecord& r, bool sync);
    DosError open_journal_file();
    DosError sync_changed(const DosFile* open_file, const std::string& open_path);
    DosResult<std::string> host_of(const std::string& path);
    void forget_last();
    void close_file();
    void clear();

    friend class JournalLink;
    RunContext& run_;
    bool open_ = false;  // a journal file belongs to it
    std::string path_;
    DosFile file_;     // the journal file, once the first change is recorded
    int32_t end_ = 0;  // length of the journal file
    // Where the search for a free claim name of stem starts: behind the
    // last one this journal took.
    std::size_t next_claim_index(const std::string& stem) const;

    std::vector<JournalRecord> records_;
    std::string damaged_;
    bool undo_reported_ = false;  // the failed undo of records_ has been logged
    JournalLink* link_ = nullptr;  // the claim tied to it
};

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
