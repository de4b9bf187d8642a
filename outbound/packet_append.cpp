// Packet append: the source's messages behind the destination packet's, over
// its end marker, or the whole source into a destination without messages.
#include "outbound/packet_append.h"

#include <algorithm>
#include <string>
#include <vector>

#include "outbound/flavour.h"
#include "outbound/merge_text.h"
#include "outbound/packet_check.h"
#include "store/log.h"

namespace {

// The line of a packet that fails the packet test: it is not joined to
// anything and stays where it is.
const char BAD_PACKET[] = "Bad packet %s: not a type-2 packet, left alone";

}  // namespace

Outcome append_packet(FileJob& job) {
    Log& log = job.run.log;
    // A damaged source would spread into mail that was fine: it is tested
    // before the destination is touched.
    DosResult<int32_t> source_length = dos_length(job.source);
    // A source that fits in one block (most do) is read once, here: tested
    // and later copied from memory. A larger one, or one that grew since its
    // length was read, is tested by its frame and copied block by block.
    std::vector<char> block;
    int32_t ahead = -1;  // bytes of the source read into block from its start; -1: none
    PacketCheck source_check = PacketCheck::unreadable;
    if (source_length.ok() && source_length.value() < COPY_BLOCK) {
        int32_t want = source_length.value() + 1;
        block.resize(static_cast<std::size_t>(want));
        DosResult<int32_t> got = dos_read_at(job.source, 0, block.data(), want);
        if (got.ok() && got.value() < want) {
            ahead = got.value();
            source_length = ahead;
            const auto* bytes = reinterpret_cast<const unsigned char*>(block.data());
            source_check = packet_frame_ok(ahead, bytes, bytes + (ahead >= PACKET_END ? ahead - PACKET_END : 0))
                               ? PacketCheck::ok
                               : PacketCheck::bad;
        } else if (got.ok()) {
            source_length = dos_length(job.source);
        } else {
            source_length = got.error();
        }
    }
    if (ahead < 0 && source_length.ok()) source_check = check_packet(job.source, source_length.value());
    if (source_check == PacketCheck::unreadable) {
        log_message(log, LOG_ERROR, "Unable to read input file %s", job.source_path.c_str());
        return Outcome::failed;
    }
    if (source_check == PacketCheck::bad) {
        log_message(log, LOG_ERROR, BAD_PACKET, job.source_path.c_str());
        return Outcome::failed;
    }
    if (DosError e = open_destination(job); e != DosError::none) {
        (void)job.journal.undo(0);
        return failure_of(e);
    }
    // A packet this merge has just made is empty: nothing to read of it, and
    // nothing to keep (undoing its creation removes it).
    DosResult<int32_t> length = job.dest_created ? DosResult<int32_t>(0) : dos_length(job.dest);
    PacketCheck dest_check = length.ok() ? check_packet(job.dest, length.value()) : PacketCheck::unreadable;
    if (dest_check == PacketCheck::unreadable) {
        // Without its length a packet would be written over from its start.
        log_message(log, LOG_ERROR, "Unable to read output file %s", job.dest_path.c_str());
        return fail_destination(job, length.ok() ? DosError::unknown : length.error());
    }
    if (length.value() > PACKET_HEADER && dest_check == PacketCheck::bad) {
        // Messages behind a damaged packet would be lost with it.
        log_message(log, LOG_ERROR, BAD_PACKET, job.dest_path.c_str());
        return fail_destination(job, DosError::unknown);
    }
    int32_t from = 0;
    int32_t source_from = 0;
    log_copy(job, length.value() > PACKET_HEADER);
    if (length.value() > PACKET_HEADER) {
        from = length.value() - PACKET_END;
        source_from = PACKET_HEADER;
    }
    if (!job.dest_created || length.value() != 0) {
        if (DosError e = job.journal.keep(job.dest_path, job.dest, from); e != DosError::none) {
            return fail_destination(job, e);
        }
    }
    // The first bytes go over the old end marker, and go last: until then the
    // packet is the old one with bytes behind its end that no reader reaches,
    // and undoing the append is a cut, which needs no free space.
    int32_t held_len = from > 0 ? length.value() - from : 0;
    std::string held;
    int32_t out = from + held_len;
    // Writes the next of the source's bytes to be joined, the first held_len
    // of them kept back in held.
    auto put_bytes = [&](const char* bytes, int32_t n) {
        int32_t skip = std::min(n, held_len - static_cast<int32_t>(held.size()));
        held.append(bytes, static_cast<std::size_t>(skip));
        if (skip == n) return DosError::none;
        DosResult<int32_t> put = dos_write_at(job.dest, out, bytes + skip, n - skip);
        if (!put.ok() || put.value() != n - skip) {
            log_message(log, LOG_ERROR, "Unable to write output file %s", job.dest_path.c_str());
            return put.ok() ? DosError::unknown : put.error();
        }
        out += n - skip;
        return DosError::none;
    };
    if (ahead >= 0) {
        // Read whole above, up to its end.
        if (ahead > source_from) {
            if (DosError e = put_bytes(block.data() + source_from, ahead - source_from); e != DosError::none) {
                return fail_destination(job, e);
            }
        }
    } else {
        // A large source is copied in the kernel, at the pace of the disk;
        // its first held_len bytes are read first, to go last.
        int32_t in = source_from;
        if (held_len > 0) {
            char first[PACKET_END];
            DosResult<int32_t> got = dos_read_at(job.source, in, first, held_len);
            if (!got.ok() || got.value() != held_len) {
                log_message(log, LOG_ERROR, "Unable to read input file %s", job.source_path.c_str());
                return fail_destination(job, got.ok() ? DosError::unknown : got.error());
            }
            held.assign(first, static_cast<std::size_t>(held_len));
            in += held_len;
        }
        // Asked for one byte more than the source holds: a copy that comes
        // back short has met its end (one still growing is copied on);
        // short of the length, the disk is full.
        for (;;) {
            int32_t left = source_length.value() - in;
            int32_t want = left >= 0 && left < INT32_MAX ? left + 1 : COPY_BLOCK;
            DosResult<int32_t> got = dos_copy_range(job.source, in, job.dest, out, want);
            if (!got.ok() || (got.value() < want && in + got.value() < source_length.value())) {
                // Which side failed: the source is read once more to tell.
                char probe;
                bool readable = got.ok() || dos_read_at(job.source, in, &probe, 1).ok();
                log_message(log, LOG_ERROR, readable ? "Unable to write output file %s" : "Unable to read input file %s",
                            readable ? job.dest_path.c_str() : job.source_path.c_str());
                return fail_destination(job, got.ok() ? DosError::unknown : got.error());
            }
            in += got.value();
            out += got.value();
            if (got.value() < want) break;
        }
    }
    if (!held.empty()) {
        DosResult<int32_t> put = dos_write_at(job.dest, from, held.data(), static_cast<int32_t>(held.size()));
        DosError e = !put.ok() ? put.error() : put.value() != static_cast<int32_t>(held.size()) ? DosError::unknown
                                                                                          : DosError::none;
        if (e != DosError::none) {
            log_message(log, LOG_ERROR, "Unable to write output file %s", job.dest_path.c_str());
            return fail_destination(job, e);
        }
    }
    if (DosError e = commit_destination(job); e != DosError::none) return failure_of(e);
    return Outcome::moved;
}
