// The name of a node's outbound files: its net and node number, which the
// eight hexadecimal digits of every flow file, packet, request file, busy
// flag and journal of the node spell.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class NodeName {
public:
    NodeName(uint16_t net, uint16_t node) : net_(net), node_(node) {}

    // The node an outbound file name stands for. Accepted, and nothing else:
    // exactly eight hexadecimal digits (0-9, A-F, a-f), the net's four then
    // the node's four, a dot, and an extension of one to three characters,
    // none of them a dot, a path separator ("\", "/", ":") or a wildcard
    // ("*", "?"). So no sign, blank or "0x" among the digits, no shorter or
    // longer stem, no missing or longer extension, no path.
    static std::optional<NodeName> parse(std::string_view file_name);

    uint16_t net() const { return net_; }
    uint16_t node() const { return node_; }
    // "NNNNnnnn": the eight digits in upper case, as a search returns them.
    std::string stem() const;
    // "zone:net/node" in decimal: the one form every line and report shows.
    std::string address(uint16_t zone) const;
    // The node in one number with its zone, one for each address: what the
    // run's tally counts its nodes by.
    uint64_t key(uint16_t zone) const {
        return static_cast<uint64_t>(zone) << 32 | static_cast<uint64_t>(net_) << 16 | node_;
    }
    // The name of the node's busy flag: the stem with ".BSY".
    std::string busy_flag_name() const;

    bool operator==(const NodeName&) const = default;

private:
    uint16_t net_;
    uint16_t node_;
};
