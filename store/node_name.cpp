// The node name's one parser and its forms.
#include "store/node_name.h"

#include <string>

#include "store/settings.h"

namespace {

constexpr std::size_t STEM_SIZE = 8;
constexpr std::size_t EXTENSION_MAX = 3;

// The value of a hexadecimal digit; -1 for any other character.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool extension_char(char c) {
    return c != '.' && c != '\\' && c != '/' && c != ':' && c != '*' && c != '?' && c != '\0';
}

}  // namespace

std::optional<NodeName> NodeName::parse(std::string_view file_name) {
    if (file_name.size() < STEM_SIZE + 2 || file_name.size() > STEM_SIZE + 1 + EXTENSION_MAX ||
        file_name[STEM_SIZE] != '.') {
        return std::nullopt;
    }
    unsigned value[2] = {0, 0};
    for (std::size_t i = 0; i < STEM_SIZE; ++i) {
        int digit = hex_digit(file_name[i]);
        if (digit < 0) return std::nullopt;
        value[i / 4] = value[i / 4] * 16 + static_cast<unsigned>(digit);
    }
    for (char c : file_name.substr(STEM_SIZE + 1)) {
        if (!extension_char(c)) return std::nullopt;
    }
    return NodeName(static_cast<uint16_t>(value[0]), static_cast<uint16_t>(value[1]));
}

// Formed by hand: a pass over a large outbound forms these once a node or
// more, where a formatted print costs a few thousand instructions.
std::string NodeName::stem() const {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string text(STEM_SIZE, '0');
    const unsigned both = static_cast<unsigned>(net_) << 16 | node_;
    for (std::size_t i = 0; i < STEM_SIZE; ++i) text[i] = HEX[both >> (4 * (STEM_SIZE - 1 - i)) & 0xfu];
    return text;
}

std::string NodeName::address(uint16_t zone) const {
    // Put together in place: a pass over busy nodes names one a node.
    char text[3 * 5 + 2];
    char* end = text + sizeof text;
    char* at = end;
    auto put = [&at](unsigned v) {
        do {
            *--at = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
    };
    put(node_);
    *--at = '/';
    put(net_);
    *--at = ':';
    put(zone);
    return std::string(at, end);
}

std::string NodeName::busy_flag_name() const {
    return stem() + BUSY_EXT;
}
