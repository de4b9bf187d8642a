// The packets the benchmarks move: type-2 packets of messages of about 200
// bytes each, made the same way by every benchmark.
#pragma once

#include <cstddef>
#include <string>

namespace bench {

constexpr std::size_t PACKET_HEADER = 58;
constexpr std::size_t PACKET_END = 2;

inline void put16(std::string& out, unsigned v) {
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>((v >> 8) & 0xff);
}

// A type-2 packet header for node.
inline std::string header(unsigned node) {
    std::string p(PACKET_HEADER, '\0');
    p[0] = 1;
    p[2] = static_cast<char>(node & 0xff);
    p[3] = static_cast<char>(node >> 8);
    p[18] = 2;
    return p;
}

// One message of about 200 bytes.
inline std::string message(unsigned node, const std::string& tag) {
    std::string p;
    put16(p, 2);
    put16(p, 1);
    put16(p, node);
    put16(p, 1);
    put16(p, 1);
    put16(p, 0);
    put16(p, 0);
    p += std::string("01 Jan 20  03:04:05") + '\0' + "Sysop" + '\0' + "Bench" + '\0' + tag + '\0';
    p += std::string(160, 'x') + '\r' + '\0';
    return p;
}

// A packet with n messages.
inline std::string packet(unsigned node, int n, const std::string& tag) {
    std::string p = header(node);
    for (int i = 0; i < n; ++i) p += message(node, tag);
    put16(p, 0);
    return p;
}

// A packet of about mib MiB.
inline std::string big_packet(unsigned node, int mib) {
    std::string m = message(node, "big");
    std::string p = header(node);
    std::size_t want = static_cast<std::size_t>(mib) << 20;
    p.reserve(want + m.size() + 2);
    while (p.size() < want) p += m;
    put16(p, 0);
    return p;
}

}  // namespace bench
