// Packet append: copy into a packet without messages, append behind one with
// messages, and a destination put back when the copy fails.
#include <gtest/gtest.h>

#include <string>

#include "outbound/packet_append.h"
#include "platform/dos.h"
#include "platform/fault/dos_fault.h"
#include "support/outbound_fixture.h"
#include "support/packets.h"

namespace {

// n bytes that differ from those of another seed, in the frame of a type-2
// packet when there is room for one: the type word 2 at 18, the zero end.
std::string bytes(std::size_t n, int seed) {
    std::string b(n, '\0');
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<char>((i * 7 + static_cast<std::size_t>(seed) * 31) & 0xff);
    if (n >= 20) {
        b[18] = 2;
        b[19] = 0;
    }
    if (n >= 60) {
        b[n - 2] = 0;
        b[n - 1] = 0;
    }
    return b;
}

const std::string COPY_LINE = "TRWK Copy 00010002.OUT -> DST" + std::string(14, ' ') + "2:1/2\n";
const std::string ADD_LINE = "TRWK Copy 00010002.OUT -> DST" + std::string(10, ' ') + "Add 2:1/2\n";

class PacketAppendTest : public OutboundTest {
protected:
    Outcome append(const std::string& source_bytes) {
        write_file(src("00010002.out"), source_bytes);
        open_source("00010002.OUT");
        Outcome r = journalled("00010002.OUT", append_packet);
        close_source();
        return r;
    }
};

struct SizeCase {
    const char* what;
    long dest_len;     // -1: no destination packet
    std::size_t source_len;
    bool add;          // the "Add" case
    char refused = 0;  // 's': the source fails the packet test, 'd': the destination
};

void PrintTo(const SizeCase& c, std::ostream* os) {
    *os << c.what;
}

class PacketSizeTest : public PacketAppendTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(PacketSizeTest, WritesTheSourceBehindTheMessages) {
    const SizeCase& c = GetParam();
    std::string dest = c.dest_len >= 0 ? bytes(static_cast<std::size_t>(c.dest_len), 1) : "";
    if (c.dest_len >= 0) write_file(dst("00010002.out"), dest);
    std::string source = bytes(c.source_len, 2);
    if (c.refused != 0) {
        // Nothing is joined: both files stay as they were, with one line
        // naming the one that failed.
        EXPECT_EQ(append(source), Outcome::failed);
        EXPECT_TRUE(same_bytes(read_file(src("00010002.out")), source));
        std::vector<std::string> left;
        if (c.dest_len >= 0) {
            EXPECT_TRUE(same_bytes(read_file(dst("00010002.out")), dest));
            left.push_back("00010002.out");
        }
        EXPECT_EQ(list_dir(dst_dir()), left);
        std::string bad = c.refused == 's' ? std::string(entry.source) : std::string(entry.destination);
        EXPECT_NE(log().find("! "), std::string::npos) << log();
        EXPECT_NE(log().find("TRWK Bad packet " + bad + "00010002.OUT: not a type-2 packet, left alone\n"),
                  std::string::npos)
            << log();
        EXPECT_EQ(log().find("Copy"), std::string::npos) << log();
        return;
    }
    EXPECT_EQ(append(source), Outcome::moved);
    std::string expected;
    if (c.add) {
        expected = dest.substr(0, dest.size() - 2) + (source.size() > 58 ? source.substr(58) : "");
        if (expected.size() < dest.size()) expected += dest.substr(expected.size());
    } else {
        expected = source;
    }
    EXPECT_TRUE(same_bytes(read_file(dst("00010002.out")), expected));
    EXPECT_EQ(list_dir(dst_dir()), std::vector<std::string>{"00010002.out"});
    EXPECT_NE(log().find(c.add ? ADD_LINE : COPY_LINE), std::string::npos) << log();
}

INSTANTIATE_TEST_SUITE_P(Cases, PacketSizeTest,
                         ::testing::Values(SizeCase{"new", -1, 300, false}, SizeCase{"empty", 0, 300, false},
                                           SizeCase{"header_only", 58, 300, false},
                                           SizeCase{"one_past_header", 59, 300, true, 'd'},
                                           SizeCase{"smallest_destination", 60, 300, true},
                                           SizeCase{"messages", 500, 300, true},
                                           SizeCase{"source_header_only", 500, 58, true, 's'},
                                           SizeCase{"source_one_short", 500, 59, true, 's'},
                                           SizeCase{"source_of_23_bytes", -1, 23, false, 's'},
                                           SizeCase{"source_of_30_over_58", 58, 30, false, 's'},
                                           SizeCase{"source_empty_packet", 500, 60, true},
                                           SizeCase{"several_blocks", 40000, 70000, true}),
                         [](const auto& p) { return std::string(p.param.what); });

TEST_F(PacketAppendTest, EveryMessageArrivesOnceBehindTheOldOnes) {
    Packet old_mail{{2, 5020, 1}, {2, 5020, 2}, {netmail("old 1"), netmail("old 2", 5000)}};
    Packet new_mail{{2, 5020, 1}, {2, 5020, 2}, {netmail("new 1", 20000), netmail("new 2"), netmail("new 3", 9000)}};
    write_file(dst("00010002.out"), make_packet(old_mail));
    EXPECT_EQ(append(make_packet(new_mail)), Outcome::moved);

    std::string merged = read_file(dst("00010002.out"));
    Packet got;
    std::string why;
    ASSERT_TRUE(read_packet(merged, &got, &why)) << why;
    ASSERT_EQ(got.messages.size(), 5u);
    const char* order[] = {"Test old 1", "Test old 2", "Test new 1", "Test new 2", "Test new 3"};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(got.messages[i].subject, order[i]);
    EXPECT_EQ(got.messages[2].text, new_mail.messages[0].text);

    std::string report;
    int tossed = crashmail_read_count(merged, &report);
    if (tossed == -2) GTEST_SKIP() << "crashmail is not installed";
    EXPECT_EQ(tossed, 5) << report;
}

TEST_F(PacketAppendTest, ARefusedDestinationKeepsTheSourceWithErrorThirteen) {
    write_file(src("00010002.out"), bytes(100, 2));
    FileJob& job = open_source("00010002.OUT");
    fault_arm(fail_plan(FaultOp::Open, 1, dos_error_number(DosError::access), "/dst/", true));
    // Refused with access denied: the one failure that is tried again.
    EXPECT_EQ(append_packet(job), Outcome::pending);
    EXPECT_NE(log().find("TRWK Unable to open " + std::string(entry.destination) + "00010002.OUT\n"),
              std::string::npos)
        << log();
    EXPECT_TRUE(list_dir(dst_dir()).empty());
}

struct PacketFault {
    const char* what;
    FaultPlan plan;
    const char* line;  // the start of the level-0 line
};

void PrintTo(const PacketFault& c, std::ostream* os) {
    *os << c.what;
}

class PacketFaultTest : public PacketAppendTest, public ::testing::WithParamInterface<PacketFault> {};

TEST_P(PacketFaultTest, PutsTheDestinationBack) {
    const PacketFault& c = GetParam();
    std::string dest = make_packet({{}, {}, {netmail("old", 3000)}});
    write_file(dst("00010002.out"), dest);
    // Larger than a copy block (256 KiB): copied in the kernel, not from memory.
    std::string source = make_packet({{}, {}, {netmail("a", 300000), netmail("b", 300000)}});
    write_file(src("00010002.out"), source);
    open_source("00010002.OUT");
    fault_arm(c.plan);
    Outcome r = journalled("00010002.OUT", append_packet);
    fault_clear();
    close_source();
    EXPECT_EQ(r, Outcome::failed);
    EXPECT_TRUE(same_bytes(read_file(dst("00010002.out")), dest));
    EXPECT_TRUE(same_bytes(read_file(src("00010002.out")), source));
    EXPECT_NE(log().find(std::string("! ")), std::string::npos);
    EXPECT_NE(log().find(c.line), std::string::npos) << log();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PacketFaultTest,
    ::testing::Values(
        PacketFault{"disk_full_first_block", short_plan(1, 100, "/dst/00010002.out"),
                    "Unable to write output file"},
        // The copy is one call in the kernel: full part way, or at the
        // two bytes that go over the old end marker last.
        PacketFault{"disk_full_part_way",
                    short_plan(1, 300000, "/dst/00010002.out"),
                    "Unable to write output file"},
        PacketFault{"disk_full_at_the_end_marker",
                    short_plan(2, 0, "/dst/00010002.out"),
                    "Unable to write output file"},
        // Reads of the source: its head and end for the packet test, the two
        // bytes that go last, then the copy.
        PacketFault{"source_test_read_fails", fail_plan(FaultOp::Read, 1, -1, "/src/"),
                    "Unable to read input file"},
        PacketFault{"source_read_fails", fail_plan(FaultOp::Read, 4, -1, "/src/", true),
                    "Unable to read input file"},
        PacketFault{"destination_read_fails", fail_plan(FaultOp::Read, 1, -1, "/dst/"),
                    "Unable to read output file"}),
    [](const auto& p) { return std::string(p.param.what); });

}  // namespace
