// A small FidoNet type-2 packet writer and a strict reader for test fixtures,
// and a check of a packet by the crashmail tosser where it is installed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct PacketAddress {
    uint16_t zone = 2;
    uint16_t net = 5020;
    uint16_t node = 1;
};

struct PacketMessage {
    uint16_t orig_node = 1;
    uint16_t dest_node = 2;
    uint16_t orig_net = 5020;
    uint16_t dest_net = 5020;
    uint16_t attribute = 0;
    uint16_t cost = 0;
    std::string date = "02 Jan 20  03:04:05";  // 19 characters, the 20th is the zero
    std::string to = "Sysop B";
    std::string from = "Sysop A";
    std::string subject;
    std::string text;
};

struct Packet {
    PacketAddress orig;
    PacketAddress dest;
    std::vector<PacketMessage> messages;
};

// A netmail message from 2:5020/1 to 2:5020/2 whose subject and text carry tag.
PacketMessage netmail(const std::string& tag, std::size_t text_bytes = 0);

// The bytes of a packet: 58-byte header, packed messages, 16-bit zero end.
std::string make_packet(const Packet& packet);

// Reads a packet strictly: header of type 2, each message of type 2 with its
// zero-terminated fields within their limits, the end marker as the last two
// bytes. False with a reason when the bytes are not such a packet.
bool read_packet(const std::string& bytes, Packet* out, std::string* error);

// Tosses a copy of the packet with crashmail and returns the messages it
// read, or -1 when the packet was refused; -2 when crashmail is not there.
int crashmail_read_count(const std::string& bytes, std::string* report);
