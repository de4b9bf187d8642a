// Packet append: the source's messages behind the destination packet's, over
// its end marker, or the whole source into a destination without messages.
#include "outbound/packet_append.h"

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "outbound/flavour.h"
#include "outbound/merge_text.h"
#include "outbound/packet_check.h"
#include "store/log.h"

namespace {

// The line of a packet that fails the packet test: it is not joined to
// anything and stays where it is.
const char BAD_PACKET[] = "Bad packet %s: not a type-2 packet, left alone";

// The bytes read ahead: room left unfilled until the read fills it (a
// destination's read ahead is 64 KiB, most of which a small packet never
// reaches), cut to what the read brought.
class ReadAhead {
public:
    // Room for n bytes, what it held before not kept.
    char* room(std::size_t n) {
        if (n > capacity_) {
            bytes_.reset(new char[n]);
            capacity_ = n;
        }
        size_ = n;
        return bytes_.get();
    }
    void cut(std::size_t n) { size_ = std::min(size_, n); }
    const char* data() const { return bytes_.get(); }
    std::size_t size() const { return size_; }

private:
    std::unique_ptr<char[]> bytes_;
    std::size_t capacity_ = 0;
    std::size_t size_ = 0;
};

// A packet as the append found it. One that fits in one block (most do) is
// read once, here: tested, and later copied from memory (a source) or kept
// in the journal from memory (a destination). A larger one, or one that grew
// during the read, is tested by its frame and copied block by block.
struct SourcePacket {
    ReadAhead block;
    int32_t ahead = -1;  // bytes of the file read into block from its start; -1: none
    int32_t length = 0;
    PacketCheck check = PacketCheck::unreadable;
    DosError error = DosError::unknown;  // why the file is unreadable, when a call said
};

// Tests the frame of the want bytes read ahead into p's block, when they are
// the whole file (the read came back short of want); false when the file
// holds more.
bool take_whole(SourcePacket& p, DosResult<int32_t> got, int32_t want) {
    if (!got.ok() || got.value() >= want) return false;
    p.ahead = got.value();
    p.length = p.ahead;
    p.block.cut(static_cast<std::size_t>(p.ahead));
    const auto* bytes = reinterpret_cast<const unsigned char*>(p.block.data());
    bool ok = packet_frame_ok(p.ahead, bytes, bytes + (p.ahead >= PACKET_END ? p.ahead - PACKET_END : 0));
    p.check = ok ? PacketCheck::ok : PacketCheck::bad;
    return true;
}

// A file not read whole: tested by its frame at the length asked now.
SourcePacket by_frame(const DosFile& file, DosResult<int32_t> length) {
    SourcePacket p;
    if (!length.ok()) {
        p.error = length.error();
        return p;
    }
    p.length = length.value();
    p.check = check_packet(file, p.length);
    return p;
}

// The source: its length first, then a small one read with one byte more,
// so that a read that comes back short has met the end.
SourcePacket read_source(const DosFile& source) {
    SourcePacket p;
    DosResult<int32_t> length = dos_length(source);
    if (length.ok() && length.value() < COPY_BLOCK) {
        int32_t want = length.value() + 1;
        char* room = p.block.room(static_cast<std::size_t>(want));
        DosResult<int32_t> got = dos_read_at(source, 0, room, want);
        if (take_whole(p, got, want)) return p;
        length = got.ok() ? dos_length(source) : DosResult<int32_t>(got.error());
    }
    return by_frame(source, length);
}

// The most of a destination packet read ahead whole, its length unasked: a
// packet of a node's mail waiting for a call mostly fits; a larger one is
// tested by its frame.
constexpr int32_t READ_AHEAD = 4 * BLOCK_SIZE;

SourcePacket read_destination(const DosFile& dest) {
    SourcePacket p;
    char* room = p.block.room(static_cast<std::size_t>(READ_AHEAD));
    DosResult<int32_t> got = dos_read_at(dest, 0, room, READ_AHEAD);
    if (take_whole(p, got, READ_AHEAD)) return p;
    return by_frame(dest, got.ok() ? dos_length(dest) : DosResult<int32_t>(got.error()));
}

// The writing of the source's bytes behind the destination's messages. The
// first bytes go over the old end marker, and go last: until then the packet
// is the old one with bytes behind its end that no reader reaches, and
// undoing the append is a cut, which needs no free space.
struct Append {
    FileJob& job;
    int32_t from;      // where the source's messages go: over the old end marker
    int32_t held_len;  // how many of the first bytes are held back
    int32_t out;       // where the next write goes
    std::string held;

    Append(FileJob& j, int32_t at, int32_t held_bytes) : job(j), from(at), held_len(held_bytes), out(at + held_bytes) {}

    DosError unable_to_write(DosError e) {
        log_message(job.run.log, LOG_ERROR, "Unable to write output file %s", job.dest_path.c_str());
        return e;
    }

    // Writes the next n of the source's bytes, the first held_len of them
    // kept back in held.
    DosError put(const char* bytes, int32_t n) {
        int32_t skip = std::min(n, held_len - static_cast<int32_t>(held.size()));
        held.append(bytes, static_cast<std::size_t>(skip));
        if (skip == n) return DosError::none;
        DosResult<int32_t> wrote = dos_write_at(job.dest, out, bytes + skip, n - skip);
        if (!wrote.ok()) return unable_to_write(wrote.error());
        if (wrote.value() != n - skip) return unable_to_write(DosError::disk_full);
        out += n - skip;
        return DosError::none;
    }

    // Copies the source from in to its end in the kernel, at the pace of
    // the disk; its first held_len bytes are read first, to go last.
    DosError copy(int32_t in, int32_t length) {
        if (held_len > 0) {
            char first[PACKET_END];
            DosResult<int32_t> got = dos_read_at(job.source, in, first, held_len);
            if (!got.ok() || got.value() != held_len) {
                log_message(job.run.log, LOG_ERROR, "Unable to read input file %s", job.source_path.c_str());
                return got.ok() ? DosError::unknown : got.error();
            }
            held.assign(first, static_cast<std::size_t>(held_len));
            in += held_len;
        }
        // Asked for one byte more than the source holds: a copy that comes
        // back short has met its end (one still growing is copied on);
        // short of the length, the disk is full.
        for (;;) {
            int32_t left = length - in;
            int32_t want = left >= 0 && left < INT32_MAX ? left + 1 : COPY_BLOCK;
            DosResult<int32_t> got = dos_copy_range(job.source, in, job.dest, out, want);
            if (got.ok() && (got.value() >= want || in + got.value() >= length)) {
                in += got.value();
                out += got.value();
                if (got.value() < want) return DosError::none;
                continue;
            }
            // Which side failed: the source is read once more to tell.
            char probe;
            if (!got.ok() && !dos_read_at(job.source, in, &probe, 1).ok()) {
                log_message(job.run.log, LOG_ERROR, "Unable to read input file %s", job.source_path.c_str());
                return got.error();
            }
            return unable_to_write(got.ok() ? DosError::disk_full : got.error());
        }
    }

    // The held bytes over the old end marker: the append's last write.
    DosError finish() {
        if (held.empty()) return DosError::none;
        DosResult<int32_t> wrote = dos_write_at(job.dest, from, held.data(), static_cast<int32_t>(held.size()));
        if (!wrote.ok()) return unable_to_write(wrote.error());
        if (wrote.value() != static_cast<int32_t>(held.size())) return unable_to_write(DosError::disk_full);
        return DosError::none;
    }
};

}  // namespace

Outcome append_packet(FileJob& job) {
    Log& log = job.run.log;
    // A damaged source would spread into mail that was fine: it is tested
    // before the destination is touched.
    SourcePacket source = read_source(job.source);
    if (source.check != PacketCheck::unreadable) job.source_length = source.length;
    // The file read: the source, or the claim an earlier run left of it
    // (or a stranger's file under that name, which stays where it is and
    // keeps no other mail of the node back).
    const std::string& read = job.read_path.empty() ? job.source_path : job.read_path;
    if (source.check == PacketCheck::unreadable) {
        log_message(log, LOG_ERROR, "Unable to read input file %s", read.c_str());
        return Outcome::failed;
    }
    if (source.check == PacketCheck::bad) {
        // Said once a run: every pass meets it again.
        if (job.run.refusal_reported.insert(read).second) log_message(log, LOG_ERROR, BAD_PACKET, read.c_str());
        // A stranger under the claim name: the node's packet is claimed
        // under another.
        if (read != job.source_path) leave_stranger(job);
        return Outcome::failed;
    }
    if (DosError e = open_destination(job); e != DosError::none) {
        (void)job.journal.undo(0);
        return failure_of(e);
    }
    // A packet this merge has just made is empty: nothing to read of it, and
    // nothing to keep (undoing its creation removes it).
    SourcePacket dest;
    if (job.dest_created) {
        dest.ahead = 0;
        dest.check = PacketCheck::bad;
    } else {
        dest = read_destination(job.dest);
    }
    if (dest.check == PacketCheck::unreadable) {
        // Without its length a packet would be written over from its start.
        log_message(log, LOG_ERROR, "Unable to read output file %s", job.dest_path.c_str());
        return fail_destination(job, dest.error);
    }
    DosResult<int32_t> length(dest.length);
    PacketCheck dest_check = dest.check;
    bool adding = length.value() > PACKET_HEADER;
    if (adding && dest_check == PacketCheck::bad) {
        // Messages behind a damaged packet would be lost with it.
        log_message(log, LOG_ERROR, BAD_PACKET, job.dest_path.c_str());
        return fail_destination(job, DosError::unknown);
    }
    log_copy(job, adding);
    int32_t from = adding ? length.value() - PACKET_END : 0;
    int32_t source_from = adding ? PACKET_HEADER : 0;
    if (!job.dest_created || length.value() != 0) {
        // The bytes kept are in memory when the packet was read whole.
        std::string_view tail;
        if (dest.ahead >= 0) {
            tail = std::string_view(dest.block.data() + from, static_cast<std::size_t>(dest.ahead - from));
        }
        if (DosError e = job.journal.keep(job.dest_path, job.dest, from, dest.ahead >= 0 ? dest.length : -1, tail);
            e != DosError::none) {
            return fail_destination(job, e);
        }
    }
    Append append(job, from, from > 0 ? length.value() - from : 0);
    DosError e = DosError::none;
    if (source.ahead >= 0) {
        // Read whole above, up to its end.
        if (source.ahead > source_from) e = append.put(source.block.data() + source_from, source.ahead - source_from);
    } else {
        e = append.copy(source_from, source.length);
    }
    if (e == DosError::none) e = append.finish();
    if (e != DosError::none) return fail_destination(job, e);
    if (DosError c = commit_destination(job); c != DosError::none) return failure_of(c);
    return Outcome::moved;
}
