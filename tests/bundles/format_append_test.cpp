// The four format operations on archives made by the real archivers: merged
// results checked by the real testers, damaged bundles refused with every
// file as it was, and a failed read or a short write at each call in turn.
#include <gtest/gtest.h>

#include <functional>

#include "bundle_fixture.h"
#include "bundles/archive_fixtures.h"
#include "store/le.h"

namespace {

// Merges one real archive into another through place() and compares the bundles, the source and
// the log with what they should be. FormatTest builds old_ for today's bundle and new_ for the
// arriving one in the parameter's two formats, and DamageTest reuses both. The damage tests patch
// or cut these good bytes at offsets from layout_of and expect a refusal. The fault tests arm one
// fault at call n, run place(), and raise n until a run ends without reaching it. Files must be
// laid out again before each run, since place() may have changed them.
struct Pair {
    Arch out;
    Arch in;
};

// gtest needs each generated name to be unique and made of letters, digits and underscores. Both
// formats go in because Lzh0 and Zip each stand as out in more than one pair.
std::string pair_name(const ::testing::TestParamInfo<Pair>& p) {
    return std::string(arch_name(p.param.out)) + "_into_" + arch_name(p.param.in);
}

// Gives the tag expected in the log line. Both ZIP kinds share one tag, and the LZH header levels
// share the default, so merging two levels still logs Lzh.
const char* tag_of(Arch a) {
    switch (a) {
        case Arch::Arc: return "Arc";
        case Arch::Arj: return "Arj";
        case Arch::Zip:
        case Arch::ZipDescriptors: return "Zip";
        default: return "Lzh";
    }
}

class FormatTest : public BundleTest, public ::testing::WithParamInterface<Pair> {
protected:
    // The two archives are built in separate work directories. The fatal checks stop gtest from
    // running the test body when an archiver gave nothing, so no test passes on empty input.
    void SetUp() override {
        BundleTest::SetUp();
        old_ = make_archive(dir_ / "w1", GetParam().out, old_members());
        new_ = make_archive(dir_ / "w2", GetParam().in, new_members());
        ASSERT_FALSE(old_.empty());
        ASSERT_FALSE(new_.empty());
    }
    std::string old_, new_;
};

TEST_P(FormatTest, RealArchivesMergeIntoTodaysBundle) {
    const Pair p = GetParam();
    write_file(out("0001000a.mo0"), old_);
    write_file(src("0001000a.th3"), new_);
    ASSERT_EQ(place(src("0001000a.th3")), Outcome::moved);
    std::string why;
    EXPECT_TRUE(archive_ok(p.out, out("0001000a.mo0"), &why)) << why;
    EXPECT_EQ(archive_members(p.out, out("0001000a.mo0")), names_of(old_members(), new_members()));
    // The whole log is compared, so one extra line, such as a renamed member, fails the test.
    EXPECT_EQ(log_lines(), std::vector<std::string>{std::string("#      0001000A.MO0 -> OUT          ") + tag_of(p.out) +
                                                    " 2:1/10"});
    // Outcome::moved does not mean the source is gone: it must still be there with the same bytes.
    EXPECT_EQ(read_file(src("0001000a.th3")), new_);

    // A third bundle of the day goes behind the two.
    std::vector<Member> third = {{"f.txt", compressible(50, "foxtrot")}};
    // The destination is now itself a merged bundle, so this shows that the first merge left an
    // end that can be appended to again.
    write_file(src("0001000a.we1"), make_archive(dir_ / "w3", p.in, third));
    ASSERT_EQ(place(src("0001000a.we1")), Outcome::moved);
    EXPECT_TRUE(archive_ok(p.out, out("0001000a.mo0"), &why)) << why;
    auto all = names_of(old_members(), new_members());
    all.push_back("f.txt");
    EXPECT_EQ(archive_members(p.out, out("0001000a.mo0")), all);
    EXPECT_EQ(list_dir(dir_ / "out"), std::vector<std::string>{"0001000a.mo0"});
}

// Offsets of the damage done to an archive of the format: its first member
// header, its first member's packed-size field, the length of its end.
struct Layout {
    std::size_t first;       // where the first member header starts
    std::size_t size_field;  // the packed size of that member
    std::size_t end_len;     // the end marker (ZIP: the end record)
};

Layout layout_of(Arch a, const std::string& bytes) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    switch (a) {
        case Arch::Arc: return {0, 15, 2};
        case Arch::Arj: {
            // Two id bytes and two size bytes, the basic header, its CRC (4) and an extended
            // header size of zero (2). A basic header of 43 bytes gives 4 + 43 + 4 + 2 = 53, and
            // the packed size is then at 69.
            std::size_t first = 4 + le16(b + 2) + 4 + 2;  // behind the main header
            return {first, first + 16, 4};
        }
        case Arch::Zip:
        case Arch::ZipDescriptors: return {0, 18, 22};
        default: return {0, 7, 1};
    }
}

struct Damage {
    std::string what;
    std::string bytes;
};

// Every entry starts from a fresh copy of good, so each holds one kind of damage. For ZIP the size
// is changed in the local header alone, which leaves it at odds with the directory.
std::vector<Damage> damages_of(Arch a, const std::string& good) {
    Layout l = layout_of(a, good);
    auto with_size = [&](uint32_t v) {
        std::string s = good;
        set32(s, l.size_field, v);
        return s;
    };
    auto size_now = le32(reinterpret_cast<const unsigned char*>(good.data()) + l.size_field);
    std::vector<Damage> d = {
        {"cut inside the first header", good.substr(0, l.first + 9)},
        {"cut inside data", good.substr(0, good.size() / 2)},
        {"size one too big", with_size(size_now + 1)},
        {"size one too small", with_size(size_now - 1)},
        {"size far past the end", with_size(0x7FFFFFF0u)},
        {"size negative", with_size(0x80000000u)},
    };
    // Leaves one byte of the end: ARJ loses 3 of 4, ZIP 21 of 22. With the one-byte LZH end
    // nothing would be cut and the archive would still be good, so it is left out.
    if (l.end_len > 1) d.push_back({"cut one byte into the end", good.substr(0, good.size() - l.end_len + 1)});
    if (a == Arch::Zip) {
        std::string s = good;
        // Holds for an archive without a comment, where the end record is the last 22 bytes. The
        // directory offset is at 16 within it.
        std::size_t end = good.size() - 22;
        set32(s, end + 16, le32(reinterpret_cast<const unsigned char*>(good.data()) + end + 16) + 1);
        d.push_back({"directory offset moved", s});
        d.push_back({"end record gone", good.substr(0, end)});
    }
    return d;
}

// A fixture of its own, so that the damage tests get their own list of pairs and the FormatTest
// cases are not run again for it.
class DamageTest : public FormatTest {};

// A source bundle that is damaged is refused: today's bundle and the source
// stay as they were, one level-0 line says why.
TEST_P(DamageTest, DamagedSourceIsRefused) {
    const Pair p = GetParam();
    auto damages = damages_of(p.in, new_);
    // A missing end is damage only in a source, so it is added here and not in damages_of, which
    // also serves the destination test. ZIP has its "end record gone" there already.
    if (p.in != Arch::Zip) damages.push_back({"end gone", new_.substr(0, new_.size() - layout_of(p.in, new_).end_len)});
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.what);
        lay_out({{"0001000a.mo0", old_}});
        write_file(src("0001000a.th3"), d.bytes);
        clear_log();
        EXPECT_EQ(place(src("0001000a.th3")), Outcome::failed);
        EXPECT_TRUE(same_files(out_files(), (std::map<std::string, std::string>{{"0001000a.mo0", old_}})));
        EXPECT_EQ(read_file(src("0001000a.th3")), d.bytes);
        auto lines = log_lines();
        ASSERT_EQ(lines.size(), 2u);
        // rfind from position 0 can match only at the start, so this tests for a prefix. The word
        // " input " below tells a fault of the source from one of today's bundle.
        EXPECT_EQ(lines[1].rfind("! ", 0), 0u);
        EXPECT_NE(lines[1].find(" input "), std::string::npos) << lines[1];
    }
}

// A damaged destination bundle is refused just as well; one that merely ends
// without its end marker is appended to at its end.
TEST_P(DamageTest, DamagedDestinationIsRefused) {
    const Pair p = GetParam();
    for (const Damage& d : damages_of(p.out, old_)) {
        SCOPED_TRACE(d.what);
        lay_out({{"0001000a.mo0", d.bytes}});
        write_file(src("0001000a.th3"), new_);
        clear_log();
        EXPECT_EQ(place(src("0001000a.th3")), Outcome::failed);
        EXPECT_TRUE(same_files(out_files(), (std::map<std::string, std::string>{{"0001000a.mo0", d.bytes}})));
        EXPECT_EQ(read_file(src("0001000a.th3")), new_);
        auto lines = log_lines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_NE(lines[1].find(" output "), std::string::npos) << lines[1];
    }
    // A ZIP without its end record was refused in the loop above. For the others a wholly missing
    // end is accepted, while a partly cut one is refused: ARC may lack both end bytes but not just
    // one.
    if (p.out == Arch::Zip) return;
    std::size_t end_len = layout_of(p.out, old_).end_len;
    write_file(out("0001000a.mo0"), old_.substr(0, old_.size() - end_len));
    write_file(src("0001000a.th3"), new_);
    EXPECT_EQ(place(src("0001000a.th3")), Outcome::moved);
    std::string why;
    EXPECT_TRUE(archive_ok(p.out, out("0001000a.mo0"), &why)) << why;
    EXPECT_EQ(archive_members(p.out, out("0001000a.mo0")), names_of(old_members(), new_members()));
}

// A failed read or a short write at each call in turn: either the bundle is
// placed completely or every file is as it was.
TEST_P(FormatTest, FaultAtEachCallLeavesAllOrNothing) {
    const std::map<std::string, std::string> before = {{"0001000a.mo0", old_}};
    auto reset = [&] {
        lay_out(before);
        write_file(src("0001000a.th3"), new_);
    };
    // One run without faults gives the reference that later successful runs must match byte for
    // byte.
    reset();
    ASSERT_EQ(place(src("0001000a.th3")), Outcome::moved);
    const auto placed = out_files();
    struct Kind {
        const char* what;
        // Must be the operation that plan faults, because the loop below decides by this counter
        // whether call n was reached.
        FaultOp op;
        std::function<FaultPlan(int)> plan;
    } kinds[] = {
        {"failed read", FaultOp::Read, [](int n) { return fault_at(FaultOp::Read, n); }},
        {"short write", FaultOp::Write, [](int n) { return short_write_at(n, 1); }},
        {"failed seek", FaultOp::Seek, [](int n) { return fault_at(FaultOp::Seek, n); }},
        {"refused status query", FaultOp::Status, [](int n) { return fault_at(FaultOp::Status, n); }},
    };
    for (const Kind& k : kinds) {
        int refused = 0;
        for (int n = 1;; ++n) {
            SCOPED_TRACE(std::string(k.what) + " at call " + std::to_string(n));
            // Lays the files out while no fault is armed, so that call n is counted within place()
            // and not in the set-up.
            reset();
            fault_clear();
            fault_arm(k.plan(n));
            Outcome r = place(src("0001000a.th3"));
            // Taken before the checks below read files of their own. If place() makes 12 reads, n
            // = 1 to 12 are hit, and n = 13 is a run without a fault that is still checked and
            // then ends the loop.
            bool hit = fault_calls(k.op) >= n;
            fault_clear();
            EXPECT_EQ(read_file(src("0001000a.th3")), new_);
            // A run may succeed although its fault was hit, but then the result must be the
            // complete bundle.
            if (r == Outcome::moved) {
                EXPECT_TRUE(same_files(out_files(), placed));
            } else {
                ++refused;
                EXPECT_TRUE(same_files(out_files(), before));
            }
            if (!hit) break;
            // Stops the test if the number of calls never runs out.
            ASSERT_LT(n, 500);
        }
        // Without one refusal the faults had no effect, and the loop would have proved nothing.
        EXPECT_GT(refused, 0) << k.what;
    }
}

// Mixed pairs stay within one family, LZH levels or ZIP kinds, since only these merge. Formats of
// different families are covered by the format mismatch case below.
INSTANTIATE_TEST_SUITE_P(Archivers, FormatTest,
                         ::testing::Values(Pair{Arch::Arc, Arch::Arc}, Pair{Arch::Arj, Arch::Arj},
                                           Pair{Arch::Lzh0, Arch::Lzh0}, Pair{Arch::Lzh1, Arch::Lzh1},
                                           Pair{Arch::Lzh2, Arch::Lzh2}, Pair{Arch::Lzh0, Arch::Lzh2},
                                           Pair{Arch::Lzh2, Arch::Lzh1}, Pair{Arch::Zip, Arch::Zip},
                                           Pair{Arch::ZipDescriptors, Arch::Zip},
                                           Pair{Arch::Zip, Arch::ZipDescriptors}),
                         pair_name);

INSTANTIATE_TEST_SUITE_P(Archivers, DamageTest,
                         ::testing::Values(Pair{Arch::Arc, Arch::Arc}, Pair{Arch::Arj, Arch::Arj},
                                           Pair{Arch::Lzh0, Arch::Lzh0}, Pair{Arch::Lzh1, Arch::Lzh1},
                                           Pair{Arch::Lzh2, Arch::Lzh2}, Pair{Arch::Zip, Arch::Zip}),
                         pair_name);

// A whole copy into a new bundle, and one after a format mismatch, under
// the same faults.
TEST_F(BundleTest, FaultDuringAWholeCopyLeavesNothingBehind) {
    std::string arc = make_archive(dir_ / "w1", Arch::Arc, old_members());
    std::string zip = make_archive(dir_ / "w2", Arch::Zip, new_members());
    struct Case {
        const char* what;
        std::map<std::string, std::string> before;
    } cases[] = {
        {"new bundle", {}},
        {"empty bundle gives way", {{"0001000a.mo4", ""}}},
        {"format mismatch", {{"0001000a.mo0", arc}}},
    };
    // Here the source is copied whole and not merged, so a refusal must also bring back the empty
    // bundle that was to give way.
    for (const Case& c : cases) {
        for (FaultOp op : {FaultOp::Read, FaultOp::Write, FaultOp::Status}) {
            int refused = 0;
            for (int n = 1;; ++n) {
                SCOPED_TRACE(std::string(c.what) + " op " + std::to_string(static_cast<int>(op)) + " call " +
                             std::to_string(n));
                lay_out(c.before);
                write_file(src("0001000a.th3"), zip);
                fault_clear();
                fault_arm(op == FaultOp::Write ? short_write_at(n, 0) : fault_at(op, n));
                Outcome r = place(src("0001000a.th3"));
                bool hit = fault_calls(op) >= n;
                fault_clear();
                if (r == Outcome::failed) {
                    ++refused;
                    EXPECT_TRUE(same_files(out_files(), c.before));
                } else {
                    // Expected file counts: a new bundle gives 0 + 1 = 1, the empty one is
                    // replaced and stays at 1 + 0 = 1, and the mismatch keeps the ARC beside the
                    // new file, 1 + 1 = 2.
                    EXPECT_EQ(out_files().size(), c.before.size() + (c.before.count("0001000a.mo4") ? 0 : 1));
                }
                if (!hit) break;
                ASSERT_LT(n, 100);
            }
            EXPECT_GT(refused, 0);
        }
    }
}

}  // namespace
