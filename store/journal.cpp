// The rollback journal: undo records of one node operation, kept in memory
// and in "NNNNnnnn.twj" in the destination outbound, each synced before the
// change it undoes, and the recovery of a journal left by a killed run.
#include "store/journal.h"

#include <cstring>

#include "platform/dos_path.h"
#include "platform/le.h"
#include "store/shared_open.h"

namespace {

constexpr char JOURNAL_MAGIC[4] = {'T', 'W', 'J', '1'};
constexpr const char* JOURNAL_EXT = ".TWJ";

enum ChangeKind : char {
    KEEP = 'K',           // old length and the bytes from `from` on
    CREATED = 'C',        // remove
    RENAMED = 'R',        // rename back
    REMOVED_EMPTY = 'E',  // create again, empty
};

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
    if (c.kind != KEEP && c.kind != CREATED && c.kind != RENAMED && c.kind != REMOVED_EMPTY) return Decoded::bad;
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
    if (!n.ok()) return n.error;
    return n.value == static_cast<int32_t>(bytes.size()) ? DosError::none : DosError::unknown;
}

bool exists(const std::string& path) {
    return dos_stat(path).ok();
}

// Puts back what one change did.
DosError undo_one(const Change& c) {
    switch (c.kind) {
        case KEEP: {
            DosResult<DosFile> h = dos_open(c.path, DOS_O_BINARY | DOS_O_RDWR, DOS_SHARE_COMPAT);
            if (!h.ok()) return h.error;
            int32_t n = static_cast<int32_t>(c.bytes.size());
            if (DosError e = dos_truncate(h.value, c.from); e != DosError::none) return e;
            DosResult<int32_t> at = dos_seek(h.value, c.from, DOS_SEEK_SET);
            if (!at.ok()) return at.error;
            if (at.value != c.from) return DosError::unknown;
            if (n > 0) {
                if (DosError e = write_all(h.value, c.bytes); e != DosError::none) return e;
            }
            if (DosError e = dos_truncate(h.value, c.length); e != DosError::none) return e;
            return dos_sync(h.value);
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
            return h.error;
        }
        default:
            return DosError::unknown;
    }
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

DosError undo_all(const std::vector<Change>& changes, std::size_t down_to) {
    DosError result = DosError::none;
    for (std::size_t i = changes.size(); i > down_to; --i) {
        const Change& c = changes[i - 1];
        if (c.kind == KEEP && !exists(c.path) && made_by_older(changes, i - 1, c.path)) continue;
        if (DosError e = undo_one(c); e != DosError::none) result = e;
    }
    for (std::size_t i = changes.size(); i > down_to; --i) (void)dos_sync_folder(changes[i - 1].path);
    return result;
}

// Removes the journal file for good; the error when it stays.
DosError remove_journal_file(const std::string& path) {
    DosError e = dos_delete(path);
    if (e != DosError::none && e != DosError::no_file) return e;
    (void)dos_sync_folder(path);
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

// Appends one record to the journal file (creating it first) and syncs it.
DosError Journal::persist(Change& c) {
    if (!file_.is_open()) {
        DosResult<DosFile> f = open_shared(run_.log, path_, OPEN_UPDATE, run_.settings.share_mode);
        if (!f.ok()) return f.error;
        file_ = std::move(f.value);
        end_ = 0;
        DosError e = dos_truncate(file_, 0);
        if (e == DosError::none) e = write_all(file_, std::string(JOURNAL_MAGIC, sizeof JOURNAL_MAGIC));
        if (e != DosError::none) {
            close_file();
            (void)dos_delete(path_);
            log_message(run_.log, LOG_ERROR, "Unable to write journal %s", path_.c_str());
            return e;
        }
        end_ = sizeof JOURNAL_MAGIC;
        (void)dos_sync_folder(path_);
    }
    std::string rec = encode(c);
    c.record_at = end_;
    DosResult<int32_t> at = dos_seek(file_, end_, DOS_SEEK_SET);
    DosError e = !at.ok() ? at.error : at.value != end_ ? DosError::unknown : DosError::none;
    if (e == DosError::none) e = write_all(file_, rec);
    if (e == DosError::none) e = dos_sync(file_);
    if (e != DosError::none) {
        (void)dos_truncate(file_, end_);
        log_message(run_.log, LOG_ERROR, "Unable to write journal %s", path_.c_str());
        return e;
    }
    end_ += static_cast<int32_t>(rec.size());
    return DosError::none;
}

DosError Journal::record(Change c) {
    undo_reported_ = false;
    if (open_) {
        if (DosError e = persist(c); e != DosError::none) return e;
    }
    changes_.push_back(std::move(c));
    return DosError::none;
}

DosError Journal::begin(const std::string& dest_dir, const std::string& file_name) {
    end();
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
    if (!host.ok()) return host.error;
    c.path = host.value;
    DosResult<int32_t> here = dos_seek(file, 0, DOS_SEEK_CUR);
    DosResult<int32_t> length = here.ok() ? dos_length(file) : DosResult<int32_t>(here.error);
    if (!length.ok()) {
        log_message(run_.log, LOG_ERROR, "Unable to read %s", path.c_str());
        return length.error;
    }
    c.length = length.value;
    c.from = from < 0 ? 0 : from > c.length ? c.length : from;
    c.bytes.resize(static_cast<std::size_t>(c.length - c.from));
    int32_t n = static_cast<int32_t>(c.bytes.size());
    DosResult<int32_t> at = dos_seek(file, c.from, DOS_SEEK_SET);
    DosError e = !at.ok() ? at.error : at.value != c.from ? DosError::unknown : DosError::none;
    if (e == DosError::none && n > 0) {
        DosResult<int32_t> got = dos_read(file, c.bytes.data(), n);
        e = !got.ok() ? got.error : got.value != n ? DosError::unknown : DosError::none;
    }
    (void)dos_seek(file, here.value, DOS_SEEK_SET);
    if (e != DosError::none) {
        log_message(run_.log, LOG_ERROR, "Unable to read %s", path.c_str());
        return e;
    }
    return record(std::move(c));
}

DosError Journal::created(const std::string& path) {
    Change c;
    c.kind = CREATED;
    DosResult<std::string> host = host_of(run_.log, path);
    if (!host.ok()) return host.error;
    c.path = host.value;
    return record(std::move(c));
}

DosError Journal::renamed(const std::string& from, const std::string& to) {
    Change c;
    c.kind = RENAMED;
    DosResult<std::string> a = host_of(run_.log, from);
    if (!a.ok()) return a.error;
    DosResult<std::string> b = host_of(run_.log, to);
    if (!b.ok()) return b.error;
    c.path = a.value;
    c.path2 = b.value;
    return record(std::move(c));
}

DosError Journal::removed_empty(const std::string& path) {
    Change c;
    c.kind = REMOVED_EMPTY;
    DosResult<std::string> host = host_of(run_.log, path);
    if (!host.ok()) return host.error;
    c.path = host.value;
    return record(std::move(c));
}

DosResult<DosFile> Journal::open_update(const std::string& path, bool* created_now, bool* journal_refused) {
    *created_now = false;
    if (journal_refused != nullptr) *journal_refused = false;
    DosResult<DosStat> st = dos_stat(path);
    if (!st.ok()) {
        if (st.error != DosError::no_file) {
            log_message(run_.log, LOG_ERROR, "%s %s", dos_error_text(st.error), path.c_str());
            return st.error;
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
    DosError result = undo_all(changes_, down_to);
    if (result != DosError::none) {
        // One line per failure: a later try on the same records (the end of
        // the job after a failed merge) says nothing new.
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

DosError Journal::commit() {
    for (const Change& c : changes_) {
        const std::string& changed = c.kind == RENAMED ? c.path2 : c.path;
        if (c.kind == KEEP || c.kind == CREATED || c.kind == RENAMED) {
            DosResult<DosFile> h = dos_open(changed, DOS_O_BINARY | DOS_O_RDONLY, DOS_SHARE_COMPAT);
            if (!h.ok() && c.kind == KEEP) {
                log_message(run_.log, LOG_ERROR, "Unable to sync %s", changed.c_str());
                return h.error;
            }
            if (h.ok()) {
                DosError e = dos_sync(h.value);
                if (e != DosError::none) {
                    log_message(run_.log, LOG_ERROR, "Unable to sync %s", changed.c_str());
                    return e;
                }
            }
        }
        (void)dos_sync_folder(changed);
    }
    close_file();
    if (end_ > 0) {
        if (DosError e = remove_journal_file(path_); e != DosError::none) {
            log_message(run_.log, LOG_ERROR, "Unable to remove journal %s", path_.c_str());
            return e;
        }
    }
    open_ = false;
    path_.clear();
    end_ = 0;
    changes_.clear();
    return DosError::none;
}

void Journal::end() {
    bool undone = undo(0) == DosError::none;
    close_file();
    if (undone && end_ > 0) (void)remove_journal_file(path_);
    open_ = false;
    path_.clear();
    end_ = 0;
    changes_.clear();
    undo_reported_ = false;
}

DosError journal_recover(RunContext& run, const std::string& dest_dir, const std::string& file_name,
                         const std::string& node_address) {
    std::string path = journal_path_of(dest_dir, file_name);
    if (path.empty()) return DosError::none;
    DosResult<DosStat> st = dos_stat(path);
    if (!st.ok()) return DosError::none;
    auto left_alone = [&](const char* what, DosError e) {
        log_message(run.log, LOG_ERROR, "Unable to %s journal %s; %s left alone", what, path.c_str(),
                    node_address.c_str());
        return e == DosError::none ? DosError::unknown : e;
    };
    std::string data(static_cast<std::size_t>(st.value.size), '\0');
    {
        DosResult<DosFile> h = dos_open(path, DOS_O_BINARY | DOS_O_RDONLY, DOS_SHARE_COMPAT);
        if (!h.ok()) return left_alone("read", h.error);
        DosResult<int32_t> got = dos_read(h.value, data.data(), st.value.size);
        if (!got.ok()) return left_alone("read", got.error);
        if (got.value != st.value.size) return left_alone("read", DosError::unknown);
    }
    std::vector<Change> changes;
    // A journal cut inside its magic was made by a run killed before its
    // first change: nothing to undo.
    if (data.size() >= sizeof JOURNAL_MAGIC) {
        if (std::memcmp(data.data(), JOURNAL_MAGIC, sizeof JOURNAL_MAGIC) != 0) {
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
    if (DosError e = undo_all(changes, 0); e != DosError::none) return left_alone("roll back", e);
    if (DosError e = remove_journal_file(path); e != DosError::none) return left_alone("remove", e);
    log_message(run.log, LOG_ERROR, "Interrupted run undone for %s (%d changes)", node_address.c_str(),
                static_cast<int>(changes.size()));
    return DosError::none;
}
