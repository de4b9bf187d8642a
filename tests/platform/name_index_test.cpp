// The compact name index of a folder: the lookup rules over letter-case
// variants, prefix ranges, types, and the chunks' splits and merges at their
// edges, checked against a plain sorted set doing the same steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/name_index.h"

namespace {

using name_index::case_blind_less;
using name_index::NameIndex;
using name_index::NameType;

// The model set must rank names exactly as the index does, or the listing comparisons mean
// nothing. Spellings that differ in letter case alone do not compare equal, so "AB" and "ab" are
// two members of the set.
struct Less {
    bool operator()(const std::string& a, const std::string& b) const { return case_blind_less(a, b); }
};
using Model = std::set<std::string, Less>;

// Changes the ASCII letters a to z and leaves other bytes as they are, whatever the locale. "["
// and "_", which lie between the two cases in ASCII, therefore stay distinct from letters.
std::string upper(std::string s) {
    for (char& c : s) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return s;
}

std::string lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

// The lookup rules said plainly over the model: the exact name, then the
// lower-case form, then the first case-blind match in byte order.
std::string model_find(const Model& m, const std::string& comp) {
    // The order of these two checks is the rule itself: with "0001000a.out" and "0001000A.OUT"
    // both present, a query for "0001000A.OUT" must stop here and not go on to the lower-case
    // form.
    if (m.count(comp) != 0) return comp;
    if (m.count(lower(comp)) != 0) return lower(comp);
    std::string best;
    for (const std::string& n : m) {
        // Takes the least spelling by its own bytes without relying on the set's order. For
        // "0001000B.FLO", "0001000B.fLO" beats "0001000b.Flo" because "B" (0x42) comes before "b"
        // (0x62). With no match best stays empty, which is how a missing name is reported.
        if (upper(n) == upper(comp) && (best.empty() || n < best)) best = n;
    }
    return best;
}

std::vector<std::string> model_from(const Model& m, const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& n : m) {
        // Both sides are put in upper case, so the prefix "0001000A" also takes "0001000a.out". An
        // empty prefix takes every name.
        if (n.size() >= prefix.size() && upper(n.substr(0, prefix.size())) == upper(prefix)) out.push_back(n);
    }
    return out;
}

std::vector<std::string> names_from(const NameIndex& ix, const std::string& prefix) {
    std::vector<std::string> out;
    ix.for_each_from(prefix, [&out](std::string_view n, NameType) { out.emplace_back(n); });
    // Each listing made through this helper also checks count_from, so the count and the walk
    // cannot drift apart unnoticed. The check does not stop the test, and the names are still
    // returned.
    EXPECT_EQ(ix.count_from(prefix), out.size()) << "prefix " << prefix;
    return out;
}

NameType type_of(const NameIndex& ix, const std::string& name) {
    NameType got = NameType::unknown;
    // Tells a name stored with type unknown from a name that is not there, since got starts out as
    // unknown in both cases.
    bool seen = false;
    ix.for_each_from(name, [&](std::string_view n, NameType t) {
        // The walk takes the name as a prefix and is blind to case, so it also yields longer names
        // and other spellings: asked for "0001000a" it passes "0001000A.FLO" and "0001000a.out"
        // too. The exact comparison picks the one meant.
        if (n == name) {
            got = t;
            seen = true;
        }
    });
    EXPECT_TRUE(seen) << name;
    return got;
}

// The chunks hold every name once, in order, none empty nor over size.
void expect_shape(const NameIndex& ix, const Model& m) {
    // The empty prefix walks the whole index, so order, duplicates and losses all show up in one
    // comparison with the set.
    std::vector<std::string> all = names_from(ix, "");
    EXPECT_EQ(all, std::vector<std::string>(m.begin(), m.end()));
    EXPECT_EQ(ix.size(), m.size());
    std::size_t total = 0;
    // The lower bound checked here is one name, not MIN_CHUNK, because adding names in order may
    // leave a short last chunk. The exact layouts are compared in the chunk test.
    for (std::size_t s : ix.chunk_sizes()) {
        EXPECT_GT(s, 0u);
        EXPECT_LE(s, NameIndex::MAX_CHUNK);
        total += s;
    }
    EXPECT_EQ(total, m.size());
}

// Feeds the index through a callback that hands out one name a call and returns false at the end.
// The views point into the strings of names, so the list must stay unchanged while assign runs.
// The list may be unsorted and hold repeats.
void fill(NameIndex& ix, const std::vector<std::pair<std::string, NameType>>& names) {
    std::size_t i = 0;
    ix.assign([&](std::string_view& n, NameType& t) {
        if (i == names.size()) return false;
        n = names[i].first;
        t = names[i].second;
        ++i;
        return true;
    });
}

std::string node_name(unsigned i, const char* ext) {
    // Eight zero-padded hex digits make the order of the names the order of the numbers, which the
    // chunk cases rely on: 7 with "out" gives "00000007.out". The buffer leaves room for an
    // extension of up to 22 characters.
    char b[32];
    std::snprintf(b, sizeof b, "%08x.%s", i, ext);
    return b;
}

TEST(NameIndexTest, LookupRulesOverLetterCaseVariants) {
    NameIndex ix;
    for (const char* n : {"0001000a.out", "0001000A.OUT", "0001000A.out", "0001000b.Flo", "0001000B.fLO", "x_y.pkt",
                          "X[Y.PKT", "xay.pkt", "readme"}) {
        ix.insert(n, NameType::regular);
    }
    struct Case {
        const char* comp;
        const char* expect;
    } cases[] = {
        {"0001000A.OUT", "0001000A.OUT"},  // the exact name
        {"0001000a.out", "0001000a.out"},  // the exact name, lower case
        {"0001000A.Out", "0001000a.out"},  // then the lower-case form
        {"0001000B.FLO", "0001000B.fLO"},  // then the first in byte order
        {"0001000b.flo", "0001000B.fLO"},
        {"0001000b.Flo", "0001000b.Flo"},
        {"0001000C.OUT", ""},              // in no case
        {"X_Y.PKT", "x_y.pkt"},            // bytes between the two cases
        {"x[y.pkt", "X[Y.PKT"},
        {"XAY.PKT", "xay.pkt"},
        {"README", "readme"},
        {"READM", ""},                     // a prefix is no match
        {"README.", ""},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(ix.find(c.comp), c.expect) << c.comp;
    // Unlike find, contains takes the exact spelling alone: the mixed spelling asked for next
    // differs from the stored names just in case and is refused.
    EXPECT_TRUE(ix.contains("0001000A.out"));
    EXPECT_FALSE(ix.contains("0001000a.OUT"));
    ix.erase("0001000a.out");
    // Each erase takes away the spelling that the rules put first, so the next lookup falls
    // through to the next one. With the lower-case form gone, "0001000A.OUT" wins over
    // "0001000A.out", as "O" comes before "o" in byte order.
    EXPECT_EQ(ix.find("0001000A.Out"), "0001000A.OUT");
    ix.erase("0001000A.OUT");
    EXPECT_EQ(ix.find("0001000A.OUT"), "0001000A.out");
    ix.erase("0001000a.OUT");  // not there in this spelling: nothing changes
    EXPECT_EQ(ix.find("0001000a.out"), "0001000A.out");
    ix.erase("0001000A.out");
    EXPECT_EQ(ix.find("0001000a.out"), "");
    // Nine names went in and three were erased; the erase in the wrong spelling took nothing.
    EXPECT_EQ(ix.size(), 6u);
}

TEST(NameIndexTest, TheOrderIsTheSearchsOrderOfUpperCaseForms) {
    // Upper-case forms byte by byte ("[" and "_" come after the letters), a
    // name before its continuations, the variants of one name together, by
    // their own bytes.
    std::vector<std::string> names{"a_b", "AB", "ab", "aB", "Ab", "ab.c", "abc", "a", "A[", "_", "0"};
    const std::vector<std::string> want{"0", "a", "AB", "Ab", "aB", "ab", "ab.c", "abc", "A[", "a_b", "_"};
    Model m(names.begin(), names.end());
    EXPECT_EQ(std::vector<std::string>(m.begin(), m.end()), want);
    // Ties the expected order to the upper-case forms on their own. The four spellings of "ab"
    // become four equal strings, which is_sorted accepts.
    std::vector<std::string> uppers;
    for (const std::string& n : want) uppers.push_back(upper(n));
    EXPECT_TRUE(std::is_sorted(uppers.begin(), uppers.end()));
    NameIndex ix;
    for (const std::string& n : names) ix.insert(n, NameType::regular);
    EXPECT_EQ(names_from(ix, ""), want);
}

TEST(NameIndexTest, PrefixRangesAndTypes) {
    NameIndex ix;
    fill(ix, {{"0001000a.out", NameType::regular},
              {"0001000A.FLO", NameType::unknown},
              {"0001000a", NameType::folder},
              {"0001000b.out", NameType::other},
              {"0001000", NameType::regular},
              {"0001000a.out", NameType::regular},  // listed twice
              {"0002.out", NameType::regular}});
    // Seven entries were listed, one of them twice, so six names remain.
    EXPECT_EQ(ix.size(), 6u);
    EXPECT_EQ(names_from(ix, "0001000A"), (std::vector<std::string>{"0001000a", "0001000A.FLO", "0001000a.out"}));
    // A prefix may end inside the extension: the "O" leaves out the bare folder name and the
    // ".FLO" file but still matches ".out" in lower case.
    EXPECT_EQ(names_from(ix, "0001000a.O"), (std::vector<std::string>{"0001000a.out"}));
    EXPECT_EQ(names_from(ix, "0001000"),
              (std::vector<std::string>{"0001000", "0001000a", "0001000A.FLO", "0001000a.out", "0001000b.out"}));
    EXPECT_EQ(names_from(ix, "0003"), std::vector<std::string>{});
    EXPECT_EQ(names_from(ix, "").size(), 6u);
    EXPECT_EQ(type_of(ix, "0001000a"), NameType::folder);
    EXPECT_EQ(type_of(ix, "0001000A.FLO"), NameType::unknown);
    EXPECT_EQ(type_of(ix, "0001000b.out"), NameType::other);
    // An insert of a name already there sets its type (a name replaced).
    ix.insert("0001000a.out", NameType::unknown);
    EXPECT_EQ(type_of(ix, "0001000a.out"), NameType::unknown);
    EXPECT_EQ(ix.size(), 6u);
}

TEST(NameIndexTest, LongNamesLiveInTheArenaAndSurviveItsPacking) {
    NameIndex ix;
    Model m;
    // Names of 14 bytes are kept in the entry, 15 and more in the arena.
    for (unsigned i = 0; i < 2000; ++i) {
        // The fixed part alone is 26 bytes, so each of these names goes to the arena. Odd numbers
        // get an upper-case "-X", which the mixed-case lookup at the end needs.
        std::string n = "a-long-name-of-the-folder-" + std::to_string(i) + (i % 2 != 0 ? "-X" : "");
        ix.insert(n, NameType::regular);
        m.insert(n);
    }
    // Lengths of 14, 15 and 13 bytes lie on both sides of the limit, and each shorter one is the
    // beginning of the longer ones, so the order has to hold across the two kinds of storage.
    for (const char* n : {"12345678901234", "123456789012345", "1234567890123"}) {
        ix.insert(n, NameType::regular);
        m.insert(n);
    }
    expect_shape(ix, m);
    // Erasing most of them packs the arena: the rest must still read right.
    for (unsigned i = 0; i < 2000; i += 1) {
        // Keeps the multiples of 7, 286 of the 2000 numbered names, scattered among those erased.
        // The survivors are thus spread through the arena when it is packed.
        if (i % 7 == 0) continue;
        std::string n = "a-long-name-of-the-folder-" + std::to_string(i) + (i % 2 != 0 ? "-X" : "");
        ix.erase(n);
        m.erase(n);
    }
    expect_shape(ix, m);
    // Number 7 is one of those kept. Neither the query's exact spelling nor its lower-case form is
    // stored, as the name ends in "-X", so this goes through the last lookup rule.
    EXPECT_EQ(ix.find("A-LONG-NAME-OF-THE-FOLDER-7-x"), "a-long-name-of-the-folder-7-X");
    EXPECT_EQ(ix.find("123456789012345"), "123456789012345");
}

TEST(NameIndexTest, ChunksSplitAndJoinAtTheirEdges) {
    const std::size_t max = NameIndex::MAX_CHUNK;
    const std::size_t min = NameIndex::MIN_CHUNK;
    struct Case {
        const char* what;
        std::function<void(NameIndex&, Model&)> steps;
        // The expected sizes from the first chunk to the last. They pin where a split or join
        // happens, which the general shape check would let pass.
        std::vector<std::size_t> chunks;
    };
    // Both helpers make the same step on the index and on the model, so that the two can be
    // compared when the steps are done.
    auto add = [](NameIndex& ix, Model& m, const std::string& n) {
        ix.insert(n, NameType::regular);
        m.insert(n);
    };
    auto del = [](NameIndex& ix, Model& m, const std::string& n) {
        ix.erase(n);
        m.erase(n);
    };
    auto in_order = [add](std::size_t from, std::size_t to) {
        // Captures by value, because the returned steps run long after in_order has returned. The
        // range is half open: from is added, to is not.
        return [add, from, to](NameIndex& ix, Model& m) {
            for (std::size_t i = from; i < to; ++i) add(ix, m, node_name(static_cast<unsigned>(i), "out"));
        };
    };
    auto del_range = [del](std::size_t from, std::size_t to) {
        return [del, from, to](NameIndex& ix, Model& m) {
            for (std::size_t i = from; i < to; ++i) del(ix, m, node_name(static_cast<unsigned>(i), "out"));
        };
    };
    auto then = [](std::function<void(NameIndex&, Model&)> a, std::function<void(NameIndex&, Model&)> b) {
        return [a, b](NameIndex& ix, Model& m) {
            a(ix, m);
            b(ix, m);
        };
    };
    // The size when a chunk just fallen below the least joins a full one. Were the limits 4 and
    // 16, that would be 3 + 16 = 19, over the limit, so it splits into 9 and 10. In the case that
    // empties the first chunk, the join comes after 13 of 16 erases; the last 3 take the first
    // half from 9 to 6.
    const std::size_t joined = min - 1 + max;
    const Case cases[] = {
        {"one chunk, full", in_order(0, max), {max}},
        {"one over, added in order: a full chunk stays behind", in_order(0, max + 1), {max, 1}},
        {"three full chunks in order", in_order(0, 3 * max), {max, max, max}},
        {"one over, added at the front: halves",
         [&](NameIndex& ix, Model& m) {
             // Counts down from max to 0 without the unsigned index wrapping. Each name sorts
             // before those already there, so the chunk overflows at its front and is halved,
             // where the same overflow at the end leaves a full chunk behind.
             for (std::size_t i = max + 1; i-- > 0;) add(ix, m, node_name(static_cast<unsigned>(i), "out"));
         },
         {(max + 1) / 2, max + 1 - (max + 1) / 2}},
        {"one over in the middle: halves",
         then(in_order(0, 2 * max), [&](NameIndex& ix, Model& m) { add(ix, m, node_name(7, "out0")); }),
         {(max + 1) / 2, max + 1 - (max + 1) / 2, max}},
        {"the small last chunk joins its neighbour, and the two split in halves",
         then(in_order(0, max + 2), del_range(max + 1, max + 2)), {(max + 1) / 2, max + 1 - (max + 1) / 2}},
        {"a chunk down to the least stays", then(in_order(0, 3 * max), del_range(max, 2 * max - min)),
         {max, min, max}},
        {"one below the least joins its neighbour (the right one of equals), and they split",
         then(in_order(0, 3 * max), del_range(max, 2 * max - min + 1)), {max, joined / 2, joined - joined / 2}},
        {"one below the least joins the smaller neighbour, and they stay one",
         then(then(in_order(0, 3 * max), del_range(0, max - min)), del_range(max, 2 * max - min + 1)),
         {min + min - 1, max}},
        // Below the least it joins the next and they split; the rest of its
        // names go from the first half.
        {"the first chunk emptied from its start", then(in_order(0, 2 * max), del_range(0, max)),
         {(joined / 2) - (max - (max - min + 1)), joined - joined / 2}},
        {"all erased: no chunk left", then(in_order(0, 2 * max + 3), del_range(0, 2 * max + 3)), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NameIndex ix;
        Model m;
        // The index starts empty for each case, since the layout depends on the order of the steps
        // and not just on the names left at the end.
        c.steps(ix, m);
        expect_shape(ix, m);
        EXPECT_EQ(ix.chunk_sizes(), c.chunks);
    }
}

TEST(NameIndexTest, RandomStepsAgreeWithASortedSet) {
    // The fixed seed makes the run repeat the same steps, so a failing step can be reached again.
    std::mt19937 rng(12);
    NameIndex ix;
    Model m;
    // Few letters and short lengths make names collide often, which exercises repeated inserts,
    // erases that hit and spellings of one name side by side. The modulus of 7 leaves out the
    // array's closing zero byte.
    const char letters[] = "aAbB0_.";
    for (int step = 0; step < 30000; ++step) {
        std::string n;
        std::size_t len = 1 + rng() % 5;
        for (std::size_t i = 0; i < len; ++i) n += letters[rng() % 7];
        // About one name in 16 gets 19 more bytes, which takes it past the 14 that fit in an
        // entry, so both kinds of storage mix in one chunk.
        if (rng() % 16 == 0) n += "-and-some-long-tail";
        // About two steps in three insert, so the set grows while erases go on; many erases ask
        // for a name that is not there and must change nothing.
        if (rng() % 3 != 0) {
            ix.insert(n, NameType::regular);
            m.insert(n);
        } else {
            ix.erase(n);
            m.erase(n);
        }
        if (step % 2000 == 0) expect_shape(ix, m);
        if (step % 5 == 0) {
            // After an insert this tests the exact rule. After an erase the exact name is gone,
            // and the answer has to come from the other spellings, if there are some.
            ASSERT_EQ(ix.find(n), model_find(m, n)) << n;
        }
        // Any length from nothing to the whole name. It is drawn at each step, also when it goes
        // unused, so the sequence of names does not depend on how often the ranges are checked.
        std::string p = n.substr(0, rng() % (n.size() + 1));
        if (step % 97 == 0) {
            ASSERT_EQ(names_from(ix, p), model_from(m, p)) << p;
        }
    }
    expect_shape(ix, m);
}

// A folder's read comes in any order: names that share their first eight
// letters (a node's files), differ only in case, run past the entry into the
// arena, or are listed twice all end in the set's order, each once.
TEST(NameIndexTest, AReadInAnyOrderIsPutInTheSetsOrder) {
    std::mt19937 rng(7);
    const char letters[] = "aA0.";
    for (int round = 0; round < 40; ++round) {
        std::vector<std::pair<std::string, NameType>> listing;
        Model m;
        for (int i = 0; i < 600; ++i) {
            std::string n = "0001000";
            // The length is drawn once, before the loop. With 0 to 7 letters added to the fixed
            // seven, a name has 7 to 14 bytes and just fits in an entry; the tail below brings it
            // to 23 or more.
            for (std::size_t k = 0, len = rng() % 8; k < len; ++k) n += letters[rng() % 4];
            if (rng() % 8 == 0) n += ".and-a-long-tail";
            listing.emplace_back(n, NameType::regular);
            m.insert(n);
            // The repeat carries another type, and the shuffle decides which of the two comes
            // first. The test compares names alone, so it does not settle which type is kept.
            if (rng() % 10 == 0) listing.emplace_back(n, NameType::unknown);
        }
        std::shuffle(listing.begin(), listing.end(), rng);
        NameIndex ix;
        fill(ix, listing);
        expect_shape(ix, m);
        // Asked in order, twice each, with a missing name between (as a
        // pass asks), backwards, and in the other case.
        for (const std::string& n : m) {
            ASSERT_EQ(ix.find(n), n);
            ASSERT_TRUE(ix.contains(n)) << n;
            // "~" is not among the letters used, so this name is missing in every spelling and the
            // model answers with an empty string.
            ASSERT_EQ(ix.find(n + "~"), model_find(m, n + "~")) << n;
        }
        for (auto it = m.rbegin(); it != m.rend(); ++it) ASSERT_EQ(ix.find(*it), *it);
        for (const std::string& n : m) ASSERT_EQ(ix.find(upper(n)), model_find(m, upper(n))) << n;
    }
}

TEST(NameIndexTest, AFolderOf128000Names) {
    std::vector<std::pair<std::string, NameType>> listing;
    Model m;
    for (unsigned i = 0; i < 64000; ++i) {
        for (const char* ext : {"out", "BSY"}) {
            // 7919 shares no factor with 64000, so the product modulo 64000 takes each value once,
            // in a scattered order: i = 1 gives 0x10000 + 7919, the name "00011eef.out". The
            // largest product is about 507 million and does not overflow 32 bits.
            listing.emplace_back(node_name(0x10000u + i * 7919u % 64000u, ext), NameType::regular);
            m.insert(listing.back().first);
        }
    }
    NameIndex ix;
    fill(ix, listing);
    // Two extensions for each of 64000 nodes; a smaller set would mean that the scattering had
    // repeated a number.
    ASSERT_EQ(m.size(), 128000u);
    expect_shape(ix, m);
    EXPECT_EQ(ix.find(upper(node_name(0x10000u + 5, "out"))), node_name(0x10000u + 5, "out"));
    // The file is stored as ".BSY", so neither the exact nor the lower-case form is there and the
    // last rule finds it, while the lookup before it is answered by the lower-case rule.
    EXPECT_EQ(ix.find(lower(node_name(0x10000u + 5, "BSY"))), node_name(0x10000u + 5, "BSY"));
    // The closing dot keeps the range to one node, with its ".out" and its ".BSY".
    EXPECT_EQ(names_from(ix, "0001000a.").size(), 2u);
    // Half erased, every other node's flag, then made again in lower case.
    for (unsigned i = 0; i < 64000; i += 2) {
        std::string n = node_name(0x10000u + i, "BSY");
        ix.erase(n);
        m.erase(n);
    }
    expect_shape(ix, m);
    for (unsigned i = 0; i < 64000; i += 2) {
        std::string n = node_name(0x10000u + i, "bsy");
        // The new spelling sorts where the erased one stood, so these 32000 inserts go in all
        // through the index and not at its end.
        ix.insert(n, NameType::unknown);
        m.insert(n);
    }
    expect_shape(ix, m);
    EXPECT_EQ(ix.find(node_name(0x10000u + 4, "BSY")), node_name(0x10000u + 4, "bsy"));
    // Node 5 is odd, so its flag was not erased and keeps its upper-case name; node 4 now has the
    // lower-case one.
    EXPECT_EQ(ix.find(node_name(0x10000u + 5, "bsy")), node_name(0x10000u + 5, "BSY"));
}

}  // namespace
