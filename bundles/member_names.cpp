// Member names compared as unpackers see them, and the next free packet name.
#include "bundles/member_names.h"

#include <cstdio>

#include "platform/dos_path.h"

namespace {

constexpr int PACKET_HEX = 8;
constexpr int PACKET_NAME_LEN = 12;  // "2e221b01.pkt"

// Where the last part of a name starts.
int32_t last_part(const unsigned char* name, int32_t len) {
    int32_t at = len;
    while (at > 0 && name[at - 1] != '/' && name[at - 1] != '\\') --at;
    return at;
}

std::string key_of(const std::string& part) {
    return dos_upper(part);
}

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool MemberNames::add(const unsigned char* name, int32_t len) {
    int32_t at = last_part(name, len);
    std::string part(reinterpret_cast<const char*>(name) + at, static_cast<std::size_t>(len - at));
    return taken_.insert(key_of(part)).second;
}

std::string MemberNames::free_name(const unsigned char* name, int32_t len) const {
    int32_t at = last_part(name, len);
    const unsigned char* part = name + at;
    if (len - at != PACKET_NAME_LEN) return "";
    uint32_t value = 0;
    for (int i = 0; i < PACKET_HEX; ++i) {
        int v = hex_value(part[i]);
        if (v < 0) return "";
        value = (value << 4) | static_cast<uint32_t>(v);
    }
    std::string ext(reinterpret_cast<const char*>(part) + PACKET_HEX, static_cast<std::size_t>(PACKET_NAME_LEN - PACKET_HEX));
    if (key_of(ext) != ".PKT") return "";
    // The new digits take the case of the name's extension, as the tosser
    // that wrote it would.
    bool upper = ext[1] == 'P';
    std::string prefix(reinterpret_cast<const char*>(name), static_cast<std::size_t>(at));
    for (uint32_t step = 1; step != 0; ++step) {
        char digits[PACKET_HEX + 1];
        std::snprintf(digits, sizeof digits, upper ? "%08X" : "%08x", value + step);
        std::string candidate = std::string(digits) + ext;
        if (taken_.count(key_of(candidate)) == 0) return prefix + candidate;
    }
    return "";
}
