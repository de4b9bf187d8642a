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

// The error of a seek that must land at pos.
DosError seek_to(const DosFile& file, int32_t pos) {
    DosResult<int32_t> at = dos_seek(file, pos, DOS_SEEK_SET);
    if (!at.ok()) return at.error;
    return at.value == pos ? DosError::none : DosError::unknown;
}

}  // namespace

Outcome append_packet(FileJob& job) {
    Log& log = job.run.log;
    // A damaged source would spread into mail that was fine: it is tested
    // before the destination is touched.
    DosResult<int32_t> source_length = dos_length(job.source);
    PacketCheck source_check =
        source_length.ok() ? check_packet(job.source, source_length.value) : PacketCheck::unreadable;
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
    DosResult<int32_t> length = dos_length(job.dest);
    PacketCheck dest_check = length.ok() ? check_packet(job.dest, length.value) : PacketCheck::unreadable;
    if (dest_check == PacketCheck::unreadable) {
        // Without its length a packet would be written over from its start.
        log_message(log, LOG_ERROR, "Unable to read output file %s", job.dest_path.c_str());
        return fail_destination(job, length.ok() ? DosError::unknown : length.error);
    }
    if (length.value > PACKET_HEADER && dest_check == PacketCheck::bad) {
        // Messages behind a damaged packet would be lost with it.
        log_message(log, LOG_ERROR, BAD_PACKET, job.dest_path.c_str());
        return fail_destination(job, DosError::unknown);
    }
    int32_t from = 0;
    int32_t source_from = 0;
    log_copy(job, length.value > PACKET_HEADER);
    if (length.value > PACKET_HEADER) {
        from = length.value - PACKET_END;
        source_from = PACKET_HEADER;
    }
    if (DosError e = job.journal.keep(job.dest_path, job.dest, from); e != DosError::none) {
        return fail_destination(job, e);
    }
    // The first bytes go over the old end marker, and go last: until then the
    // packet is the old one with bytes behind its end that no reader reaches,
    // and undoing the append is a cut, which needs no free space.
    int32_t held_len = from > 0 ? length.value - from : 0;
    std::string held;
    if (DosError e = seek_to(job.dest, from + held_len); e != DosError::none) {
        log_message(log, LOG_ERROR, "Unable to write output file %s", job.dest_path.c_str());
        return fail_destination(job, e);
    }
    if (DosError e = seek_to(job.source, source_from); e != DosError::none) {
        log_message(log, LOG_ERROR, "Unable to read input file %s", job.source_path.c_str());
        return fail_destination(job, e);
    }

    std::vector<char> block(static_cast<std::size_t>(COPY_BLOCK));
    for (;;) {
        DosResult<int32_t> n = dos_read(job.source, block.data(), COPY_BLOCK);
        if (!n.ok()) {
            log_message(log, LOG_ERROR, "Unable to read input file %s", job.source_path.c_str());
            return fail_destination(job, n.error);
        }
        if (n.value == 0) break;
        int32_t skip = std::min(n.value, held_len - static_cast<int32_t>(held.size()));
        held.append(block.data(), static_cast<std::size_t>(skip));
        if (skip == n.value) continue;
        DosResult<int32_t> put = dos_write(job.dest, block.data() + skip, n.value - skip);
        if (!put.ok() || put.value != n.value - skip) {
            log_message(log, LOG_ERROR, "Unable to write output file %s", job.dest_path.c_str());
            return fail_destination(job, put.ok() ? DosError::unknown : put.error);
        }
    }
    if (!held.empty()) {
        DosError e = seek_to(job.dest, from);
        if (e == DosError::none) {
            DosResult<int32_t> put = dos_write(job.dest, held.data(), static_cast<int32_t>(held.size()));
            e = !put.ok() ? put.error : put.value != static_cast<int32_t>(held.size()) ? DosError::unknown
                                                                                       : DosError::none;
        }
        if (e != DosError::none) {
            log_message(log, LOG_ERROR, "Unable to write output file %s", job.dest_path.c_str());
            return fail_destination(job, e);
        }
    }
    if (DosError e = commit_destination(job); e != DosError::none) return failure_of(e);
    return Outcome::moved;
}
