// The recovery of a journal a killed run left: rolled forward when it holds
// its commit record, else rolled back (the claims only in the source folder
// whose flag is held).
#include "store/journal.h"

#include <cstring>

#include "store/journal_undo.h"

namespace {

enum class Read { none, records, bad };

// Reads the journal at path into records, up to its last whole record: none
// when there is no journal; bad (with err) when it cannot be read or holds
// bytes that are no record; data gets its bytes.
Read read_journal(const std::string& path, std::string& data, std::vector<JournalRecord>& records, DosError& err) {
    DosResult<DosStat> st = dos_stat(path);
    if (!st.ok()) return Read::none;
    data.assign(static_cast<std::size_t>(st.value().size), '\0');
    err = DosError::unknown;
    {
        DosResult<DosFile> h = dos_open(path, DOS_O_BINARY | DOS_O_RDONLY, DOS_SHARE_COMPAT);
        DosResult<int32_t> got = h.ok() ? dos_read(h.value(), data.data(), st.value().size)
                                        : DosResult<int32_t>(h.error());
        if (!got.ok()) err = got.error();
        if (!got.ok() || got.value() != st.value().size) return Read::bad;
    }
    // A journal cut inside its magic was made by a run killed before its
    // first change: nothing to undo.
    if (data.size() < JOURNAL_MAGIC_LEN) return Read::records;
    if (std::memcmp(data.data(), JOURNAL_MAGIC, JOURNAL_MAGIC_LEN) != 0 &&
        std::memcmp(data.data(), JOURNAL_MAGIC_1, JOURNAL_MAGIC_LEN) != 0) {
        return Read::bad;
    }
    std::size_t pos = JOURNAL_MAGIC_LEN;
    while (pos < data.size()) {
        JournalRecord r;
        Decoded d = decode_record(data, pos, r);
        if (d == Decoded::cut) break;
        if (d == Decoded::bad) return Read::bad;
        records.push_back(std::move(r));
    }
    return Read::records;
}

// Appends the "undone" record to the journal at path behind its last whole
// record (a cut one was never acted on) and syncs it.
DosError append_undone(const std::string& path, const std::string& data) {
    JournalRecord undone;
    undone.kind = RecordKind::undone;
    DosResult<DosFile> h = dos_open(path, DOS_O_BINARY | DOS_O_RDWR, DOS_SHARE_COMPAT);
    if (!h.ok()) return h.error();
    std::size_t pos = JOURNAL_MAGIC_LEN;
    for (JournalRecord r; pos < data.size() && decode_record(data, pos, r) == Decoded::record;) {
    }
    int32_t at = static_cast<int32_t>(pos);
    if (DosError e = dos_truncate(h.value(), at); e != DosError::none) return e;
    DosResult<int32_t> sought = dos_seek(h.value(), at, DOS_SEEK_SET);
    if (!sought.ok()) return sought.error();
    if (DosError e = write_all(h.value(), encode_record(undone)); e != DosError::none) return e;
    return dos_sync(h.value());
}

// The host form of held_source with its trailing "/" ("" when it cannot be
// mapped), for claim_held.
std::string held_folder(const std::string& held_source) {
    if (held_source.empty()) return std::string();
    DosResult<std::string> h = dos_host_path(held_source);
    std::string host = h.ok() ? h.value() : std::string();
    if (!host.empty() && host.back() != '/') host += '/';
    return host;
}

}  // namespace

DosError journal_recover(RunContext& run, const std::string& dest_dir, const std::string& file_name,
                         const std::string& node_address, const std::string* held_source) {
    std::string path = journal_path_of(dest_dir, file_name);
    if (path.empty()) return DosError::none;
    auto left_alone = [&](const char* what, DosError e) {
        log_message(run.log, LOG_ERROR, "Unable to %s journal %s; %s left alone", what, path.c_str(),
                    node_address.c_str());
        return e == DosError::none ? DosError::unknown : e;
    };
    std::string data;
    std::vector<JournalRecord> records;
    DosError read_error = DosError::none;
    Read read = read_journal(path, data, records, read_error);
    if (read == Read::none) return DosError::none;
    if (read == Read::bad) return left_alone("read", read_error);

    std::string held_host = held_source == nullptr ? std::string() : held_folder(*held_source);
    const std::string* held = held_source == nullptr ? nullptr : &held_host;
    bool committed = false;
    bool claims = false;      // a claim that must stay claimed for now
    std::size_t skip_to = 0;  // the destination changes before it are undone already
    for (std::size_t i = 0; i < records.size(); ++i) {
        const JournalRecord& r = records[i];
        if (r.kind == RecordKind::committed) committed = true;
        if (r.kind == RecordKind::claimed && !claim_held(r, held) && dos_stat(r.path2).ok()) claims = true;
        if (r.kind == RecordKind::undone) skip_to = i + 1;
    }
    int to_undo = 0;
    for (std::size_t i = skip_to; i < records.size(); ++i) {
        if (destination_change(records[i].kind)) ++to_undo;
    }

    if (committed) {
        // Every destination change is complete and synced: finish the job.
        if (DosError e = delete_claims(records, run.log); e != DosError::none) return left_alone("roll forward", e);
        if (DosError e = remove_journal_file(path, true); e != DosError::none) return left_alone("remove", e);
        log_message(run.log, LOG_ERROR, "Interrupted run finished for %s", node_address.c_str());
        return DosError::none;
    }
    std::string failed;
    if (DosError e = undo_records(records, 0, held, skip_to, &failed); e != DosError::none) {
        DosError left = left_alone("roll back", e);
        log_message(run.log, LOG_ERROR, "Unable to put back %s (%s)", failed.c_str(), dos_error_text(e));
        return left;
    }
    if (claims) {
        // A claim renamed back without its folder's flag could meet a tosser
        // writing under that name: the destination is put back (and the
        // claims whose flag is held), and the journal says so, and stays for
        // the claims: the node waits, as if busy.
        if (to_undo == 0) return DosError::access;
        if (DosError e = append_undone(path, data); e != DosError::none) return left_alone("write", e);
        log_message(run.log, LOG_ERROR, "Interrupted run undone for %s (%d changes)", node_address.c_str(), to_undo);
        return DosError::access;
    }
    if (DosError e = remove_journal_file(path); e != DosError::none) return left_alone("remove", e);
    log_message(run.log, LOG_ERROR, "Interrupted run undone for %s (%d changes)", node_address.c_str(),
                static_cast<int>(records.size()));
    return DosError::none;
}
