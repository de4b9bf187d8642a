// Busy flags: a flag made as a locked unnamed file given its name (or a
// locked temporary renamed onto it), the take-over of flags that ended runs
// left, the two flags of a node, and the once-per-run report of a busy node.
#include "store/busy_flags.h"

#include <cstdio>

#include "platform/dos_path.h"
#include "store/flag_text.h"
#include "store/journal.h"
#include "store/shared_open.h"

namespace {

constexpr int32_t FLAG_READ_MAX = 256;

// The first bytes of an open file, from its start (its position does not
// move).
std::string read_start(const DosFile& file) {
    std::string bytes(static_cast<std::size_t>(FLAG_READ_MAX), '\0');
    DosResult<int32_t> got = dos_read_at(file, 0, bytes.data(), FLAG_READ_MAX);
    bytes.resize(got.ok() ? static_cast<std::size_t>(got.value()) : 0);
    return bytes;
}

// Whether the open flag file still has its name; unknown (a status that
// cannot be read) counts as yes. A flag is never renamed, by this program
// or a mailer: a flag whose name someone removed (and perhaps made again,
// as another file) has no name left, and that is what the held file's link
// count tells, in one call.
bool still_named(const DosFile& file) {
    DosResult<DosStat> held = dos_file_stat(file);
    return !held.ok() || held.value().links > 0;
}

// Whether the flag at path holds this run's text (its pid and its token):
// where a linked name is another inode than the held file (sshfs), the link
// count of the held file says nothing, and the text is what tells.
bool holds_own_text(const std::string& path) {
    DosResult<DosFile> f = dos_open(path, DOS_O_RDONLY | DOS_O_BINARY, DOS_SHARE_DENYNONE);
    if (!f.ok()) return false;
    FlagText text = parse_flag_text(read_start(f.value()));
    return text.kind == FlagTextKind::own && text.token == run_token() && text.pid == own_pid() &&
           text.host == flag_host_name();
}

// Whether the file system of path's folder keeps locks for everyone who
// writes there (a failed question: no).
bool folder_keeps_locks(const std::string& path) {
    DosResult<uint32_t> type = dos_file_system_type(path);
    return type.ok() && locks_kept_for_everyone(type.value());
}

// What is known of the maker of a flag with this text at path, its lock
// taken as free (the caller takes or asks it).
FlagFacts facts_of(const std::string& path, const FlagText& text, bool task_flag, int own_task_number) {
    FlagFacts facts;
    facts.task_flag = task_flag;
    facts.text = text;
    facts.lock_free = true;
    facts.own_task_number = own_task_number;
    if (text.kind != FlagTextKind::own) return facts;
    facts.locks_shared = folder_keeps_locks(path);
    facts.same_host = text.host == flag_host_name();
    if (!facts.locks_shared && facts.same_host && text.pid > 0) {
        DosResult<bool> running = dos_process_running(text.pid);
        facts.pid_ended = running.ok() && !running.value();
    }
    return facts;
}

// Whether path names, right now, exactly the open file (a regular one).
bool names_exactly(const DosFile& file, const std::string& path) {
    DosResult<DosStat> held = dos_file_stat(file);
    DosResult<DosStat> named = dos_stat(path);
    return held.ok() && named.ok() && held.value().is_regular && held.value().device == named.value().device &&
           held.value().inode == named.value().inode;
}

// The existing file at path with its lock taken and checked to be still
// under that name afterwards; nothing when another holds its lock, or it
// cannot be opened.
std::optional<DosFile> lock_existing(const std::string& path) {
    DosResult<DosFile> f = dos_open(path, DOS_O_RDWR | DOS_O_BINARY, DOS_SHARE_DENYNONE);
    if (!f.ok()) return std::nullopt;
    if (dos_lock(f.value()) != DosError::none) return std::nullopt;
    if (!names_exactly(f.value(), path)) return std::nullopt;
    return std::move(f.value());
}

// Writes a flag's text from its first byte, before the flag gets its name
// (a flag is never seen empty: ifcico deletes an empty one as stale), and
// cuts off what an older text held behind it. With a task number it is
// forced to the disk too, so that a flag that survives a power cut holds
// its text (without one a pass costs no sync a flag). The file's position
// does not move. The write's result is not looked at: a flag's existence
// is what counts.
void write_flag_text(const DosFile& file, const std::string& text, bool sync, bool cut) {
    (void)dos_write_at(file, 0, text.data(), static_cast<int32_t>(text.size()));
    if (cut) (void)dos_truncate(file, static_cast<int32_t>(text.size()));
    if (sync) (void)dos_sync(file);
}

// Where a new flag's file is left: a busy flag at its first byte (where a
// new file is), a task flag behind its text.
void place_after_text(const DosFile& file, FlagRole role, const std::string& text) {
    if (role == FlagRole::task) (void)dos_seek(file, static_cast<int32_t>(text.size()), DOS_SEEK_SET);
}

// Takes over the existing flag at path when a run that has ended left it;
// *living (when given) is set when the flag is there but its maker is not
// known to have ended (another program's, or a run holding its lock).
std::optional<FlagFile> take_over(RunContext& run, const std::string& path, FlagRole role, bool* living = nullptr) {
    const bool task_flag = role == FlagRole::task;
    // A busy flag whose size no text of ours has (a mailer's pid, nothing)
    // is another program's: one status instead of a read.
    if (!task_flag) {
        DosResult<DosStat> st = dos_stat(path);
        if (!st.ok()) return std::nullopt;
        if (!busy_flag_size_may_be_ours(st.value().size)) {
            if (living != nullptr) *living = true;
            return std::nullopt;
        }
    }
    std::string before;
    {
        DosResult<DosFile> peek = dos_open(path, DOS_O_RDONLY | DOS_O_BINARY, DOS_SHARE_DENYNONE);
        if (!peek.ok()) return std::nullopt;
        before = read_start(peek.value());
    }
    // A flag whose maker is not known to have ended is never opened for
    // writing, nor locked: another program's, or a living run's elsewhere.
    const FlagText text = parse_flag_text(before);
    if (!maker_has_ended(facts_of(path, text, task_flag, run.settings.task_number))) {
        if (living != nullptr) *living = true;
        return std::nullopt;
    }
    std::optional<DosFile> held = lock_existing(path);
    if (!held || read_start(*held) != before) {
        // Its lock held, or its text changed meanwhile: a living maker's.
        if (living != nullptr) *living = true;
        return std::nullopt;
    }
    // The new owner's text goes over the old one, which is never emptied first.
    const std::string own = own_flag_text(run.settings.task_number);
    write_flag_text(*held, own, run.settings.task_number != 0, true);
    (void)dos_seek(*held, task_flag ? static_cast<int32_t>(own.size()) : 0, DOS_SEEK_SET);
    if (task_flag) {
        log_message(run.log, LOG_ERROR, "Task flag %s of an ended run taken over: %s", path.c_str(),
                    flag_text_shown(before).c_str());
    } else {
        log_message(run.log, LOG_ERROR, "Busy flag %s of an ended run taken over", path.c_str());
    }
    return FlagFile(path, std::move(*held));
}

// Whether the take-over at the run's start found the busy flag at path held
// by a maker not known to have ended (until the first pass ends).
bool held_at_start(const RunContext& run, const std::string& path) {
    if (run.flags_held_at_start.empty()) return false;
    const std::string_view folder = folder_part(path);
    // A folder or two (a run's outbounds): looked through, not hashed.
    for (const auto& [dir, names] : run.flags_held_at_start) {
        if (dir == folder) return names.contains(std::string_view(path).substr(folder.size()));
    }
    return false;
}

// The flag temporary of the folder of path, for this run's task number:
// where a flag is made on a file system without unnamed files, and where a
// spare is kept.
std::string temporary_path(const RunContext& run, const std::string& path) {
    return std::string(folder_part(path)) + "TARNWICK" + run.settings.task_ext();
}

// A flag that cannot be locked would pass for an ended run's: it is not made.
void report_unlocked(RunContext& run, const std::string& path, DosError e) {
    if (e != DosError::access) log_message(run.log, LOG_ERROR, "Unable to lock %s", path.c_str());
}

// The way without unnamed files: a temporary made exclusively, filled and
// locked, checked to be still ours, and renamed onto the flag's name.
std::optional<FlagFile> create_through_temporary(RunContext& run, const std::string& flag_path,
                                                 const std::string& content, FlagRole role,
                                                 DosError* refusal) {
    std::string temp_path = temporary_path(run, flag_path);
    if (!dos_path_fits(temp_path)) return std::nullopt;
    if (dos_stat(temp_path).ok()) (void)remove_stale_temporary(run, temp_path);
    // A lasting refusal is the folder's, not the temporary's: the caller
    // names the folder, which is what the sysop can mend.
    SilentLog quiet;
    DosResult<DosFile> temp = open_shared(quiet, temp_path, OPEN_EXCLUSIVE, run.settings.share_mode);
    if (!temp.ok()) {
        if (refusal != nullptr && dos_lasting_refusal(temp.error())) {
            *refusal = temp.error();
        } else {
            log_message(run.log, LOG_ERROR, "%s %s", dos_error_text(temp.error()), temp_path.c_str());
        }
        return std::nullopt;
    }
    write_flag_text(temp.value(), content, run.settings.task_number != 0, false);
    // Between the create and the lock the temporary is visible unlocked, and
    // a run of the same task number may have taken it for an ended run's and
    // removed it: then the lock is refused or the name is another file's,
    // and this flag is not made (the node counts as busy).
    if (DosError e = dos_lock(temp.value()); e != DosError::none) {
        report_unlocked(run, temp_path, e);
        if (e != DosError::access) (void)dos_delete(temp_path);
        return std::nullopt;
    }
    if (!names_exactly(temp.value(), temp_path)) return std::nullopt;
    if (dos_rename(temp_path, flag_path) != DosError::none) {
        (void)dos_delete(temp_path);
        return std::nullopt;
    }
    place_after_text(temp.value(), role, content);
    return FlagFile(flag_path, std::move(temp.value()));
}

}  // namespace

std::string flag_text_shown(const std::string& content) {
    FlagText text = parse_flag_text(content);
    // This program's text is shown by what follows it (a task flag's Start
    // line), or by its maker.
    const std::string& shown = text.kind != FlagTextKind::own ? content : text.rest;
    if (text.kind == FlagTextKind::own && shown.empty()) {
        // As an older run's task text showed: its two hex digits first.
        char task[4];
        std::snprintf(task, sizeof task, "%02x", static_cast<unsigned>(text.task_number) & 0xffu);
        return std::string(task) + " on " + text.host + ", pid " + std::to_string(text.pid);
    }
    std::string out;
    for (char c : shown) {
        if (c == '\n' || c == '\r') break;
        if (static_cast<unsigned char>(c) >= ' ') out += c;
    }
    return out;
}

FlagFile& FlagFile::operator=(FlagFile&& other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::move(other.path_);
        file_ = std::move(other.file_);
        spares_ = other.spares_;
        spare_path_ = std::move(other.spare_path_);
        other.path_.clear();
        other.spares_ = nullptr;
    }
    return *this;
}

bool FlagFile::keep_as_spare() {
    if (spares_->name_of(spare_path_) != nullptr || !dos_path_fits(spare_path_)) return false;
    spares_->add(spare_path_, path_, std::move(file_));
    return true;
}

void FlagFile::remove() {
    // The name goes while the lock is still held, so no run ever finds this
    // flag unlocked; a mailer may have removed an old flag and made its own
    // under the name meanwhile, which stays.
    if (!path_.empty() && file_.is_open()) {
        const bool named = still_named(file_);
        if (!(named && spares_ != nullptr && keep_as_spare()) && (named || holds_own_text(path_))) {
            (void)dos_delete(path_);
        }
    }
    (void)file_.close();
    path_.clear();
}

void FlagFile::abandon() {
    (void)file_.close();
    path_.clear();
}

std::optional<std::string> busy_flag_path(const std::string& dir, const std::string& file_name) {
    std::string path = dir + file_name.substr(0, file_name.rfind('.')) + BUSY_EXT;
    if (!dos_path_fits(path)) return std::nullopt;
    return path;
}

std::optional<FlagFile> create_flag(RunContext& run, const std::string& flag_path, FlagRole role, DosError* refusal) {
    SpareFlags* spares = role == FlagRole::busy ? run.spare_flags : nullptr;
    // The folder's temporary names its spare; worked out only where a spare
    // may be kept (a pass over busy nodes keeps none).
    std::string spare;
    const std::string* spare_name = nullptr;
    if (spares != nullptr && !spares->empty()) {
        spare = temporary_path(run, flag_path);
        spare_name = spares->name_of(spare);
    }
    // The node that let the spare go, claimed again (another spelling of its
    // file): its flag is still there, and still this run's.
    if (spare_name != nullptr && *spare_name == flag_path) {
        return FlagFile(flag_path, spares->take(spare), spares, spare);
    }
    // Only a regular file is looked into: a named pipe under a flag's name
    // would hang an open for reading.
    if (DosResult<bool> file = dos_is_file(flag_path); file.ok()) {
        // A busy node: the spare's node is let go now, not at the next
        // node's claim.
        if (spare_name != nullptr) spares->park(spare);
        if (!file.value()) return std::nullopt;
        // A busy flag the run's start found held by a living maker is not
        // read again in the first pass: the node is busy, and a later pass
        // judges it anew.
        if (role == FlagRole::busy && held_at_start(run, flag_path)) return std::nullopt;
        return take_over(run, flag_path, role);
    }

    // A busy flag is the spare this run keeps in the folder, renamed from
    // the name it is under (its last node's flag, which goes with it, or
    // the folder's temporary) by a rename that never replaces: a name
    // someone made meanwhile (in any case) is a busy node.
    if (spare_name != nullptr) {
        DosError e = dos_rename(*spare_name, flag_path);
        if (e == DosError::none) return FlagFile(flag_path, spares->take(spare), spares, spare);
        if (e == DosError::exists) {
            spares->park(spare);
            return std::nullopt;
        }
        // Gone or refused: a new flag is made the usual way.
        spares->drop(spare);
    }

    const std::string content = own_flag_text(run.settings.task_number);
    DosResult<DosFile> unnamed = dos_open_unnamed(flag_path);
    if (unnamed.ok()) {
        write_flag_text(unnamed.value(), content, run.settings.task_number != 0, false);
        if (DosError e = dos_lock(unnamed.value()); e != DosError::none) {
            report_unlocked(run, flag_path, e);
            return std::nullopt;
        }
        DosError named = dos_link(unnamed.value(), flag_path);
        if (named == DosError::none) {
            place_after_text(unnamed.value(), role, content);
            // Made where unnamed files are had (a local file system, whose
            // renames never replace): its removal may keep it as a spare.
            if (spares != nullptr) {
                return FlagFile(flag_path, std::move(unnamed.value()), spares, temporary_path(run, flag_path));
            }
            return FlagFile(flag_path, std::move(unnamed.value()));
        }
        if (named == DosError::exists) return std::nullopt;
        // A file system that cannot name an open file: the temporary's way.
    } else if (refusal != nullptr && dos_lasting_refusal(unnamed.error())) {
        *refusal = unnamed.error();
        return std::nullopt;
    }
    return create_through_temporary(run, flag_path, content, role, refusal);
}

void report_refused_folder(RunContext& run, const std::string& folder, DosError refusal) {
    if (run.refusal_reported.insert(folder).second) {
        log_message(run.log, LOG_ERROR, "%s %s", dos_error_text(refusal), folder.c_str());
    }
}

bool remove_stale_temporary(RunContext& run, const std::string& path) {
    std::string temp_path = temporary_path(run, path);
    if (!dos_path_fits(temp_path)) return false;
    if (DosResult<DosStat> st = dos_stat(temp_path); !st.ok() || !st.value().is_regular) return false;
    std::optional<DosFile> held = lock_existing(temp_path);
    if (!held) return false;
    // A temporary holds its flag's text: one of this program's is judged as
    // its flag would be (another machine's is never removed where locks are
    // this kernel's only); an older or empty one by its lock alone.
    if (FlagText text = parse_flag_text(read_start(*held)); text.kind == FlagTextKind::own) {
        FlagFacts facts = facts_of(temp_path, text, false, run.settings.task_number);
        if (!maker_has_ended(facts)) return false;
    }
    if (dos_delete(temp_path) != DosError::none) return false;
    log_message(run.log, LOG_ERROR, "Flag temporary %s of an ended run removed", temp_path.c_str());
    return true;
}

const std::string NO_FOLDER;  // no source flag held

void release_stale_flags(RunContext& run, const CopyEntry& entry) {
    for (const std::string* dir : {&entry.destination, &entry.source}) {
        std::string pattern = *dir + "????????" + BUSY_EXT;
        if (!dos_path_fits(pattern)) continue;
        // With their sizes: a flag whose size no text of ours has is another
        // program's (as take_over tells it), known here without a lookup;
        // one found in more than one spelling is looked up as take_over
        // would.
        DosResult<std::vector<DosFound>> found = dos_search(pattern, DosSearchWith::sizes);
        if (!found.ok()) continue;
        name_index::NameIndex* held_here = nullptr;
        for (const DosFound& f : found.value()) {
            bool living = f.spellings == 1 && !busy_flag_size_may_be_ours(f.size);
            std::optional<FlagFile> flag = living ? std::nullopt : take_over(run, *dir + f.name, FlagRole::busy, &living);
            if (living) {
                if (held_here == nullptr) held_here = &run.flags_held_at_start[*dir];
                held_here->insert(f.name);
            }
            if (!flag) continue;
            if (dir == &entry.destination) {
                std::optional<NodeName> node = NodeName::parse(f.name);
                if (!node) continue;
                // Only the destination's flag is held here: the destination is
                // put back, and a claim in the source stays for the run that
                // holds the source's flag too (a tosser may be writing there).
                // A journal that cannot be put back keeps its flag: the node
                // stays held until the sysop has looked.
                DosError e = journal_recover(run, *dir, f.name, node->address(entry.zone), &NO_FOLDER);
                if (e != DosError::none && e != DosError::access) flag->abandon();
            }
        }
    }
}

FlagInfo inspect_flag(const std::string& path, bool task_flag) {
    FlagInfo info;
    DosResult<DosStat> st = dos_stat(path);
    if (!st.ok()) return info;
    info.modified = st.value().modified;
    DosResult<DosFile> f = st.value().is_regular ? dos_open(path, DOS_O_RDONLY | DOS_O_BINARY, DOS_SHARE_DENYNONE)
                                               : DosResult<DosFile>(DosError::access);
    if (!f.ok()) {
        info.holder = FlagHolder::foreign;
        return info;
    }
    info.content = read_start(f.value());
    info.text = parse_flag_text(info.content);
    const FlagText& text = info.text;
    if (text.kind == FlagTextKind::own || text.kind == FlagTextKind::task_text) info.task_number = text.task_number;
    if (text.kind == FlagTextKind::own) info.other_host = text.host != flag_host_name();
    // Whether the pid it names runs here: asked of this program's flags
    // made on this machine and of a mailer's pid.
    if (text.pid > 0 && (text.kind == FlagTextKind::pid_only || (text.kind == FlagTextKind::own && !info.other_host))) {
        DosResult<bool> running = dos_process_running(text.pid);
        if (running.ok()) info.pid_running = running.value() ? 1 : 0;
    }
    DosResult<bool> locked = dos_lock_held(f.value());
    if (locked.ok() && locked.value()) {
        info.holder = FlagHolder::living;
        return info;
    }
    // An older run's task-number text is judged as a run of its own task
    // would judge it.
    FlagFacts facts = facts_of(path, text, task_flag, text.task_number);
    if (maker_has_ended(facts)) {
        info.holder = FlagHolder::stale;
    } else if (text.kind == FlagTextKind::own) {
        // Another machine's run, or a run here whose pid still lives, on a
        // file system whose locks this kernel alone keeps.
        info.holder = FlagHolder::living;
    } else {
        info.holder = FlagHolder::foreign;
    }
    return info;
}

NodeClaim::~NodeClaim() {
    if (!journal_.node_whole()) keep_flags();
    dest_.remove();
    source_.remove();
}

namespace {


}  // namespace

Claim claim_node(RunContext& run, const CopyEntry& entry, const NodeName& node, const std::string& file_name) {
    Claim claim;
    const std::string flag_name = node.busy_flag_name();
    std::optional<std::string> dest_path = busy_flag_path(entry.destination, flag_name);
    DosError refusal = DosError::none;
    std::optional<FlagFile> dest = dest_path ? create_flag(run, *dest_path, FlagRole::busy, &refusal) : std::nullopt;
    if (!dest) {
        if (refusal != DosError::none) {
            report_refused_folder(run, entry.destination, refusal);
            claim.refused = Outcome::failed;
            return claim;
        }
        note_busy(run, entry, node, file_name);
        return claim;
    }

    const std::string address = node.address(entry.zone);
    std::optional<std::string> source_path = busy_flag_path(entry.source, flag_name);
    std::optional<FlagFile> source =
        source_path ? create_flag(run, *source_path, FlagRole::busy, &refusal) : std::nullopt;
    if (!source) {
        // The destination flag alone keeps every writer of the destination
        // away, so a journal found now is a killed run's: roll it back before
        // letting go, or the mailer sends what that run half wrote for as
        // long as its source flag stays.
        (void)journal_recover(run, entry.destination, file_name, address, &NO_FOLDER);
        dest->remove();
        if (refusal != DosError::none) {
            report_refused_folder(run, entry.source, refusal);
            claim.refused = Outcome::failed;
            return claim;
        }
        note_busy(run, entry, node, file_name);
        return claim;
    }

    // What a tosser wrote before it let the node go is taken in now.
    dos_refresh_names();
    NodeClaim held(std::move(*dest), std::move(*source));
    // A run stopped half-way through this node left its journal: put the
    // destination back before anything else touches it.
    if (DosError e = journal_recover(run, entry.destination, file_name, address, &entry.source);
        e != DosError::none) {
        // Unless the journal was only held by another program, the
        // destination may not be whole: its flags are never released over it.
        if (e != DosError::access) held.keep_flags();
        claim.refused = failure_of(e);
        return claim;
    }
    claim.held.emplace(std::move(held));
    return claim;
}

void note_busy(RunContext& run, const CopyEntry& entry, const NodeName& node, const std::string& file_name) {
    if (!run.busy_reported.insert(file_name)) return;
    // "Busy %-12s -> %-12s     %s", put together without a formatted print:
    // a pass over an outbound of busy nodes says it once a node.
    std::string text;
    text.reserve(64);
    auto padded = [&text](const std::string& part) {
        text += part;
        if (part.size() < 12) text.append(12 - part.size(), ' ');
    };
    text += "Busy ";
    padded(file_name);
    text += " -> ";
    padded(entry.destination_label());
    text += "     ";
    text += node.address(entry.zone);
    run.log.write(LOG_BUSY, text);
}
