// The rollback journal: undo records of one node operation, kept in memory
// and in "NNNNnnnn.twj" in the destination outbound, each synced before the
// change it undoes, the claims of the sources and the commit record, and the
// recovery of a journal left by a killed run (forward once committed, else
// back).
#include "store/journal.h"

#include <algorithm>
#include <cstring>

#include "platform/dos_path.h"
#include "store/le.h"
#include "store/shared_open.h"

namespace {

// "TWJ2" journals may hold claims and the commit record; a "TWJ1" journal
// (an older program's) holds only undo records and its source was never
// claimed: it is rolled back as it always was.
constexpr char JOURNAL_MAGIC[4] = {'T', 'W', 'J', '2'};
constexpr char JOURNAL_MAGIC_1[4] = {'T', 'W', 'J', '1'};
constexpr const char* JOURNAL_EXT = ".TWJ";
constexpr const char* CLAIM_EXT = ".TC";
constexpr const char CLAIM_DIGITS[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr char KIND_CLAIM_MARK = '$';  // no outbound pattern takes it; the scan merges such claims

enum ChangeKind : char {
    KEEP = 'K',           // old length and the bytes from `from` on
    CREATED = 'C',        // remove
    RENAMED = 'R',        // rename back
    REMOVED_EMPTY = 'E',  // create again, empty
    CLAIMED = 'S',        // a source renamed to its claim: back, or deleted once committed
    COMMITTED = 'Z',      // the commit point: roll forward
    UNDONE = 'U',         // every destination change before it is undone; claims stay
};

bool known_kind(char k) {
    return k == KEEP || k == CREATED || k == RENAMED || k == REMOVED_EMPTY || k == CLAIMED || k == COMMITTED ||
           k == UNDONE;
}

// Whether a record changes the destination (and is undone there).
bool destination_change(char k) {
    return k == KEEP || k == CREATED || k == RENAMED || k == REMOVED_EMPTY;
}

using Change = Journal::Change;

uint32_t checksum(const std::string& bytes) {
    uint32_t h = 2166136261u;
    for (char c : bytes) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    return h;
}

void put16(std::string& out, uint16_t v) {
    unsigned char b[2];
    put_le16(b, v);
    out.append(reinterpret_cast<char*>(b), 2);
}

void put32(std::string& out, uint32_t v) {
    unsigned char b[4];
    put_le32(b, v);
    out.append(reinterpret_cast<char*>(b), 4);
}

std::string encode(const Change& c) {
    std::string r(1, c.kind);
    put16(r, static_cast<uint16_t>(c.path.size()));
    r += c.path;
    put16(r, static_cast<uint16_t>(c.path2.size()));
    r += c.path2;
    put32(r, static_cast<uint32_t>(c.length));
    put32(r, static_cast<uint32_t>(c.from));
    put32(r, static_cast<uint32_t>(c.bytes.size()));
    r += c.bytes;
    put32(r, checksum(r));
    return r;
}

enum class Decoded { record, cut, bad };

// Decodes the record at pos. record: one record (pos moved behind it); cut:
// the record is cut short (a run killed while writing it: its change was
// never made); bad: the bytes are no record.
Decoded decode(const std::string& data, std::size_t& pos, Change& c) {
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    std::size_t at = pos;
    auto have = [&](std::size_t n) { return at + n <= data.size(); };
    if (!have(3)) return Decoded::cut;
    c.kind = data[at];
    if (!known_kind(c.kind)) return Decoded::bad;
    std::size_t n = le16(p + at + 1);
    at += 3;
    if (!have(n + 2)) return Decoded::cut;
    c.path.assign(data, at, n);
    at += n;
    n = le16(p + at);
    at += 2;
    if (!have(n + 12)) return Decoded::cut;
    c.path2.assign(data, at, n);
    at += n;
    c.length = le32s(p + at);
    c.from = le32s(p + at + 4);
    n = le32(p + at + 8);
    at += 12;
    if (n > data.size() || !have(n + 4)) return Decoded::cut;
    c.bytes.assign(data, at, n);
    at += n;
    if (le32(p + at) != checksum(data.substr(pos, at - pos))) {
        return at + 4 == data.size() ? Decoded::cut : Decoded::bad;
    }
    pos = at + 4;
    return Decoded::record;
}

// The journal path of the node of file_name in dest_dir; "" when it does not
// fit.
std::string journal_path_of(const std::string& dest_dir, const std::string& file_name) {
    std::string path = dest_dir + file_name.substr(0, 8) + JOURNAL_EXT;
    return dos_path_fits(path) ? path : std::string();
}

DosError write_all(const DosFile& f, const std::string& bytes) {
    DosResult<int32_t> n = dos_write(f, bytes.data(), static_cast<int32_t>(bytes.size()));
    if (!n.ok()) return n.error();
    return n.value() == static_cast<int32_t>(bytes.size()) ? DosError::none : DosError::unknown;
}

bool exists(const std::string& path) {
    return dos_stat(path).ok();
}

// Whether the file's bytes at c.from are still the kept ones: then the
// change only added bytes behind them, and its undo is a cut, which needs no
// free space (a copy-on-write file system needs some for every overwrite).
bool kept_bytes_intact(const DosFile& h, const Change& c) {
    int32_t n = static_cast<int32_t>(c.bytes.size());
    if (n == 0) return true;
    DosResult<int32_t> length = dos_length(h);
    if (!length.ok() || length.value() < c.from + n) return false;
    DosResult<int32_t> at = dos_seek(h, c.from, DOS_SEEK_SET);
    if (!at.ok() || at.value() != c.from) return false;
    std::string now(c.bytes.size(), '\0');
    DosResult<int32_t> got = dos_read(h, now.data(), n);
    return got.ok() && got.value() == n && now == c.bytes;
}

// Puts back what one change did.
DosError undo_one(const Change& c) {
    switch (c.kind) {
        case KEEP: {
            DosResult<DosFile> h = dos_open(c.path, DOS_O_BINARY | DOS_O_RDWR, DOS_SHARE_COMPAT);
            if (!h.ok()) return h.error();
            if (kept_bytes_intact(h.value(), c)) {
                if (DosError e = dos_truncate(h.value(), c.length); e != DosError::none) return e;
                return dos_sync(h.value());
            }
            int32_t n = static_cast<int32_t>(c.bytes.size());
            if (DosError e = dos_truncate(h.value(), c.from); e != DosError::none) return e;
            DosResult<int32_t> at = dos_seek(h.value(), c.from, DOS_SEEK_SET);
            if (!at.ok()) return at.error();
            if (at.value() != c.from) return DosError::unknown;
            if (n > 0) {
                if (DosError e = write_all(h.value(), c.bytes); e != DosError::none) return e;
            }
            if (DosError e = dos_truncate(h.value(), c.length); e != DosError::none) return e;
            return dos_sync(h.value());
        }
        case CREATED:
            if (!exists(c.path)) return DosError::none;
            return dos_delete(c.path);
        case RENAMED:
            if (exists(c.path)) return DosError::none;  // the rename never happened
            return dos_rename(c.path2, c.path);
        case REMOVED_EMPTY: {
            if (exists(c.path)) return DosError::none;
            DosResult<DosFile> h = dos_open(c.path, DOS_O_BINARY | DOS_O_WRONLY | DOS_O_CREAT, DOS_SHARE_COMPAT);
            return h.error();
        }
        case CLAIMED: {
            // Not claimed yet, or already back: the source lies under its name.
            if (!exists(c.path2)) return DosError::none;
            DosError e = dos_rename(c.path2, c.path);
            // A tosser wrote a new file under the name meanwhile: the claim
            // of an outbound file is merged by the scan as it lies.
            if (e == DosError::exists && !c.path2.empty() && c.path2.back() == KIND_CLAIM_MARK) return DosError::none;
            return e;
        }
        case COMMITTED:
        case UNDONE:
            return DosError::none;
        default:
            return DosError::unknown;
    }
}

// Appends the line "#path" to the flow file at flow_path, on a line of its own.
DosError append_bundle_line(const std::string& flow_path, const std::string& path) {
    DosResult<DosFile> h = dos_open(flow_path, DOS_O_BINARY | DOS_O_RDWR, DOS_SHARE_COMPAT);
    if (!h.ok()) return h.error();
    DosResult<int32_t> end = dos_seek(h.value(), 0, DOS_SEEK_END);
    if (!end.ok()) return end.error();
    // Appended piece by piece: GCC 12 warns falsely about operator+ here.
    std::string line;
    if (end.value() > 0) {
        char last = '\n';
        DosResult<int32_t> at = dos_seek(h.value(), end.value() - 1, DOS_SEEK_SET);
        DosResult<int32_t> got = at.ok() ? dos_read(h.value(), &last, 1) : DosResult<int32_t>(at.error());
        if (!got.ok()) return got.error();
        if (last != '\n' && last != '\r') line += '\n';
    }
    line += '#';
    line += path;
    line += '\n';
    DosResult<int32_t> at = dos_seek(h.value(), end.value(), DOS_SEEK_SET);
    if (!at.ok()) return at.error();
    if (DosError e = write_all(h.value(), line); e != DosError::none) return e;
    return dos_sync(h.value());
}

// Puts a claimed bundle back whose name a tosser took meanwhile (a new bundle
// of the day): under a free name of the same stem and another last digit,
// listed in the claimed flow file that named it (its claim is older, so it is
// still claimed now, and it will be merged). A line naming a bundle that
// never came is dropped by the merge, so the line goes first.
DosError return_bundle(const std::vector<Change>& changes, const Change& c) {
    const Change* flow = nullptr;
    for (const Change& f : changes) {
        std::size_t n = f.path2.size();
        if (f.kind == CLAIMED && n >= 2 && f.path2[n - 1] == KIND_CLAIM_MARK && (f.path2[n - 2] | 0x20) == 'l') flow = &f;
    }
    if (flow == nullptr || !exists(flow->path2)) return DosError::exists;
    for (char d = '0'; d <= '9'; ++d) {
        std::string name = c.path;
        name.back() = d;
        if (exists(name)) continue;
        if (DosError e = append_bundle_line(flow->path2, name); e != DosError::none) return e;
        DosError e = dos_rename(c.path2, name);
        if (e != DosError::exists) return e;
    }
    return DosError::exists;
}

// Whether an older record than the one at i made the file path exist: then
// a rollback that was itself cut short may already have removed it again (or
// renamed it back), and there is nothing left to restore in it.
bool made_by_older(const std::vector<Change>& changes, std::size_t i, const std::string& path) {
    for (std::size_t j = 0; j < i; ++j) {
        const Change& c = changes[j];
        if ((c.kind == CREATED && c.path == path) || (c.kind == RENAMED && c.path2 == path)) return true;
    }
    return false;
}

// The host folder of a host path, through its last "/".
std::string folder_of(const std::string& path) {
    return path.substr(0, path.rfind('/') + 1);
}

// Whether the claim c lies in held (the host folder whose source flag is
// held; null: every folder).
bool claim_held(const Change& c, const std::string* held) {
    return held == nullptr || (!held->empty() && folder_of(c.path2) == *held);
}

// Undoes, newest first, the records behind down_to; the claims only in held
// (see claim_held), the destination changes only behind skip_to (those
// before it were undone already). failed, when given, gets the first file
// that stayed.
DosError undo_all(const std::vector<Change>& changes, std::size_t down_to, const std::string* held = nullptr,
                  std::size_t skip_to = 0, std::string* failed = nullptr) {
    DosError result = DosError::none;
    auto wanted = [&](std::size_t i) {
        const Change& c = changes[i];
        return c.kind == CLAIMED ? claim_held(c, held) : destination_change(c.kind) && i >= skip_to;
    };
    for (std::size_t i = changes.size(); i > down_to; --i) {
        const Change& c = changes[i - 1];
        if (!wanted(i - 1)) continue;
        if (c.kind == KEEP && !exists(c.path) && made_by_older(changes, i - 1, c.path)) continue;
        DosError e = undo_one(c);
        if (e == DosError::exists && c.kind == CLAIMED) e = return_bundle(changes, c);
        if (e != DosError::none) {
            result = e;
            if (failed != nullptr && failed->empty()) *failed = c.kind == CLAIMED ? c.path2 : c.path;
        }
    }
    for (std::size_t i = changes.size(); i > down_to; --i) {
        if (wanted(i - 1)) (void)dos_sync_folder(changes[i - 1].path);
    }
    return result;
}

// Rolls a committed operation forward: deletes every claimed source still
// there, then syncs their folders. The error of a claim that stays.
DosError delete_claims(const std::vector<Change>& changes, Log& log) {
    DosError result = DosError::none;
    for (const Change& c : changes) {
        if (c.kind != CLAIMED) continue;
        DosError e = dos_delete(c.path2);
        if (e != DosError::none && e != DosError::no_file) {
            log_message(log, LOG_ERROR, "Unable to delete %s", c.path2.c_str());
            result = e;
        }
    }
    for (const Change& c : changes) {
        if (c.kind == CLAIMED) (void)dos_sync_folder(c.path2);
    }
    return result;
}

// Removes the journal file for good; the error when it stays. The removal
// of a journal that was rolled back is synced: were it lost in a crash, the
// journal would come back and roll back again a destination that others may
// have written to since. A committed journal that comes back is only rolled
// forward again, deleting claims that are gone already: its removal needs
// no sync of its own.
DosError remove_journal_file(const std::string& path, bool committed = false) {
    DosError e = dos_delete(path);
    if (e != DosError::none && e != DosError::no_file) return e;
    if (!committed) (void)dos_sync_folder(path);
    return DosError::none;
}

DosResult<std::string> host_of(Log& log, const std::string& path) {
    DosResult<std::string> host = dos_host_path(path);
    if (!host.ok()) log_message(log, LOG_ERROR, "Unable to journal %s", path.c_str());
    return host;
}

}  // namespace

void Journal::close_file() {
    (void)file_.close();
}

void Journal::clear() {
    open_ = false;
    path_.clear();
    end_ = 0;
    changes_.clear();
    undo_reported_ = false;
}

// Drops the newest record, in memory and in the journal file: its change was
// never made.
void Journal::forget_last() {
    if (changes_.empty()) return;
    if (file_.is_open() && changes_.back().record_at > 0) {
        end_ = changes_.back().record_at;
        (void)dos_truncate(file_, end_);
        (void)dos_sync(file_);
    }
    changes_.pop_back();
}

// Appends one record to the journal file (creating it first) and syncs it.
DosError Journal::persist(Change& c, bool sync) {
    std::string rec = encode(c);
    bool first = !file_.is_open();
    if (first) {
        // The journal is new (the claim of the node has recovered any left
        // before): made exclusively, so that it needs no cut; one that is
        // there all the same is opened and cut.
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
        // The magic and the first record go in one write.
        rec.insert(0, JOURNAL_MAGIC, sizeof JOURNAL_MAGIC);
    }
    int32_t at = first ? 0 : end_;
    int32_t size = static_cast<int32_t>(rec.size());
    DosResult<int32_t> put = dos_write_at(file_, at, rec.data(), size);
    DosError e = !put.ok() ? put.error() : put.value() != size ? DosError::unknown : DosError::none;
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
    c.record_at = first ? static_cast<int32_t>(sizeof JOURNAL_MAGIC) : at;
    end_ = at + size;
    return DosError::none;
}

DosError Journal::record(Change c, bool sync) {
    undo_reported_ = false;
    if (open_) {
        if (DosError e = persist(c, sync); e != DosError::none) return e;
    }
    changes_.push_back(std::move(c));
    return DosError::none;
}

DosError Journal::begin(const std::string& dest_dir, const std::string& file_name) {
    end();
    damaged_.clear();
    path_ = journal_path_of(dest_dir, file_name);
    if (path_.empty()) {
        log_message(run_.log, LOG_ERROR, "Unable to journal %s%s", dest_dir.c_str(), file_name.c_str());
        return DosError::invalid;
    }
    open_ = true;
    return DosError::none;
}

DosError Journal::keep(const std::string& path, const DosFile& file, int32_t from) {
    Change c;
    c.kind = KEEP;
    DosResult<std::string> host = host_of(run_.log, path);
    if (!host.ok()) return host.error();
    c.path = host.value();
    DosResult<int32_t> length = dos_length(file);
    if (!length.ok()) {
        log_message(run_.log, LOG_ERROR, "Unable to read %s", path.c_str());
        return length.error();
    }
    c.length = length.value();
    c.from = from < 0 ? 0 : from > c.length ? c.length : from;
    c.bytes.resize(static_cast<std::size_t>(c.length - c.from));
    int32_t n = static_cast<int32_t>(c.bytes.size());
    if (n > 0) {
        // Read where they lie: the file's position stays where the caller
        // has it.
        DosResult<int32_t> got = dos_read_at(file, c.from, c.bytes.data(), n);
        DosError e = !got.ok() ? got.error() : got.value() != n ? DosError::unknown : DosError::none;
        if (e != DosError::none) {
            log_message(run_.log, LOG_ERROR, "Unable to read %s", path.c_str());
            return e;
        }
    }
    return record(std::move(c));
}

DosError Journal::created(const std::string& path) {
    Change c;
    c.kind = CREATED;
    DosResult<std::string> host = host_of(run_.log, path);
    if (!host.ok()) return host.error();
    c.path = host.value();
    return record(std::move(c));
}

DosError Journal::renamed(const std::string& from, const std::string& to) {
    Change c;
    c.kind = RENAMED;
    DosResult<std::string> a = host_of(run_.log, from);
    if (!a.ok()) return a.error();
    DosResult<std::string> b = host_of(run_.log, to);
    if (!b.ok()) return b.error();
    c.path = a.value();
    c.path2 = b.value();
    return record(std::move(c));
}

DosError Journal::removed_empty(const std::string& path) {
    Change c;
    c.kind = REMOVED_EMPTY;
    DosResult<std::string> host = host_of(run_.log, path);
    if (!host.ok()) return host.error();
    c.path = host.value();
    return record(std::move(c));
}

DosError Journal::claimed_before(const std::string& path, const std::string& claim_path) {
    DosResult<std::string> a = host_of(run_.log, path);
    if (!a.ok()) return a.error();
    DosResult<std::string> b = host_of(run_.log, claim_path);
    if (!b.ok()) return b.error();
    Change c;
    c.kind = CLAIMED;
    c.path = a.value();
    c.path2 = b.value();
    return record(std::move(c));
}

DosError Journal::claim(const std::string& path, std::string& claimed, bool keep_kind) {
    DosResult<std::string> host = dos_host_path(path);
    if (!host.ok()) {
        log_message(run_.log, LOG_ERROR, "Unable to journal %s", path.c_str());
        return host.error();
    }
    // The rename itself says whether the source is still there (no_file)
    // and whether it may be claimed.
    DosError refused = DosError::none;
    std::size_t slash = host.value().rfind('/');
    std::size_t dot = host.value().rfind('.');
    std::string stem = dot != std::string::npos && (slash == std::string::npos || dot > slash)
                           ? host.value().substr(0, dot)
                           : host.value();
    // A name already taken refuses the rename (it never replaces): the next
    // one is tried.
    for (const char* d = CLAIM_DIGITS; refused == DosError::none && *d != '\0'; ++d) {
        std::string name = stem + CLAIM_EXT + *d;
        if (keep_kind) {
            if (d != CLAIM_DIGITS) break;
            name = host.value();
            name.back() = KIND_CLAIM_MARK;
        }
        Change c;
        c.kind = CLAIMED;
        c.path = host.value();
        c.path2 = name;
        // The claim of an outbound file is recorded without a sync of its
        // own: the next record, synced before the first destination change,
        // and the commit record carry it to the disk. Lost in a crash with
        // its rename kept, the claim lies in the source under a name the
        // scan merges as a left claim, and nothing else has changed. A
        // bundle's claim has no such finder: it is synced before its rename.
        if (DosError e = record(std::move(c), !keep_kind); e != DosError::none) return e;
        refused = dos_rename(host.value(), name);
        if (refused == DosError::none) {
            claimed = name;
            return DosError::none;
        }
        forget_last();
        if (refused == DosError::no_file) return refused;
        if (refused == DosError::exists) refused = DosError::none;
    }
    if (refused == DosError::none) refused = DosError::exists;  // every claim name taken
    // Merged, it would stay in the source and be merged again, pass after pass.
    if (run_.claim_reported.insert(host.value()).second) {
        log_message(run_.log, LOG_ERROR, "Unable to remove %s (%s), not moved", path.c_str(),
                    dos_error_text(refused));
    }
    return refused == DosError::none ? DosError::unknown : refused;
}

DosResult<DosFile> Journal::open_update(const std::string& path, bool* created_now, bool* journal_refused) {
    *created_now = false;
    if (journal_refused != nullptr) *journal_refused = false;
    DosResult<DosStat> st = dos_stat(path);
    if (!st.ok()) {
        if (st.error() != DosError::no_file) {
            log_message(run_.log, LOG_ERROR, "%s %s", dos_error_text(st.error()), path.c_str());
            return st.error();
        }
        if (DosError e = created(path); e != DosError::none) {
            if (journal_refused != nullptr) *journal_refused = true;
            return e;
        }
        *created_now = true;
    }
    return open_shared(run_.log, path, OPEN_UPDATE, run_.settings.share_mode);
}

DosError Journal::undo(int mark) {
    std::size_t down_to = mark < 0 ? 0 : static_cast<std::size_t>(mark);
    if (down_to >= changes_.size()) return DosError::none;
    std::string failed;
    DosError result = undo_all(changes_, down_to, nullptr, 0, &failed);
    if (result != DosError::none) {
        if (damaged_.empty()) damaged_ = failed;
        // One line per failure: a later try on the same records says nothing
        // new.
        if (!undo_reported_) log_message(run_.log, LOG_ERROR, "Unable to undo changes recorded in %s", path_.c_str());
        undo_reported_ = true;
        return result;  // the records stay, for the next run's recovery
    }
    // The journal forgets what was undone, on disk as in memory.
    end_ = changes_[down_to].record_at;
    changes_.resize(down_to);
    if (file_.is_open()) {
        (void)dos_truncate(file_, end_);
        (void)dos_sync(file_);
    }
    return DosError::none;
}

DosError Journal::commit(const DosFile* open_file, const std::string& open_path) {
    // A file an undo could not put back is not whole: never committed.
    if (!damaged_.empty()) return DosError::unknown;
    std::string open_host;
    if (open_file != nullptr && open_file->is_open()) {
        DosResult<std::string> h = dos_host_path(open_path);
        if (h.ok()) open_host = h.value();
    }
    // The syncs of a commit, each file and folder once, all before the
    // journal goes (once it is gone nothing can roll the changes back, so
    // they must be on the disk as they are): the data of every file kept,
    // created or renamed, and the folder of every entry created, renamed or
    // removed. A kept file's entry did not change: its folder needs none.
    std::vector<std::string> synced, folders;
    auto once = [](std::vector<std::string>& done, const std::string& what) {
        if (std::find(done.begin(), done.end(), what) != done.end()) return false;
        done.push_back(what);
        return true;
    };
    for (const Change& c : changes_) {
        if (c.kind == CLAIMED) {
            // Rolling forward deletes what the claim names: the rename must
            // not be lost behind the commit record.
            if (DosError e = dos_sync_folder(c.path2); e != DosError::none) {
                log_message(run_.log, LOG_ERROR, "Unable to sync %s", c.path2.c_str());
                return e;
            }
            continue;
        }
        const std::string& changed = c.kind == RENAMED ? c.path2 : c.path;
        bool done = std::find(synced.begin(), synced.end(), changed) != synced.end();
        if ((c.kind == KEEP || c.kind == CREATED || c.kind == RENAMED) && !done && !open_host.empty() &&
            changed == open_host) {
            if (DosError e = dos_sync(*open_file); e != DosError::none) {
                log_message(run_.log, LOG_ERROR, "Unable to sync %s", changed.c_str());
                return e;
            }
            synced.push_back(changed);
            done = true;
        }
        if ((c.kind == KEEP || c.kind == CREATED || c.kind == RENAMED) && !done) {
            DosResult<DosFile> h = dos_open(changed, DOS_O_BINARY | DOS_O_RDONLY, DOS_SHARE_COMPAT);
            if (!h.ok() && c.kind == KEEP) {
                log_message(run_.log, LOG_ERROR, "Unable to sync %s", changed.c_str());
                return h.error();
            }
            if (h.ok()) {
                DosError e = dos_sync(h.value());
                if (e != DosError::none) {
                    log_message(run_.log, LOG_ERROR, "Unable to sync %s", changed.c_str());
                    return e;
                }
                synced.push_back(changed);
            }
        }
        if (c.kind != KEEP && once(folders, std::string(folder_part(changed)))) (void)dos_sync_folder(changed);
    }
    if (end_ > 0) {
        Change done;
        done.kind = COMMITTED;
        if (DosError e = persist(done, true); e != DosError::none) return e;
    }
    // The commit point: from here on the operation only goes forward.
    close_file();
    bool claims_gone = delete_claims(changes_, run_.log) == DosError::none;
    if (end_ > 0 && claims_gone) {
        if (remove_journal_file(path_, true) != DosError::none) {
            // Rolled forward again by the next run: harmless.
            log_message(run_.log, LOG_ERROR, "Unable to remove journal %s", path_.c_str());
        }
    }
    clear();
    return DosError::none;
}

void Journal::end() {
    // After a failed undo the records wait for the next run: no second try
    // (and no second line) now.
    bool undone = damaged_.empty() && undo(0) == DosError::none;
    close_file();
    if (undone && end_ > 0) (void)remove_journal_file(path_);
    clear();
}

DosError journal_recover(RunContext& run, const std::string& dest_dir, const std::string& file_name,
                         const std::string& node_address, const std::string* held_source) {
    std::string path = journal_path_of(dest_dir, file_name);
    if (path.empty()) return DosError::none;
    DosResult<DosStat> st = dos_stat(path);
    if (!st.ok()) return DosError::none;
    auto left_alone = [&](const char* what, DosError e) {
        log_message(run.log, LOG_ERROR, "Unable to %s journal %s; %s left alone", what, path.c_str(),
                    node_address.c_str());
        return e == DosError::none ? DosError::unknown : e;
    };
    std::string data(static_cast<std::size_t>(st.value().size), '\0');
    {
        DosResult<DosFile> h = dos_open(path, DOS_O_BINARY | DOS_O_RDONLY, DOS_SHARE_COMPAT);
        if (!h.ok()) return left_alone("read", h.error());
        DosResult<int32_t> got = dos_read(h.value(), data.data(), st.value().size);
        if (!got.ok()) return left_alone("read", got.error());
        if (got.value() != st.value().size) return left_alone("read", DosError::unknown);
    }
    std::vector<Change> changes;
    // A journal cut inside its magic was made by a run killed before its
    // first change: nothing to undo.
    if (data.size() >= sizeof JOURNAL_MAGIC) {
        if (std::memcmp(data.data(), JOURNAL_MAGIC, sizeof JOURNAL_MAGIC) != 0 &&
            std::memcmp(data.data(), JOURNAL_MAGIC_1, sizeof JOURNAL_MAGIC_1) != 0) {
            return left_alone("read", DosError::unknown);
        }
        std::size_t pos = sizeof JOURNAL_MAGIC;
        while (pos < data.size()) {
            Change c;
            Decoded r = decode(data, pos, c);
            if (r == Decoded::cut) break;
            if (r == Decoded::bad) return left_alone("read", DosError::unknown);
            changes.push_back(std::move(c));
        }
    }
    std::string held_host;
    if (held_source != nullptr && !held_source->empty()) {
        DosResult<std::string> h = dos_host_path(*held_source);
        if (h.ok()) held_host = h.value();
        if (!held_host.empty() && held_host.back() != '/') held_host += '/';
    }
    const std::string* held = held_source == nullptr ? nullptr : &held_host;
    bool committed = false;
    bool claims = false;  // a claim that must stay claimed for now
    std::size_t skip_to = 0;  // the destination changes before it are undone already
    for (std::size_t i = 0; i < changes.size(); ++i) {
        if (changes[i].kind == COMMITTED) committed = true;
        if (changes[i].kind == CLAIMED && !claim_held(changes[i], held) && exists(changes[i].path2)) claims = true;
        if (changes[i].kind == UNDONE) skip_to = i + 1;
    }
    int to_undo = 0;
    for (std::size_t i = skip_to; i < changes.size(); ++i) {
        if (destination_change(changes[i].kind)) ++to_undo;
    }

    if (committed) {
        // Every destination change is complete and synced: finish the job.
        if (DosError e = delete_claims(changes, run.log); e != DosError::none) return left_alone("roll forward", e);
        if (DosError e = remove_journal_file(path, true); e != DosError::none) return left_alone("remove", e);
        log_message(run.log, LOG_ERROR, "Interrupted run finished for %s", node_address.c_str());
        return DosError::none;
    }
    if (claims) {
        // A claim renamed back without its folder's flag could meet a tosser
        // writing under that name: the destination is put back (and the
        // claims whose flag is held), and the journal says so.
        if (DosError e = undo_all(changes, 0, held, skip_to); e != DosError::none) return left_alone("roll back", e);
        // The journal must stay for the claims: the node waits, as if busy.
        if (to_undo == 0) return DosError::access;
        Change undone;
        undone.kind = UNDONE;
        std::string rec = encode(undone);
        DosResult<DosFile> h = dos_open(path, DOS_O_BINARY | DOS_O_RDWR, DOS_SHARE_COMPAT);
        if (!h.ok()) return left_alone("write", h.error());
        // Behind the last whole record: a cut one was never acted on.
        std::size_t pos = sizeof JOURNAL_MAGIC;
        for (Change c; pos < data.size() && decode(data, pos, c) == Decoded::record;) {
        }
        int32_t at = static_cast<int32_t>(pos);
        DosError e = dos_truncate(h.value(), at);
        DosResult<int32_t> sought = e == DosError::none ? dos_seek(h.value(), at, DOS_SEEK_SET) : DosResult<int32_t>(e);
        e = !sought.ok() ? sought.error() : write_all(h.value(), rec);
        if (e == DosError::none) e = dos_sync(h.value());
        if (e != DosError::none) return left_alone("write", e);
        log_message(run.log, LOG_ERROR, "Interrupted run undone for %s (%d changes)", node_address.c_str(), to_undo);
        return DosError::access;
    }
    if (DosError e = undo_all(changes, 0, held, skip_to); e != DosError::none) return left_alone("roll back", e);
    if (DosError e = remove_journal_file(path); e != DosError::none) return left_alone("remove", e);
    log_message(run.log, LOG_ERROR, "Interrupted run undone for %s (%d changes)", node_address.c_str(),
                static_cast<int>(changes.size()));
    return DosError::none;
}
