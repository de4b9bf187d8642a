// The undo of journal records, newest first, as the journal of a run and the
// recovery of a killed run's journal both apply it, and the roll forward of
// a committed operation.
#include "store/journal_undo.h"

#include <algorithm>

namespace {

bool entry_exists(const std::string& path) {
    return dos_stat(path).ok();
}

// Whether two names hold the same bytes. Where the file system has no
// no-replace rename, a file goes from one name to another by link and
// unlink, and a run killed between the two leaves it under both: one file,
// whose mail must be merged once. A linked name may even be a new inode
// there (sshfs), so only the contents can tell. Two different files with
// the same bytes hold the same mail: keeping one of them doubles nothing
// and loses nothing.
bool same_content(const std::string& a, const std::string& b) {
    DosResult<DosStat> sa = dos_stat(a);
    DosResult<DosStat> sb = dos_stat(b);
    if (!sa.ok() || !sb.ok() || !sa.value().is_regular || !sb.value().is_regular) return false;
    if (sa.value().size != sb.value().size) return false;
    DosResult<DosFile> fa = dos_open(a, DOS_O_BINARY | DOS_O_RDONLY, DOS_SHARE_COMPAT);
    if (!fa.ok()) return false;
    DosResult<DosFile> fb = dos_open(b, DOS_O_BINARY | DOS_O_RDONLY, DOS_SHARE_COMPAT);
    if (!fb.ok()) return false;
    std::string ba(65536, '\0'), bb(65536, '\0');
    for (;;) {
        DosResult<int32_t> na = dos_read(fa.value(), ba.data(), static_cast<int32_t>(ba.size()));
        DosResult<int32_t> nb = dos_read(fb.value(), bb.data(), static_cast<int32_t>(bb.size()));
        if (!na.ok() || !nb.ok() || na.value() != nb.value()) return false;
        if (na.value() == 0) return true;
        if (ba.compare(0, static_cast<std::size_t>(na.value()), bb, 0, static_cast<std::size_t>(nb.value())) != 0) {
            return false;
        }
    }
}

// Where a killed link-and-unlink left one file under both names, takes
// away the name it was leaving.
DosError drop_second_name(const std::string& leaving, const std::string& kept) {
    if (!same_content(leaving, kept)) return DosError::exists;
    return dos_delete(leaving);
}

// Whether the file's bytes at r.from are still the kept ones: then the
// change only added bytes behind them, and its undo is a cut, which needs no
// free space (a copy-on-write file system needs some for every overwrite).
bool kept_bytes_intact(const DosFile& h, const JournalRecord& r) {
    int32_t n = static_cast<int32_t>(r.bytes.size());
    if (n == 0) return true;
    DosResult<int32_t> length = dos_length(h);
    if (!length.ok() || length.value() < r.from + n) return false;
    DosResult<int32_t> at = dos_seek(h, r.from, DOS_SEEK_SET);
    if (!at.ok() || at.value() != r.from) return false;
    std::string now(r.bytes.size(), '\0');
    DosResult<int32_t> got = dos_read(h, now.data(), n);
    return got.ok() && got.value() == n && now == r.bytes;
}

// Puts back a kept file's old length and bytes.
DosError undo_kept(const JournalRecord& r) {
    DosResult<DosFile> h = dos_open(r.path, DOS_O_BINARY | DOS_O_RDWR, DOS_SHARE_COMPAT);
    if (!h.ok()) return h.error();
    if (!kept_bytes_intact(h.value(), r)) {
        if (DosError e = dos_truncate(h.value(), r.from); e != DosError::none) return e;
        DosResult<int32_t> at = dos_seek(h.value(), r.from, DOS_SEEK_SET);
        if (!at.ok()) return at.error();
        if (at.value() != r.from) return DosError::unknown;
        if (!r.bytes.empty()) {
            if (DosError e = write_all(h.value(), r.bytes); e != DosError::none) return e;
        }
    }
    if (DosError e = dos_truncate(h.value(), r.length); e != DosError::none) return e;
    return dos_sync(h.value());
}

// Appends line to the text file at path as a line of its own.
DosError append_line(const std::string& path, const std::string& line) {
    DosResult<DosFile> h = dos_open(path, DOS_O_BINARY | DOS_O_RDWR, DOS_SHARE_COMPAT);
    if (!h.ok()) return h.error();
    // The length as the server has it: on a network file system the end a
    // seek finds may be a cached one (another name of the file, linked by a
    // cut way back, has its own), and a line written there would overwrite
    // the list's last lines or leave a hole before it.
    DosResult<int32_t> end = dos_length(h.value());
    if (!end.ok()) return end.error();
    std::string bytes;
    if (end.value() > 0) {
        char last = '\n';
        DosResult<int32_t> at = dos_seek(h.value(), end.value() - 1, DOS_SEEK_SET);
        DosResult<int32_t> got = at.ok() ? dos_read(h.value(), &last, 1) : DosResult<int32_t>(at.error());
        if (!got.ok()) return got.error();
        if (last != '\n' && last != '\r') bytes += '\n';
    }
    bytes += line;
    DosResult<int32_t> at = dos_seek(h.value(), end.value(), DOS_SEEK_SET);
    if (!at.ok()) return at.error();
    if (DosError e = write_all(h.value(), bytes); e != DosError::none) return e;
    return dos_sync(h.value());
}

// Puts a claimed file back whose name a new file took meanwhile, as the
// claim's return says. The line goes first: a line naming a file that never
// came is dropped by the list's reader, a file without its line is never
// found.
DosError return_claim(const JournalRecord& r) {
    ClaimReturn back = decode_return(r.bytes);
    if (back.no_way() || (!back.list.empty() && !entry_exists(back.list))) return DosError::exists;
    for (const ClaimReturn::Way& way : back.ways) {
        if (entry_exists(way.name)) {
            // An earlier undo went this way and was cut between its link
            // and its unlink (its line is in the list already): the claim is
            // back under the way's name.
            DosError e = drop_second_name(r.path2, way.name);
            if (e != DosError::exists) return e;
            // The lookup ignores case; a way without a line may still be
            // free under its exact name, which the kernel decides (a rename
            // never replaces).
            if (!way.line.empty()) continue;
            e = dos_rename_exact(r.path2, way.name);
            if (e != DosError::exists) return e;
            continue;
        }
        if (!back.list.empty()) {
            if (DosError e = append_line(back.list, way.line); e != DosError::none) return e;
        }
        DosError e = dos_rename_exact(r.path2, way.name);
        if (e != DosError::exists) return e;
    }
    return DosError::exists;
}

// Renames a claim back; see Journal::claim.
DosError undo_claim(const JournalRecord& r) {
    // Not claimed yet, or already back: the source lies under its name.
    if (!entry_exists(r.path2)) return DosError::none;
    // Back under the very name it had, byte for byte: the lines that name it
    // (a flow file's "#" line for a bundle) still find it.
    DosError e = dos_rename_exact(r.path2, r.path);
    if (e != DosError::exists) return e;
    // The claim's way back was cut between its link and its unlink: the
    // file is back under its name already.
    if (drop_second_name(r.path2, r.path) == DosError::none) return DosError::none;
    // A tosser wrote a new file under the name meanwhile: the claim of an
    // outbound file is merged by the scan as it lies.
    if (!r.path2.empty() && r.path2.back() == KIND_CLAIM_MARK) return DosError::none;
    return return_claim(r);
}

// Puts back what one record's change did.
DosError undo_one(const JournalRecord& r) {
    switch (r.kind) {
        case RecordKind::kept:
            return undo_kept(r);
        case RecordKind::created:
            return entry_exists(r.path) ? dos_delete(r.path) : DosError::none;
        case RecordKind::renamed:
            if (entry_exists(r.path)) {
                // The rename never happened, or was cut between its link and
                // its unlink (either way): one file under both names keeps
                // its old one.
                if (!entry_exists(r.path2)) return DosError::none;
                DosError e = drop_second_name(r.path2, r.path);
                return e == DosError::exists ? DosError::none : e;
            }
            return dos_rename(r.path2, r.path);
        case RecordKind::removed_empty: {
            if (entry_exists(r.path)) return DosError::none;
            DosResult<DosFile> h = dos_open(r.path, DOS_O_BINARY | DOS_O_WRONLY | DOS_O_CREAT, DOS_SHARE_COMPAT);
            return h.error();
        }
        case RecordKind::claimed:
            return undo_claim(r);
        case RecordKind::committed:
        case RecordKind::undone:
            break;
    }
    return DosError::none;
}

// Whether an older record than the one at i made the file path exist: then
// a rollback that was itself cut short may already have removed it again (or
// renamed it back), and there is nothing left to restore in it.
bool made_by_older(const std::vector<JournalRecord>& records, std::size_t i, const std::string& path) {
    for (std::size_t j = 0; j < i; ++j) {
        const JournalRecord& r = records[j];
        if ((r.kind == RecordKind::created && r.path == path) || (r.kind == RecordKind::renamed && r.path2 == path)) {
            return true;
        }
    }
    return false;
}

// The host folder of a host path, through its last "/".
std::string folder_of(const std::string& path) {
    return path.substr(0, path.rfind('/') + 1);
}

}  // namespace

DosError write_all(const DosFile& file, const std::string& bytes) {
    DosResult<int32_t> n = dos_write(file, bytes.data(), static_cast<int32_t>(bytes.size()));
    if (!n.ok()) return n.error();
    return n.value() == static_cast<int32_t>(bytes.size()) ? DosError::none : DosError::disk_full;
}

bool claim_held(const JournalRecord& r, const std::string* held) {
    return held == nullptr || (!held->empty() && folder_of(r.path2) == *held);
}

DosError undo_records(const std::vector<JournalRecord>& records, std::size_t down_to, const std::string* held,
                      std::size_t skip_to, std::string* failed) {
    DosError result = DosError::none;
    auto wanted = [&](std::size_t i) {
        const JournalRecord& r = records[i];
        return r.kind == RecordKind::claimed ? claim_held(r, held) : destination_change(r.kind) && i >= skip_to;
    };
    // The lists of the returns of claims that stayed: a claim that stayed
    // needs its return's list (the older claim of the flow file that names
    // it) for its next try, so that claim stays too. Renamed back now, the
    // list would be gone once a tosser took the claim's name, and the claim
    // would have no way back for good.
    std::vector<std::string> lists_needed;
    for (std::size_t i = records.size(); i > down_to; --i) {
        const JournalRecord& r = records[i - 1];
        if (!wanted(i - 1)) continue;
        if (r.kind == RecordKind::kept && !entry_exists(r.path) && made_by_older(records, i - 1, r.path)) continue;
        if (r.kind == RecordKind::claimed &&
            std::find(lists_needed.begin(), lists_needed.end(), r.path2) != lists_needed.end()) {
            continue;  // result already tells of the claim that needs it
        }
        if (DosError e = undo_one(r); e != DosError::none) {
            result = e;
            if (failed != nullptr && failed->empty()) *failed = r.kind == RecordKind::claimed ? r.path2 : r.path;
            if (r.kind == RecordKind::claimed) {
                std::string list = decode_return(r.bytes).list;
                if (!list.empty()) lists_needed.push_back(std::move(list));
            }
        }
    }
    for (std::size_t i = records.size(); i > down_to; --i) {
        if (wanted(i - 1)) (void)dos_sync_folder(records[i - 1].path);
    }
    return result;
}

DosError delete_claims(const std::vector<JournalRecord>& records, Log& log) {
    DosError result = DosError::none;
    for (const JournalRecord& r : records) {
        if (r.kind != RecordKind::claimed) continue;
        DosError e = dos_delete(r.path2);
        if (e != DosError::none && e != DosError::no_file) {
            log_message(log, LOG_ERROR, "Unable to delete %s", r.path2.c_str());
            result = e;
        }
    }
    for (const JournalRecord& r : records) {
        if (r.kind == RecordKind::claimed) (void)dos_sync_folder(r.path2);
    }
    return result;
}

DosError remove_journal_file(const std::string& path, bool committed) {
    DosError e = dos_delete(path);
    if (e != DosError::none && e != DosError::no_file) return e;
    if (!committed) (void)dos_sync_folder(path);
    return DosError::none;
}

