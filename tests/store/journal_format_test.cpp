// The journal file's records byte for byte: what an older run wrote must
// still be read, and what this one writes must be what the older one read.
#include <gtest/gtest.h>

#include <string>

#include "store/journal_format.h"

namespace {

std::string from_hex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

struct Golden {
    const char* what;
    JournalRecord record;
    const char* hex;  // kind, n1, path, n2, path2, length, from, n3, bytes, FNV-1a
};

TEST(JournalFormat, RecordsAreEncodedAndDecodedByteForByte) {
    JournalRecord kept;
    kept.kind = RecordKind::kept;
    kept.path = "/a";
    kept.length = 5;
    kept.from = 3;
    kept.bytes = "xy";
    JournalRecord renamed;
    renamed.kind = RecordKind::renamed;
    renamed.path = "/a";
    renamed.path2 = "/b";
    for (const Golden& g : {Golden{"kept", kept, "4b02002f61000005000000030000000200000078791b216371"},
                            Golden{"renamed", renamed, "5202002f6102002f62000000000000000000000000" "00b693c0"}}) {
        SCOPED_TRACE(g.what);
        std::string bytes = from_hex(g.hex);
        EXPECT_EQ(encode_record(g.record), bytes);
        std::size_t pos = 0;
        JournalRecord back;
        ASSERT_EQ(decode_record(bytes, pos, back), Decoded::record);
        EXPECT_EQ(pos, bytes.size());
        EXPECT_EQ(back.kind, g.record.kind);
        EXPECT_EQ(back.path, g.record.path);
        EXPECT_EQ(back.path2, g.record.path2);
        EXPECT_EQ(back.length, g.record.length);
        EXPECT_EQ(back.from, g.record.from);
        EXPECT_EQ(back.bytes, g.record.bytes);
        // Every shorter piece is a record cut short, never a wrong one.
        for (std::size_t n = 0; n < bytes.size(); ++n) {
            std::size_t at = 0;
            EXPECT_EQ(decode_record(bytes.substr(0, n), at, back), Decoded::cut) << n;
        }
        // A changed byte in front of another record is no record.
        std::string damaged = bytes + bytes;
        damaged[3] ^= 0x20;  // inside the path
        std::size_t at = 0;
        EXPECT_EQ(decode_record(damaged, at, back), Decoded::bad);
    }
}

// A bundle's claim carries its return in its bytes; a claim without any (as
// every claim of an older run) reads as one that has none.
TEST(JournalFormat, AClaimsReturnRoundTripsAndAnOldClaimHasNone) {
    ClaimReturn back;
    back.list = "/src/00010002.fl$";
    back.ways = {{"/src/0001000a.mo1", "#/src/0001000a.mo1\n"}, {"/src/0001000a.mo2", "#/src/0001000a.mo2\n"}};
    ClaimReturn again = decode_return(encode_return(back));
    EXPECT_EQ(again.list, back.list);
    ASSERT_EQ(again.ways.size(), 2u);
    EXPECT_EQ(again.ways[1].name, back.ways[1].name);
    EXPECT_EQ(again.ways[1].line, back.ways[1].line);
    EXPECT_TRUE(decode_return("").no_way());
    EXPECT_EQ(encode_return(ClaimReturn()), "");
}

}  // namespace
