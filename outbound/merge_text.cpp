// Whole-file reads, line splitting, the journalled tail write, the "Copy"
// line and the endings of the flow-file and request-file merges and the
// packet append.
#include "outbound/merge_text.h"

#include <algorithm>
#include <functional>

#include "platform/dos_path.h"
#include "store/log.h"

DosError read_whole(const DosFile& file, std::string& out) {
    out.clear();
    DosResult<int32_t> length = dos_length(file);
    // Room for the whole file and the block that finds its end: a read
    // past the room would move the text into twice its size.
    if (length.ok() && length.value() > 0) {
        out.reserve(static_cast<std::size_t>(length.value()) + static_cast<std::size_t>(BLOCK_SIZE));
    }
    for (;;) {
        std::size_t at = out.size();
        out.resize(at + static_cast<std::size_t>(BLOCK_SIZE));
        DosResult<int32_t> n = dos_read(file, out.data() + at, BLOCK_SIZE);
        if (!n.ok()) {
            out.clear();
            return n.error();
        }
        out.resize(at + static_cast<std::size_t>(n.value()));
        if (n.value() == 0) return DosError::none;
    }
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t end = text.find_first_of("\r\n", i);
        if (end == std::string_view::npos) end = text.size();
        if (end > i) lines.push_back(text.substr(i, end - i));
        i = text.find_first_not_of("\r\n", end);
        if (i == std::string_view::npos) break;
    }
    return lines;
}

std::size_t count_lines(std::string_view text) {
    auto line_end = [](char c) { return c == '\n' || c == '\r'; };
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), line_end)) + 1;
}

namespace {

// Lines hash with the library's string hash; the table keeps 32 bits of it,
// enough to pass over nearly every unequal line without reading its bytes.
uint32_t line_hash(std::string_view line) {
    std::size_t h = std::hash<std::string_view>{}(line);
    return static_cast<uint32_t>(h ^ (h >> 32));
}

// A member's place: any byte address will do for an empty line, but not
// nullptr, which marks a free slot.
const char* place_of(std::string_view line) {
    static const char empty = '\0';
    return line.data() != nullptr ? line.data() : &empty;
}

// Slots for n members at most three quarters full: a power of two.
std::size_t slots_for(std::size_t n) {
    std::size_t slots = 16;
    while (slots * 3 < n * 4) slots *= 2;
    return slots;
}

}  // namespace

LineSet::LineSet(std::size_t expected) : slots_(slots_for(expected)) {}

std::size_t LineSet::find_slot(std::string_view line, uint32_t hash) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        const Slot& s = slots_[i];
        if (s.at == nullptr) return i;
        if (s.hash == hash && s.size == line.size() && std::string_view(s.at, s.size) == line) return i;
    }
}

bool LineSet::insert(std::string_view line) {
    if ((used_ + 1) * 4 > slots_.size() * 3) grow();
    const uint32_t hash = line_hash(line);
    Slot& s = slots_[find_slot(line, hash)];
    if (s.at != nullptr) return false;
    s = Slot{place_of(line), static_cast<uint32_t>(line.size()), hash};
    ++used_;
    return true;
}

bool LineSet::contains(std::string_view line) const {
    return slots_[find_slot(line, line_hash(line))].at != nullptr;
}

void LineSet::grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& s : old) {
        if (s.at == nullptr) continue;
        std::size_t i = s.hash & mask;
        while (slots_[i].at != nullptr) i = (i + 1) & mask;
        slots_[i] = s;
    }
}

bool ends_open(std::string_view text) {
    return !text.empty() && text.back() != '\n' && text.back() != '\r';
}

DosError write_at(FileJob& job, int32_t at, const std::string& bytes) {
    if (DosError e = job.journal.keep(job.dest_path, job.dest, at); e != DosError::none) return e;
    int32_t size = static_cast<int32_t>(bytes.size());
    DosResult<int32_t> pos = dos_seek(job.dest, at, DOS_SEEK_SET);
    DosError e = !pos.ok() ? pos.error() : pos.value() != at ? DosError::unknown : DosError::none;
    if (e == DosError::none) {
        DosResult<int32_t> put = dos_write(job.dest, bytes.data(), size);
        e = !put.ok() ? put.error() : put.value() != size ? DosError::disk_full : DosError::none;
    }
    if (e != DosError::none) log_message(job.run.log, LOG_ERROR, "Unable to write output file %s", job.dest_path.c_str());
    return e;
}

void log_copy(FileJob& job, bool adding) {
    log_message(job.run.log, LOG_COPY, "Copy %-12s -> %-12s %3s %s", std::string(name_part(job.dest_path)).c_str(),
                job.dest_label.c_str(), adding ? "Add" : "", job.node_address.c_str());
}

DosError read_texts(FileJob& job, std::string& dest_text, std::string& source_text) {
    if (DosError e = read_whole(job.dest, dest_text); e != DosError::none) {
        // Writing over a text that was not read would cost its lines.
        log_message(job.run.log, LOG_ERROR, "Unable to read output file %s", job.dest_path.c_str());
        return e;
    }
    log_copy(job, !dest_text.empty());
    if (DosError e = read_whole(job.source, source_text); e != DosError::none) {
        log_message(job.run.log, LOG_ERROR, "Unable to read input file %s", job.source_path.c_str());
        return e;
    }
    job.source_length = static_cast<int32_t>(source_text.size());
    return DosError::none;
}

bool stranger_under_claim(FileJob& job, const char* what) {
    if (job.read_path.empty() || job.read_path == job.source_path) return false;
    // Only as far as the file's length as the server has it: past it, a
    // network file system may read a length its cache kept as zeros.
    DosResult<int32_t> length = dos_length(job.source);
    if (!length.ok()) return false;  // for the merge's own read to say
    std::vector<char> block(static_cast<std::size_t>(BLOCK_SIZE));
    bool text = true;
    for (int32_t at = 0; text && at < length.value();) {
        DosResult<int32_t> n = dos_read_at(job.source, at, block.data(), std::min(BLOCK_SIZE, length.value() - at));
        // Unreadable here, it is for the merge's own read to say so.
        if (!n.ok() || n.value() == 0) break;
        for (int32_t i = 0; i < n.value() && text; ++i) {
            const unsigned char c = static_cast<unsigned char>(block[static_cast<std::size_t>(i)]);
            text = c >= 0x20 || c == '\t' || c == '\r' || c == '\n' || c == 0x1A;
        }
        at += n.value();
    }
    if (text) return false;
    if (job.run.refusal_reported.insert(job.read_path).second) {
        log_message(job.run.log, LOG_ERROR, "Bad %s %s: not a text file, left alone", what, job.read_path.c_str());
    }
    leave_stranger(job);
    return true;
}

void leave_stranger(FileJob& job) {
    DosResult<std::string> host = dos_host_path(job.read_path);
    if (host.ok()) job.run.strangers.insert(host.value());
    job.journal.leave_last_claim();
}

DosError commit_destination(FileJob& job) {
    // Read whole by now. The commit deletes its claim, and a file deleted
    // while open stays on a FUSE mount as ".fuse_hidden..." until the handle
    // goes (after the run's end, for a moment, as the kernel lets it go).
    (void)job.source.close();
    if (DosError e = job.journal.commit(&job.dest, job.dest_path); e != DosError::none) {
        (void)fail_destination(job, e);
        return e;
    }
    (void)job.dest.close();
    return DosError::none;
}

Outcome fail_destination(FileJob& job, DosError err) {
    (void)job.journal.undo(0);
    (void)job.dest.close();
    return failure_of(err);
}
