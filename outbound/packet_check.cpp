// The packet test: size, type word and end marker of a type-2 packet, read
// from an open file.
#include "outbound/packet_check.h"

#include "store/le.h"

namespace {

bool read_exactly(const DosFile& file, int32_t pos, unsigned char* buf, int32_t n) {
    DosResult<int32_t> got = dos_read_at(file, pos, buf, n);
    return got.ok() && got.value() == n;
}

}  // namespace

bool packet_frame_ok(int32_t length, const unsigned char* head, const unsigned char* tail) {
    if (length < PACKET_MIN) return false;
    if (le16(head + PACKET_TYPE_AT) != PACKET_TYPE) return false;
    return tail[0] == 0 && tail[1] == 0;
}

PacketCheck check_packet(const DosFile& file, int32_t length) {
    unsigned char head[PACKET_HEAD_READ] = {};
    unsigned char tail[PACKET_END] = {};
    // A short file is read all the same: a file that cannot be read must
    // say so rather than pass for a bad packet.
    int32_t first = length < PACKET_HEAD_READ ? length : PACKET_HEAD_READ;
    if (first > 0 && !read_exactly(file, 0, head, first)) return PacketCheck::unreadable;
    if (length < PACKET_MIN) return PacketCheck::bad;
    if (!read_exactly(file, length - PACKET_END, tail, PACKET_END)) return PacketCheck::unreadable;
    return packet_frame_ok(length, head, tail) ? PacketCheck::ok : PacketCheck::bad;
}
