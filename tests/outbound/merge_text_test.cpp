// The outbound texts' pieces: the lines as the merges see them, and the set of
// lines that keeps no copy of them.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "outbound/merge_text.h"

namespace {

TEST(ForEachLine, ListsWhatSplitLinesLists) {
    for (std::string_view text : {"", "\n", "\r\n\r\n", "a", "a\n", "\na", "a\r\nb", "a\rb\r\r\nc\n", "\r\r\rx\n\ny",
                                  "one line with spaces  \n"}) {
        std::vector<std::string_view> seen;
        for_each_line(text, [&seen](std::string_view line) { seen.push_back(line); });
        EXPECT_EQ(seen, split_lines(text)) << '"' << text << '"';
        EXPECT_GE(count_lines(text), seen.size()) << '"' << text << '"';
    }
}

TEST(LineSet, TellsLinesApartByTheirBytesNotWhereTheyLie) {
    const std::string text = "/pub/a.zip\n/pub/a.zi\n/pub/a.zip\n/PUB/A.ZIP\n";
    const std::string elsewhere = "/pub/a.zip";
    LineSet set;
    std::vector<bool> fresh;
    for_each_line(text, [&](std::string_view line) { fresh.push_back(set.insert(line)); });
    EXPECT_EQ(fresh, (std::vector<bool>{true, true, false, true}));
    EXPECT_FALSE(set.insert(elsewhere));  // the same bytes at another address
    EXPECT_TRUE(set.contains("/pub/a.zi"));
    EXPECT_FALSE(set.contains("/pub/a.z"));  // a prefix of two members
    EXPECT_FALSE(set.contains("/pub/a.zip\n"));
    EXPECT_FALSE(set.contains(""));
    EXPECT_TRUE(set.insert(std::string_view()));  // an empty line is a member like any other
    EXPECT_FALSE(set.insert(std::string_view(text.data(), 0)));
    EXPECT_TRUE(set.contains(""));
    EXPECT_EQ(set.size(), 4u);
}

// A set sized for none grows past many tables; every member stays found and
// no other line is taken for one.
TEST(LineSet, KeepsEveryMemberAsItGrows) {
    std::string text;
    for (int i = 0; i < 40000; ++i) {
        char line[40];
        std::snprintf(line, sizeof line, "^/var/spool/ftn/files/f%06d.tic\n", i);
        text += line;
    }
    std::vector<std::string_view> lines = split_lines(text);
    LineSet set;
    std::size_t added = 0;
    for (std::size_t i = 0; i < lines.size(); i += 2) added += set.insert(lines[i]) ? 1 : 0;
    EXPECT_EQ(added, 20000u);
    std::size_t found_even = 0, found_odd = 0, again = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (set.contains(lines[i])) ++(i % 2 == 0 ? found_even : found_odd);
        if (i % 2 == 0 && set.insert(lines[i])) ++again;
    }
    EXPECT_EQ(found_even, 20000u);
    EXPECT_EQ(found_odd, 0u);
    EXPECT_EQ(again, 0u);
    EXPECT_EQ(set.size(), 20000u);
}

}  // namespace
