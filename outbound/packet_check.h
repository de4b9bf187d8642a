// The test a packet passes before it is joined to another: the frame of a
// FidoNet type-2 packet (FTS-0001 and its 2+ and 2.2 variants).
#pragma once

#include <cstdint>

#include "platform/dos.h"

constexpr int32_t PACKET_HEADER = 58;  // the header the source's messages come behind
constexpr int32_t PACKET_END = 2;      // the 16-bit zero that closes the messages
constexpr int32_t PACKET_MIN = PACKET_HEADER + PACKET_END;
constexpr int32_t PACKET_TYPE_AT = 18;  // 16-bit packet type: 2 in every type-2 variant
constexpr uint16_t PACKET_TYPE = 2;
constexpr int32_t PACKET_HEAD_READ = PACKET_TYPE_AT + 2;

// Whether a file of length bytes whose first PACKET_HEAD_READ bytes are head
// and whose last PACKET_END bytes are tail is a type-2 packet: at least
// PACKET_MIN bytes, type 2, ending in the zero end marker.
bool packet_frame_ok(int32_t length, const unsigned char* head, const unsigned char* tail);

enum class PacketCheck {
    ok,          // a type-2 packet
    bad,         // no type-2 packet: it must not be joined to another
    unreadable,  // its bytes could not be read
};

// Reads the frame of the open file of that length (where it lies: the
// file's position stays) and tests it.
PacketCheck check_packet(const DosFile& file, int32_t length);
