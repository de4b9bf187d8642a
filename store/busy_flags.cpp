// Busy flags: a flag made as a locked unnamed file given its name (or a
// locked temporary renamed onto it), the take-over of flags that ended runs
// left, the two flags of a node, and the once-per-run report of a busy node.
#include "store/busy_flags.h"

#include <cstdio>

#include "platform/dos_path.h"
#include "store/journal.h"
#include "store/shared_open.h"

namespace {

constexpr int32_t TASK_TEXT_SIZE = 4;
constexpr int32_t FLAG_READ_MAX = 128;

// The content of a flag this run makes: the task-number text, "%02x\n" with
// its terminating zero, or nothing without a task number.
std::string flag_text(const Settings& settings) {
    if (settings.task_number == 0) return std::string();
    char text[TASK_TEXT_SIZE];
    std::snprintf(text, sizeof text, "%02x\n", static_cast<unsigned>(settings.task_number) & 0xffu);
    return std::string(text, TASK_TEXT_SIZE);
}

// The task number of a task-number text; -1 for any other content.
int task_of_text(const std::string& content) {
    if (content.size() != TASK_TEXT_SIZE || content[2] != '\n' || content[3] != '\0') return -1;
    int n = 0;
    for (int i = 0; i < 2; ++i) {
        char c = content[static_cast<std::size_t>(i)];
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (d < 0) return -1;
        n = n * 16 + d;
    }
    return n == 0 ? -1 : n;
}

// The first bytes of an open file, from its start.
std::string read_start(const DosFile& file) {
    std::string bytes(static_cast<std::size_t>(FLAG_READ_MAX), '\0');
    if (!dos_seek(file, 0, DOS_SEEK_SET).ok()) return std::string();
    DosResult<int32_t> got = dos_read(file, bytes.data(), FLAG_READ_MAX);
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

// Writes a new flag's content and forces it to the disk before the flag
// gets its name: a flag that survives a power cut holds its text. The
// write's result is not looked at (a flag's existence is what counts).
void write_flag_text(const DosFile& file, const std::string& content) {
    if (content.empty()) return;
    (void)dos_write(file, content.data(), static_cast<int32_t>(content.size()));
    (void)dos_sync(file);
    (void)dos_seek(file, 0, DOS_SEEK_SET);
}

// Takes over the existing flag at path when a run that has ended left it.
std::optional<FlagFile> take_over(RunContext& run, const std::string& path, FlagRole role) {
    if (role == FlagRole::busy) {
        // Only this run's own task-number text is looked at further: a flag
        // with anything else is another program's and is never opened for
        // writing, nor locked.
        const std::string own = flag_text(run.settings);
        if (own.empty()) return std::nullopt;
        {
            DosResult<DosFile> peek = dos_open(path, DOS_O_RDONLY | DOS_O_BINARY, DOS_SHARE_DENYNONE);
            if (!peek.ok() || read_start(peek.value()) != own) return std::nullopt;
        }
        std::optional<DosFile> held = lock_existing(path);
        if (!held || read_start(*held) != own) return std::nullopt;
        (void)dos_seek(*held, 0, DOS_SEEK_SET);
        log_message(run.log, LOG_ERROR, "Busy flag %s of an ended run taken over", path.c_str());
        return FlagFile(path, std::move(*held));
    }
    std::optional<DosFile> held = lock_existing(path);
    if (!held) return std::nullopt;
    std::string before = read_start(*held);
    // The new owner writes its own text from the first byte.
    if (dos_truncate(*held, 0) != DosError::none || !dos_seek(*held, 0, DOS_SEEK_SET).ok()) return std::nullopt;
    log_message(run.log, LOG_ERROR, "Task flag %s of an ended run taken over: %s", path.c_str(),
                flag_text_shown(before).c_str());
    return FlagFile(path, std::move(*held));
}

// A flag that cannot be locked would pass for an ended run's: it is not made.
void report_unlocked(RunContext& run, const std::string& path, DosError e) {
    if (e != DosError::access) log_message(run.log, LOG_ERROR, "Unable to lock %s", path.c_str());
}

// The way without unnamed files: a temporary made exclusively, filled and
// locked, checked to be still ours, and renamed onto the flag's name.
std::optional<FlagFile> create_through_temporary(RunContext& run, const std::string& flag_path,
                                                 const std::string& content, DosError* refusal) {
    std::string temp_path = std::string(folder_part(flag_path)) + "TARNWICK" + run.settings.task_ext();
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
    write_flag_text(temp.value(), content);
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
    return FlagFile(flag_path, std::move(temp.value()));
}

}  // namespace

std::string flag_text_shown(const std::string& content) {
    std::string out;
    for (char c : content) {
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
        other.path_.clear();
    }
    return *this;
}

void FlagFile::remove() {
    // The name goes while the lock is still held, so no run ever finds this
    // flag unlocked; a mailer may have removed an old flag and made its own
    // under the name meanwhile, which stays.
    if (!path_.empty() && file_.is_open() && still_named(file_)) (void)dos_delete(path_);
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
    // Only a regular file is looked into: a named pipe under a flag's name
    // would hang an open for reading.
    if (DosResult<bool> file = dos_is_file(flag_path); file.ok()) {
        return file.value() ? take_over(run, flag_path, role) : std::nullopt;
    }

    const std::string content = flag_text(run.settings);
    DosResult<DosFile> unnamed = dos_open_unnamed(flag_path);
    if (unnamed.ok()) {
        write_flag_text(unnamed.value(), content);
        if (DosError e = dos_lock(unnamed.value()); e != DosError::none) {
            report_unlocked(run, flag_path, e);
            return std::nullopt;
        }
        DosError named = dos_link(unnamed.value(), flag_path);
        if (named == DosError::none) return FlagFile(flag_path, std::move(unnamed.value()));
        if (named == DosError::exists) return std::nullopt;
        // A file system that cannot name an open file: the temporary's way.
    } else if (refusal != nullptr && dos_lasting_refusal(unnamed.error())) {
        *refusal = unnamed.error();
        return std::nullopt;
    }
    return create_through_temporary(run, flag_path, content, refusal);
}

void report_refused_folder(RunContext& run, const std::string& folder, DosError refusal) {
    if (run.refusal_reported.insert(folder).second) {
        log_message(run.log, LOG_ERROR, "%s %s", dos_error_text(refusal), folder.c_str());
    }
}

bool remove_stale_temporary(RunContext& run, const std::string& path) {
    std::string temp_path = std::string(folder_part(path)) + "TARNWICK" + run.settings.task_ext();
    if (!dos_path_fits(temp_path)) return false;
    if (DosResult<DosStat> st = dos_stat(temp_path); !st.ok() || !st.value().is_regular) return false;
    std::optional<DosFile> held = lock_existing(temp_path);
    if (!held) return false;
    if (dos_delete(temp_path) != DosError::none) return false;
    log_message(run.log, LOG_ERROR, "Flag temporary %s of an ended run removed", temp_path.c_str());
    return true;
}

void release_stale_flags(RunContext& run, const CopyEntry& entry) {
    if (run.settings.task_number == 0) return;
    for (const std::string* dir : {&entry.destination, &entry.source}) {
        std::string pattern = *dir + "????????" + BUSY_EXT;
        if (!dos_path_fits(pattern)) continue;
        DosResult<std::vector<DosFound>> found = dos_search(pattern, DosSearchWith::names_only);
        if (!found.ok()) continue;
        for (const DosFound& f : found.value()) {
            std::optional<FlagFile> flag = take_over(run, *dir + f.name, FlagRole::busy);
            if (!flag) continue;
            if (dir == &entry.destination) {
                std::optional<NodeName> node = NodeName::parse(f.name);
                if (!node) continue;
                // A journal that cannot be put back keeps its flag: the node
                // stays held until the sysop has looked.
                if (journal_recover(run, *dir, f.name, node->address(entry.zone)) != DosError::none) flag->abandon();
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
    int task = task_of_text(info.content);
    if (task > 0) info.task_number = task;
    DosResult<bool> locked = dos_lock_held(f.value());
    if (locked.ok() && locked.value()) {
        info.holder = FlagHolder::living;
    } else if (task_flag || task > 0) {
        info.holder = FlagHolder::stale;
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

const std::string NO_FOLDER;  // no source flag held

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
    if (run.busy_reported.contains(file_name)) return;
    run.busy_reported.insert(file_name);
    log_message(run.log, LOG_BUSY, "Busy %-12s -> %-12s     %s", file_name.c_str(), entry.destination_label().c_str(),
                node.address(entry.zone).c_str());
}
