// The node name: which file names are a node's, and the forms the program
// shows and names files by.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "store/node_name.h"

namespace {

struct NameCase {
    const char* name;
    bool accepted;
    uint16_t net = 0;
    uint16_t node = 0;
};

void PrintTo(const NameCase& c, std::ostream* os) {
    *os << '"' << c.name << '"';
}

class NodeNameParse : public ::testing::TestWithParam<NameCase> {};

TEST_P(NodeNameParse, AcceptsEightHexDigitsAndAnExtensionOnly) {
    const NameCase& c = GetParam();
    std::optional<NodeName> got = NodeName::parse(c.name);
    ASSERT_EQ(got.has_value(), c.accepted);
    if (c.accepted) {
        EXPECT_EQ(got->net(), c.net);
        EXPECT_EQ(got->node(), c.node);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, NodeNameParse,
    ::testing::Values(
        // Every kind of a node's file, in either case.
        NameCase{"00010002.OUT", true, 1, 2}, NameCase{"00010002.flo", true, 1, 2},
        NameCase{"0001000a.req", true, 1, 10}, NameCase{"0001000A.REQ", true, 1, 10},
        NameCase{"FFFFffff.BSY", true, 0xFFFF, 0xFFFF}, NameCase{"00000000.TWJ", true, 0, 0},
        NameCase{"00010002.OU$", true, 1, 2},  // a claim
        NameCase{"00010002.C", true, 1, 2},    // one character of extension
        // Not eight hexadecimal digits.
        NameCase{"0001000g.out", false}, NameCase{"abcdefgh.req", false}, NameCase{"0001-002.flo", false},
        NameCase{"1234.out", false}, NameCase{"000100020.out", false},
        // What a lenient number reader would take for digits.
        NameCase{"+0010002.BSY", false}, NameCase{" 0010002.BSY", false}, NameCase{"0x010002.BSY", false},
        NameCase{"0001 002.BSY", false},
        // No extension, or not an 8.3 one.
        NameCase{"00010002", false}, NameCase{"00010002.", false}, NameCase{"00010002.OUTX", false},
        NameCase{"00010002..UT", false}, NameCase{"00010002.O/T", false}, NameCase{"00010002.O\\T", false},
        NameCase{"00010002.?UT", false}, NameCase{"00010002.*", false}, NameCase{"", false}));

TEST(NodeName, FormsOfTheNode) {
    NodeName n = NodeName::parse("0001fffe.hut").value();
    EXPECT_EQ(n.stem(), "0001FFFE");
    EXPECT_EQ(n.address(2), "2:1/65534");
    EXPECT_EQ(n.address(65535), "65535:1/65534");
    EXPECT_EQ(NodeName(0, 0).address(0), "0:0/0");
    EXPECT_EQ(NodeName(0xFFFF, 0xFFFF).address(65535), "65535:65535/65535");
    EXPECT_EQ(NodeName(10, 200).address(3), "3:10/200");
    EXPECT_EQ(n.busy_flag_name(), "0001FFFE.BSY");
    EXPECT_EQ(NodeName(0x12, 0xAB).stem(), "001200AB");
    // The same node whatever file and letter case it was read from.
    EXPECT_EQ(NodeName::parse("0001FFFE.REQ"), n);
    EXPECT_NE(NodeName::parse("0001FFFF.REQ"), n);
}

}  // namespace
