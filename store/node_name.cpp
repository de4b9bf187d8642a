// The node name's one parser and its forms.
#include "store/node_name.h"

#include <cstdio>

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

std::string NodeName::stem() const {
    char text[STEM_SIZE + 1];
    std::snprintf(text, sizeof text, "%04X%04X", static_cast<unsigned>(net_), static_cast<unsigned>(node_));
    return text;
}

std::string NodeName::address(uint16_t zone) const {
    char text[24];
    std::snprintf(text, sizeof text, "%u:%u/%u", static_cast<unsigned>(zone), static_cast<unsigned>(net_),
                  static_cast<unsigned>(node_));
    return text;
}

std::string NodeName::busy_flag_name() const {
    return stem() + BUSY_EXT;
}
