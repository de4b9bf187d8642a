// The journal of one node operation in a run: its records, kept in memory
// and in the journal file, each synced before the change it undoes; the
// claims of the sources; the savepoints and their undo; the commit; the tie
// to the node's claim.
#include "store/journal.h"

#include <algorithm>

#include "platform/dos_path.h"
#include "store/journal_undo.h"
#include "store/shared_open.h"

namespace {

// The host path with its extension (behind the last dot of its name part)
// cut off.
std::string stem_of(const std::string& host) {
    std::size_t slash = host.rfind('/');
    std::size_t dot = host.rfind('.');
    return dot != std::string::npos && (slash == std::string::npos || dot > slash) ? host.substr(0, dot) : host;
}

// A claim name's added letters in the case of the source's extension (its
// last letter when it has one): a claim of "0001000a.th3" is "0001000a.$00",
// of "0001000A.TH3" "0001000A.$00".
std::string in_case_of(const std::string& host, std::string added) {
    std::size_t slash = host.rfind('/');
    std::size_t dot = host.rfind('.');
    bool lower = false;
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
        for (std::size_t i = dot + 1; i < host.size(); ++i) {
            char c = host[i];
            if (c >= 'a' && c <= 'z') lower = true;
            if (c >= 'A' && c <= 'Z') lower = false;
        }
    }
    if (lower) {
        for (char& c : added) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return added;
}

}  // namespace

JournalLink::JournalLink(Journal& journal) {
    tie(journal);
}

void JournalLink::tie(Journal& journal) {
    if (journal_ != nullptr) journal_->link_ = nullptr;
    if (journal.link_ != nullptr) journal.link_->journal_ = nullptr;
    journal_ = &journal;
    journal.link_ = this;
}

JournalLink::JournalLink(JournalLink&& other) noexcept : journal_(other.journal_), damaged_(other.damaged_) {
    other.journal_ = nullptr;
    if (journal_ != nullptr) journal_->link_ = this;
}

JournalLink::~JournalLink() {
    if (journal_ != nullptr) journal_->link_ = nullptr;
}

bool JournalLink::node_whole() {
    if (journal_ != nullptr) {
        Journal* journal = journal_;
        (void)journal->abandon();  // tells this link when it leaves damage
        journal->link_ = nullptr;
        journal_ = nullptr;
    }
    return !damaged_;
}

Journal::~Journal() {
    (void)abandon();
    if (link_ != nullptr) link_->journal_ = nullptr;
}

void Journal::close_file() {
    (void)file_.close();
}

void Journal::clear() {
    open_ = false;
    path_.clear();
    end_ = 0;
    records_.clear();
    undo_reported_ = false;
}

DosResult<std::string> Journal::host_of(const std::string& path) {
    DosResult<std::string> host = dos_host_path(path);
    if (!host.ok()) log_message(run_.log, LOG_ERROR, "Unable to journal %s", path.c_str());
    return host;
}

// Drops the newest record, in memory and in the journal file: its change was
// never made.
void Journal::forget_last() {
    if (records_.empty()) return;
    if (file_.is_open() && records_.back().record_at > 0) {
        end_ = records_.back().record_at;
        (void)dos_truncate(file_, end_);
        (void)dos_sync(file_);
    }
    records_.pop_back();
}

// Opens the journal file for its first record. The journal is new (the claim
// of the node has recovered any left before): made exclusively, so that it
// needs no cut; one that is there all the same is opened and cut.
DosError Journal::open_journal_file() {
    DosResult<DosFile> f = dos_open(path_, DOS_O_BINARY | DOS_O_RDWR | DOS_O_CREAT | DOS_O_EXCL,
                                    dos_version() < 3 ? DOS_SHARE_NONE : DOS_SHARE_COMPAT);
    bool cut = f.error() == DosError::exists;
    if (cut) f = open_shared(run_.log, path_, OPEN_UPDATE, run_.settings.share_mode);
    else if (!f.ok()) log_message(run_.log, LOG_ERROR, "%s %s", dos_error_text(f.error()), path_.c_str());
    if (!f.ok()) return f.error();
    file_ = std::move(f.value());
    end_ = 0;
    if (cut) {
        if (DosError e = dos_truncate(file_, 0); e != DosError::none) {
            close_file();
            (void)dos_delete(path_);
            log_message(run_.log, LOG_ERROR, "Unable to write journal %s", path_.c_str());
            return e;
        }
    }
    return DosError::none;
}

// Appends one record to the journal file (creating it first) and syncs it.
DosError Journal::persist(JournalRecord& r, bool sync) {
    std::string bytes = encode_record(r);
    bool first = !file_.is_open();
    if (first) {
        if (DosError e = open_journal_file(); e != DosError::none) return e;
        // The magic and the first record go in one write.
        bytes.insert(0, JOURNAL_MAGIC, JOURNAL_MAGIC_LEN);
    }
    int32_t at = first ? 0 : end_;
    int32_t size = static_cast<int32_t>(bytes.size());
    DosResult<int32_t> put = dos_write_at(file_, at, bytes.data(), size);
    DosError e = !put.ok() ? put.error() : put.value() != size ? DosError::disk_full : DosError::none;
    // Write-ahead: the record is on the disk before the change it records
    // (unsynced only where the record call says why that is safe).
    if (e == DosError::none && sync) e = dos_sync(file_);
    if (e != DosError::none) {
        if (first) {
            close_file();
            (void)dos_delete(path_);
        } else {
            (void)dos_truncate(file_, end_);
        }
        log_message(run_.log, LOG_ERROR, "Unable to write journal %s", path_.c_str());
        return e;
    }
    if (first) {
        // The journal's own entry must be on the disk before the first change
        // it guards is made: a crash must never leave a change without it.
        (void)dos_sync_folder(path_);
    }
    r.record_at = first ? static_cast<int32_t>(JOURNAL_MAGIC_LEN) : at;
    end_ = at + size;
    return DosError::none;
}

DosError Journal::record(JournalRecord r, bool sync) {
    undo_reported_ = false;
    if (open_) {
        if (DosError e = persist(r, sync); e != DosError::none) return e;
    }
    records_.push_back(std::move(r));
    return DosError::none;
}

DosError Journal::record_paths(RecordKind kind, const std::string& path, const std::string* path2) {
    JournalRecord r;
    r.kind = kind;
    DosResult<std::string> host = host_of(path);
    if (!host.ok()) return host.error();
    r.path = host.value();
    if (path2 != nullptr) {
        DosResult<std::string> host2 = host_of(*path2);
        if (!host2.ok()) return host2.error();
        r.path2 = host2.value();
    }
    return record(std::move(r));
}

DosError Journal::begin(const std::string& dest_dir, const std::string& file_name) {
    (void)abandon();
    damaged_.clear();
    path_ = journal_path_of(dest_dir, file_name);
    if (path_.empty()) {
        log_message(run_.log, LOG_ERROR, "Unable to journal %s%s", dest_dir.c_str(), file_name.c_str());
        return DosError::invalid;
    }
    open_ = true;
    return DosError::none;
}

DosError Journal::keep(const std::string& path, const DosFile& file, int32_t from, int32_t known_length,
                       std::string_view tail) {
    JournalRecord r;
    r.kind = RecordKind::kept;
    DosResult<std::string> host = host_of(path);
    if (!host.ok()) return host.error();
    r.path = host.value();
    if (known_length >= 0 && from >= 0 && from <= known_length &&
        tail.size() == static_cast<std::size_t>(known_length - from)) {
        r.length = known_length;
        r.from = from;
        r.bytes.assign(tail.begin(), tail.end());
        return record(std::move(r));
    }
    DosResult<int32_t> length = dos_length(file);
    if (!length.ok()) {
        log_message(run_.log, LOG_ERROR, "Unable to read %s", path.c_str());
        return length.error();
    }
    r.length = length.value();
    r.from = from < 0 ? 0 : from > r.length ? r.length : from;
    r.bytes.resize(static_cast<std::size_t>(r.length - r.from));
    int32_t n = static_cast<int32_t>(r.bytes.size());
    if (n > 0) {
        // Read where they lie: the file's position stays where the caller
        // has it.
        DosResult<int32_t> got = dos_read_at(file, r.from, r.bytes.data(), n);
        DosError e = !got.ok() ? got.error() : got.value() != n ? DosError::unknown : DosError::none;
        if (e != DosError::none) {
            log_message(run_.log, LOG_ERROR, "Unable to read %s", path.c_str());
            return e;
        }
    }
    return record(std::move(r));
}

DosError Journal::created(const std::string& path) {
    return record_paths(RecordKind::created, path);
}

DosError Journal::renamed(const std::string& from, const std::string& to) {
    return record_paths(RecordKind::renamed, from, &to);
}

DosError Journal::removed_empty(const std::string& path) {
    return record_paths(RecordKind::removed_empty, path);
}

DosError Journal::claimed_before(const std::string& path, const std::string& claim_path) {
    JournalRecord r;
    r.kind = RecordKind::claimed;
    DosResult<std::string> host = host_of(path);
    if (!host.ok()) return host.error();
    DosResult<std::string> claim = host_of(claim_path);
    if (!claim.ok()) return claim.error();
    r.path2 = claim.value();
    // The source's own name is the claim's, spelled as the claim is, its
    // last letter in the case of the one before it: undone, the claim goes
    // back under the name it was claimed from.
    r.path = r.path2;
    if (r.path.size() >= 2 && r.path.back() == KIND_CLAIM_MARK && !host.value().empty()) {
        char last = dos_upper(std::string_view(host.value()).substr(host.value().size() - 1))[0];
        char before = r.path[r.path.size() - 2];
        if (before >= 'a' && before <= 'z' && last >= 'A' && last <= 'Z') last = static_cast<char>(last - 'A' + 'a');
        r.path.back() = last;
    } else {
        r.path = host.value();
    }
    return record(std::move(r));
}

void Journal::leave_last_claim() {
    if (!records_.empty() && records_.back().kind == RecordKind::claimed) forget_last();
}

std::size_t Journal::next_claim_index(const std::string& stem) const {
    std::size_t next = 0;
    for (const JournalRecord& r : records_) {
        if (r.kind != RecordKind::claimed || r.path2.size() != stem.size() + 4 || r.path2.compare(0, stem.size(), stem) != 0) {
            continue;
        }
        std::size_t k = claim_index(std::string_view(r.path2).substr(stem.size()));
        if (k < CLAIM_NAMES) next = (k + 1) % CLAIM_NAMES;
    }
    return next;
}

std::string Journal::claim_of(const std::string& path) const {
    DosResult<std::string> host = dos_host_path(path);
    if (!host.ok()) return std::string();
    for (const JournalRecord& r : records_) {
        // The name in any case: the lookup that found the source is case-blind.
        if (r.kind == RecordKind::claimed && dos_upper(r.path) == dos_upper(host.value())) return r.path2;
    }
    return std::string();
}

DosError Journal::claim(const std::string& path, std::string& claimed, bool keep_kind, const ClaimReturn& back) {
    DosResult<std::string> host = host_of(path);
    if (!host.ok()) return host.error();
    // The rename itself says whether the source is still there (no_file)
    // and whether it may be claimed.
    DosError refused = DosError::none;
    const std::string stem = stem_of(host.value());
    // The claim names to try, in order: an outbound file has its one; a
    // bundle the first free of its stem's, from behind the last one this
    // journal took, round to the first. A name already taken refuses the
    // rename (it never replaces): the next one is tried.
    //
    // An outbound file's own claim name may hold a file no journal names
    // that this run found to be no mail of its kind (a stray copy, a
    // stranger's file): then the file is claimed under the first free of the
    // bundle claim names instead, so that the stranger never blocks the
    // node's mail. Its ways back, when a tosser took the file's name
    // meanwhile, are below (beside_stranger).
    std::string kind_claim;
    if (keep_kind) {
        kind_claim = host.value();
        kind_claim.back() = KIND_CLAIM_MARK;
    }
    // The return of an outbound file claimed beside a stranger: back where
    // the scan finds it, under the kind's claim name once the stranger has
    // gone, else under the file's own name with its extension in the other
    // letter case, which the scan moves as another spelling of the name (a
    // folder that ignores case has no such name: the undo then fails and the
    // node waits).
    std::string beside_stranger;
    if (keep_kind) {
        ClaimReturn scan_finds;
        scan_finds.ways.push_back(ClaimReturn::Way{kind_claim, std::string()});
        const std::size_t dot = host.value().rfind('.');
        if (dot != std::string::npos) {
            const std::string ext = host.value().substr(dot);
            const std::string other =
                host.value().substr(0, dot) + (ext == dos_upper(ext) ? dos_lower(ext) : dos_upper(ext));
            if (other != host.value()) scan_finds.ways.push_back(ClaimReturn::Way{other, std::string()});
        }
        beside_stranger = encode_return(scan_finds);
    }
    const std::size_t start = next_claim_index(stem);
    const std::size_t tries = CLAIM_NAMES + (keep_kind ? 1 : 0);
    for (std::size_t k = 0; k < tries; ++k) {
        const std::size_t bundle_k = keep_kind && k > 0 ? k - 1 : k;
        const std::string name =
            keep_kind && k == 0 ? kind_claim : stem + in_case_of(host.value(), claim_ext((start + bundle_k) % CLAIM_NAMES));
        JournalRecord r;
        r.kind = RecordKind::claimed;
        r.path = host.value();
        r.path2 = name;
        const bool own_name = keep_kind && name == kind_claim;
        r.bytes = keep_kind && !own_name ? beside_stranger : encode_return(back);
        // The claim of an outbound file under its own claim name is recorded
        // without a sync of its own: the next record, synced before the
        // first destination change, and the commit record carry it to the
        // disk. Lost in a crash with its rename kept, the claim lies in the
        // source under a name the scan merges as a left claim, and nothing
        // else has changed. Any other claim has no such finder: it is synced
        // before its rename.
        if (DosError e = record(std::move(r), !own_name); e != DosError::none) return e;
        // Under the node's flags no other program writes a claim name: one
        // found free is renamed onto in one step, on every file system.
        refused = dos_rename_exact(host.value(), name, true);
        if (refused == DosError::none) {
            claimed = name;
            return DosError::none;
        }
        forget_last();
        if (refused == DosError::no_file) return refused;
        if (refused != DosError::exists) break;
        // An outbound file's claim name held by a claim an earlier run left
        // waits for the scan to merge that claim first; only a stranger's
        // file there sends this file to another name.
        if (own_name && run_.strangers.count(kind_claim) == 0) break;
        refused = DosError::none;
    }
    if (refused == DosError::none) refused = DosError::exists;  // every claim name taken
    // Merged, it would stay in the source and be merged again, pass after pass.
    if (run_.claim_reported.insert(host.value()).second) {
        log_message(run_.log, LOG_ERROR, "Unable to remove %s (%s), not moved", path.c_str(),
                    dos_error_text(refused));
    }
    return refused;
}

DosResult<DosFile> Journal::open_update(const std::string& path, bool* created_now, bool* journal_refused,
                                        const DosStat* present) {
    *created_now = false;
    if (journal_refused != nullptr) *journal_refused = false;
    DosResult<DosStat> st = present != nullptr ? DosResult<DosStat>(*present) : dos_stat(path);
    if (!st.ok()) {
        if (st.error() != DosError::no_file) {
            log_message(run_.log, LOG_ERROR, "%s %s", dos_error_text(st.error()), path.c_str());
            return st.error();
        }
        if (DosError e = created(path); e != DosError::none) {
            if (journal_refused != nullptr) *journal_refused = true;
            return e;
        }
        // Made only if it is still missing: a network file system's cache
        // may not have seen a file another machine made a moment ago, and
        // "created" would have its undo delete that file (and a merge write
        // over its bytes).
        SilentLog quiet;
        DosResult<DosFile> made = open_shared(quiet, path, OPEN_UPDATE | DOS_O_EXCL, run_.settings.share_mode);
        if (made.ok()) {
            *created_now = true;
            return made;
        }
        forget_last();
        if (made.error() != DosError::exists) {
            log_message(run_.log, LOG_ERROR, "%s %s", dos_error_text(made.error()), path.c_str());
            return made.error();
        }
        // There after all: opened as the file it is.
    }
    return open_shared(run_.log, path, OPEN_UPDATE, run_.settings.share_mode);
}

DosError Journal::undo(int mark) {
    std::size_t down_to = mark < 0 ? 0 : static_cast<std::size_t>(mark);
    if (down_to >= records_.size()) return DosError::none;
    std::string failed;
    DosError result = undo_records(records_, down_to, nullptr, 0, &failed);
    if (result != DosError::none) {
        if (damaged_.empty()) damaged_ = failed;
        // One line per failure: a later try on the same records says nothing
        // new.
        if (!undo_reported_) log_message(run_.log, LOG_ERROR, "Unable to undo changes recorded in %s", path_.c_str());
        undo_reported_ = true;
        return result;  // the records stay, for the next run's recovery
    }
    // The journal forgets what was undone, on disk as in memory.
    end_ = records_[down_to].record_at;
    records_.resize(down_to);
    if (file_.is_open()) {
        (void)dos_truncate(file_, end_);
        (void)dos_sync(file_);
    }
    return DosError::none;
}

// The syncs of a commit, each file and folder once, all before the journal
// goes (once it is gone nothing can roll the changes back, so they must be
// on the disk as they are): the data of every file kept, created or renamed,
// and the folder of every entry created, renamed or removed. A kept file's
// entry did not change: its folder needs none.
DosError Journal::sync_changed(const DosFile* open_file, const std::string& open_path) {
    std::string open_host;
    if (open_file != nullptr && open_file->is_open()) {
        DosResult<std::string> h = dos_host_path(open_path);
        if (h.ok()) open_host = h.value();
    }
    std::vector<std::string> synced, folders;
    auto unable = [&](const std::string& what, DosError e) {
        log_message(run_.log, LOG_ERROR, "Unable to sync %s", what.c_str());
        return e;
    };
    for (const JournalRecord& r : records_) {
        if (r.kind == RecordKind::claimed) {
            // Rolling forward deletes what the claim names: the rename must
            // not be lost behind the commit record.
            if (DosError e = dos_sync_folder(r.path2); e != DosError::none) return unable(r.path2, e);
            continue;
        }
        const std::string& changed = r.kind == RecordKind::renamed ? r.path2 : r.path;
        bool has_data = r.kind == RecordKind::kept || r.kind == RecordKind::created || r.kind == RecordKind::renamed;
        if (has_data && std::find(synced.begin(), synced.end(), changed) == synced.end()) {
            if (!open_host.empty() && changed == open_host) {
                if (DosError e = dos_sync(*open_file); e != DosError::none) return unable(changed, e);
                synced.push_back(changed);
            } else {
                DosResult<DosFile> h = dos_open(changed, DOS_O_BINARY | DOS_O_RDONLY, DOS_SHARE_COMPAT);
                if (!h.ok() && r.kind == RecordKind::kept) return unable(changed, h.error());
                if (h.ok()) {
                    if (DosError e = dos_sync(h.value()); e != DosError::none) return unable(changed, e);
                    synced.push_back(changed);
                }
            }
        }
        std::string folder(folder_part(changed));
        if (r.kind != RecordKind::kept && std::find(folders.begin(), folders.end(), folder) == folders.end()) {
            folders.push_back(folder);
            (void)dos_sync_folder(changed);
        }
    }
    return DosError::none;
}

DosError Journal::commit(const DosFile* open_file, const std::string& open_path) {
    // A file an undo could not put back is not whole: never committed.
    if (!damaged_.empty()) return DosError::unknown;
    if (DosError e = sync_changed(open_file, open_path); e != DosError::none) return e;
    if (end_ > 0) {
        JournalRecord done;
        done.kind = RecordKind::committed;
        if (DosError e = persist(done, true); e != DosError::none) return e;
    }
    // The commit point: from here on the operation only goes forward.
    close_file();
    bool claims_gone = delete_claims(records_, run_.log) == DosError::none;
    if (end_ > 0 && claims_gone) {
        if (remove_journal_file(path_, true) != DosError::none) {
            // Rolled forward again by the next run: harmless.
            log_message(run_.log, LOG_ERROR, "Unable to remove journal %s", path_.c_str());
        }
    }
    clear();
    return DosError::none;
}

JournalEnd Journal::abandon() {
    // After a failed undo the records wait for the next run: no second try
    // (and no second line) now.
    bool undone = damaged_.empty() && undo(0) == DosError::none;
    close_file();
    if (undone && end_ > 0) (void)remove_journal_file(path_);
    clear();
    if (!damaged_.empty() && link_ != nullptr) link_->damaged_ = true;
    return JournalEnd(damaged_);
}
