// Member names when a bundle joins today's bundle: each format's names read
// from the headers its walk passes, a taken packet name given the next free
// one (data, CRCs and the other header unchanged, checked by the real
// testers), and a name that cannot change or cannot be read sending the
// whole bundle to the next digit with today's bundle as it was.
#include <gtest/gtest.h>

#include <cctype>
#include <sstream>

#include "bundle_fixture.h"
#include "bundles/archive_fixtures.h"
#include "bundles/member_names.h"
#include "store/le.h"

namespace {

std::string case_name(const ::testing::TestParamInfo<Arch>& p) {
    return arch_name(p.param);
}

// The bytes of one member, unpacked by a real unpacker.
std::string member_data(Arch a, const std::string& path, const std::string& member) {
    if (a == Arch::Arc) return run_peer({"nomarch", "-p", path, member}, "").out;
    return run_peer({"7zz", "e", "-so", path, member}, "").out;
}

// The member names lhasa reads from an LZH archive (lhasa passes over a
// member whose header fails its CRC without a word, and "lhasa t" then
// succeeds): the last word of each line between the two rules.
std::vector<std::string> lhasa_members(const std::string& path) {
    std::vector<std::string> names;
    std::istringstream s(run_peer({"lhasa", "l", path}, "").out);
    std::string line;
    int rules = 0;
    while (std::getline(s, line)) {
        if (line.rfind("----------", 0) == 0) {
            ++rules;
        } else if (rules == 1 && line.rfind(' ') != std::string::npos) {
            names.push_back(line.substr(line.rfind(' ') + 1));
        }
    }
    return names;
}

// A ZIP of stored members, each with its CRC, local header and directory
// entry, written by hand where the test needs what zip never writes (two
// members of one name, an empty name).
std::string stored_zip(const std::vector<Member>& members) {
    std::string body, dir;
    for (const Member& m : members) {
        uint32_t crc = arj_crc32(m.data);  // ARJ's and ZIP's CRC-32 are one
        std::string common;
        put16(common, 0);      // flags
        put16(common, 0);      // stored
        put16(common, 0);      // time
        put16(common, 0x21);   // 1980-01-01
        put32(common, crc);
        put32(common, static_cast<uint32_t>(m.data.size()));
        put32(common, static_cast<uint32_t>(m.data.size()));
        put16(common, static_cast<uint32_t>(m.name.size()));
        put16(common, 0);  // extra
        std::string local;
        put32(local, 0x04034B50);
        put16(local, 10);
        std::string entry;
        put32(entry, 0x02014B50);
        put16(entry, 0x031E);
        put16(entry, 10);
        entry += common;
        put16(entry, 0);  // comment
        put16(entry, 0);  // disk
        put16(entry, 0);  // internal attributes
        put32(entry, 0);  // external attributes
        put32(entry, static_cast<uint32_t>(body.size()));
        body += local + common + m.name + m.data;
        dir += entry + m.name;
    }
    std::string end;
    put32(end, 0x06054B50);
    put32(end, 0);
    put16(end, static_cast<uint32_t>(members.size()));
    put16(end, static_cast<uint32_t>(members.size()));
    put32(end, static_cast<uint32_t>(dir.size()));
    put32(end, static_cast<uint32_t>(body.size()));
    put16(end, 0);
    return body + dir + end;
}

// One archive holding the members of a, then those of b (made by the real
// archiver each), even where both hold a name: what no archiver writes.
std::string joined(Arch f, const std::string& a, const std::string& b) {
    const auto* bb = reinterpret_cast<const unsigned char*>(b.data());
    switch (f) {
        case Arch::Arc: return a.substr(0, a.size() - 2) + b;
        case Arch::Arj: return a.substr(0, a.size() - 4) + b.substr(4 + le16(bb + 2) + 4 + 2);
        case Arch::Lzh0:
        case Arch::Lzh1:
        case Arch::Lzh2: return a.substr(0, a.size() - 1) + b;
        default: return "";
    }
}

// Packets of the tosser's naming, with data that tells them apart.
Member packet(const std::string& name, uint32_t seed) {
    return {name, incompressible(300 + seed * 7, seed)};
}

class MemberNameTest : public BundleTest, public ::testing::WithParamInterface<Arch> {
protected:
    // An archive of the members by the real archiver (by hand for two
    // members of one name in a ZIP).
    std::string archive(const std::vector<Member>& members) {
        std::string work = dir_ / ("w" + std::to_string(++made_));
        bool twice = false;
        for (std::size_t i = 1; i < members.size(); ++i) twice = twice || members[i].name == members[0].name;
        if (!twice) return make_archive(work, GetParam(), members);
        if (GetParam() == Arch::Zip || GetParam() == Arch::ZipDescriptors) return stored_zip(members);
        std::string a = make_archive(work + "a", GetParam(), {members[0]});
        std::string b = make_archive(work + "b", GetParam(), std::vector<Member>(members.begin() + 1, members.end()));
        return joined(GetParam(), a, b);
    }

    // Checks today's bundle with the real testers, then that it holds the
    // members named, each with the data given.
    // (nomarch shows ARC names in lower case.)
    void expect_bundle(std::vector<Member> want) {
        const std::string path = out("0001000a.mo0");
        std::string why;
        EXPECT_TRUE(archive_ok(GetParam(), path, &why)) << why;
        if (GetParam() == Arch::Arc) {
            for (Member& m : want) {
                for (char& ch : m.name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            }
        }
        EXPECT_EQ(archive_members(GetParam(), path), names_of(want));
        if (GetParam() == Arch::Lzh0 || GetParam() == Arch::Lzh1 || GetParam() == Arch::Lzh2) {
            std::vector<std::string> lower = names_of(want);  // as lhasa shows names of one case
            for (std::string& n : lower) {
                for (char& ch : n) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            }
            EXPECT_EQ(lhasa_members(path), lower);
        }
        for (const Member& m : want) EXPECT_EQ(member_data(GetParam(), path, m.name), m.data) << m.name;
    }

    std::string tag() const {
        switch (GetParam()) {
            case Arch::Arc: return "Arc";
            case Arch::Arj: return "Arj";
            case Arch::Zip:
            case Arch::ZipDescriptors: return "Zip";
            default: return "Lzh";
        }
    }

    static std::string renamed_line(const std::string& was, const std::string& now) {
        return "+      " + was + " taken in 0001000A.MO0 as " + now + " 2:1/10";
    }

    int made_ = 0;
};

// The names of today's bundle are read from its headers and a taken packet
// name is given the next free one: the output's names, the renamed ones and
// those appended before all count, in either case.
TEST_P(MemberNameTest, TakenPacketNamesAreGivenFreeOnes) {
    const Member a = packet("2e221b01.pkt", 1), b = packet("2e221b02.pkt", 2);
    const Member c = packet("2e221b01.pkt", 3), d = packet("2e221b04.pkt", 4), e = packet("2E221B02.PKT", 5);
    write_file(out("0001000a.mo0"), archive({a, b}));
    write_file(src("0001000a.th3"), archive({c, d}));
    ASSERT_EQ(place(src("0001000a.th3")), Outcome::moved) << log_text();
    expect_bundle({a, b, {"2e221b03.pkt", c.data}, d});
    EXPECT_EQ(log_lines(), (std::vector<std::string>{"#      0001000A.MO0 -> OUT          " + tag() + " 2:1/10",
                                                     renamed_line("2e221b01.pkt", "2e221b03.pkt")}));
    EXPECT_EQ(list_dir(dir_ / "out"), std::vector<std::string>{"0001000a.mo0"});

    // A second bundle of the day meets the renamed member among the names.
    write_file(src("0001000a.we1"), archive({e}));
    clear_log();
    ASSERT_EQ(place(src("0001000a.we1")), Outcome::moved) << log_text();
    expect_bundle({a, b, {"2e221b03.pkt", c.data}, d, {"2E221B05.PKT", e.data}});
    ASSERT_EQ(log_lines().size(), 2u);
    EXPECT_EQ(log_lines()[1], renamed_line("2E221B02.PKT", "2E221B05.PKT"));
}

// Two members of one name in the source itself: the second is renamed.
TEST_P(MemberNameTest, TwoSourceMembersOfOneName) {
    const Member a = packet("2e221b01.pkt", 1), c = packet("2e221b05.pkt", 2), d = packet("2e221b05.pkt", 3);
    write_file(out("0001000a.mo0"), archive({a}));
    const std::string source = archive({c, d});
    write_file(src("0001000a.th3"), source);
    ASSERT_EQ(archive_members(GetParam(), src("0001000a.th3")), (std::vector<std::string>{c.name, d.name}));
    ASSERT_EQ(place(src("0001000a.th3")), Outcome::moved) << log_text();
    expect_bundle({a, c, {"2e221b06.pkt", d.data}});
    ASSERT_EQ(log_lines().size(), 2u);
    EXPECT_EQ(log_lines()[1], renamed_line("2e221b05.pkt", "2e221b06.pkt"));
    EXPECT_EQ(read_file(src("0001000a.th3")), source);
}

// A taken name that is no packet's cannot change without changing what the
// receiver makes of the file: the whole bundle starts the next digit, and
// today's bundle is as it was, although a member went into it before the
// taken one was met.
TEST_P(MemberNameTest, NameThatCannotChangeStartsTheNextBundle) {
    const std::string today = archive({{"a.txt", compressible(40, "alpha")}, packet("2e221b01.pkt", 1)});
    const std::string source = archive({packet("2e221b09.pkt", 2), {"a.txt", compressible(30, "other")}});
    write_file(out("0001000a.mo0"), today);
    write_file(src("0001000a.th3"), source);
    ASSERT_EQ(place(src("0001000a.th3")), Outcome::moved) << log_text();
    EXPECT_EQ(placed_, out("0001000A.MO1"));
    EXPECT_TRUE(same_files(out_files(), {{"0001000a.mo0", today}, {"0001000a.mo1", source}}));
    auto lines = log_lines();
    ASSERT_EQ(lines.size(), 3u) << log_text();
    EXPECT_EQ(lines[1], "+      a.txt        taken in 0001000A.MO0 next bundle 2:1/10");
    EXPECT_EQ(lines[2], "#      0001000A.MO1 -> OUT              2:1/10");
}

// A failed read or a short write at each call in turn while a member is
// renamed: the bundle is placed whole or every file is as it was.
TEST_P(MemberNameTest, FaultWhileRenamingLeavesAllOrNothing) {
    const std::string today = archive({packet("2e221b01.pkt", 1)});
    const std::string source = archive({packet("2e221b01.pkt", 2), packet("2e221b07.pkt", 3)});
    const std::map<std::string, std::string> before = {{"0001000a.mo0", today}};
    auto reset = [&] {
        lay_out(before);
        write_file(src("0001000a.th3"), source);
    };
    reset();
    ASSERT_EQ(place(src("0001000a.th3")), Outcome::moved);
    const auto placed = out_files();
    for (FaultOp op : {FaultOp::Read, FaultOp::Write}) {
        int refused = 0;
        for (int n = 1;; ++n) {
            SCOPED_TRACE((op == FaultOp::Read ? "failed read at call " : "short write at call ") + std::to_string(n));
            reset();
            fault_clear();
            fault_arm(op == FaultOp::Write ? short_write_at(n, 1) : fault_at(op, n));
            Outcome r = place(src("0001000a.th3"));
            bool hit = fault_calls(op) >= n;
            fault_clear();
            EXPECT_EQ(read_file(src("0001000a.th3")), source);
            if (r == Outcome::moved) {
                EXPECT_TRUE(same_files(out_files(), placed));
            } else {
                ++refused;
                EXPECT_TRUE(same_files(out_files(), before));
            }
            if (!hit) break;
            ASSERT_LT(n, 500);
        }
        EXPECT_GT(refused, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Archivers, MemberNameTest,
                         ::testing::Values(Arch::Arc, Arch::Arj, Arch::Lzh0, Arch::Lzh1, Arch::Lzh2, Arch::Zip,
                                           Arch::ZipDescriptors),
                         case_name);

// Today's bundle with a member name its headers do not hold readably: its
// names are unknown, so the bundle starts the next digit, as for another
// format, and today's bundle is left as it was.
TEST_F(BundleTest, UnreadableMemberNamesStartTheNextBundle) {
    std::string arc_unended = arc_member("2e221b01.pkt", "AAAA");
    arc_unended[2 + 12] = 'X';  // 13 characters, no 0 in the name field
    struct Case {
        const char* what;
        std::string today;
        std::string source;
    } cases[] = {
        {"ARC name field without its 0", arc_unended + ARC_END, arc_member("2e221b02.pkt", "BB") + ARC_END},
        {"ARC name empty in the source", arc_member("2e221b01.pkt", "AAAA") + ARC_END, arc_member("", "BB") + ARC_END},
        {"ARJ name empty", arj_header(2, "x.arj", "", {}, 0) + arj_header(0, "", "AAAA") + ARJ_END_HEADER,
         arj_header(2, "y.arj", "", {}, 0) + arj_header(0, "2e221b02.pkt", "BB") + ARJ_END_HEADER},
        {"LZH level 2 with an empty name extension", lzh_member(2, "", "AAAA") + std::string(1, '\0'),
         lzh_member(2, "2e221b02.pkt", "BB") + std::string(1, '\0')},
        {"LZH level 0 name longer than its header",
         [] {
             std::string m = lzh_member(0, "2e221b01.pkt", "AAAA");
             m[21] = 40;  // the name's length; the header's sum made good
             unsigned sum = 0;
             for (std::size_t i = 2; i < static_cast<unsigned char>(m[0]) + 2u; ++i) sum += static_cast<unsigned char>(m[i]);
             m[1] = static_cast<char>(sum & 0xFF);
             return m + std::string(1, '\0');
         }(),
         lzh_member(0, "2e221b02.pkt", "BB") + std::string(1, '\0')},
        {"ZIP empty name", stored_zip({{"", "AAAA"}}), stored_zip({{"2e221b02.pkt", "BB"}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        lay_out({{"0001000a.mo0", c.today}});
        write_file(src("0001000a.th3"), c.source);
        clear_log();
        ASSERT_EQ(place(src("0001000a.th3")), Outcome::moved) << log_text();
        EXPECT_TRUE(same_files(out_files(), {{"0001000a.mo0", c.today}, {"0001000a.mo1", c.source}}));
        auto lines = log_lines();
        ASSERT_EQ(lines.size(), 3u) << log_text();
        EXPECT_EQ(lines[1], "+      0001000A.MO0 member names unreadable, next bundle 2:1/10");
    }
}

// A source ZIP whose directory names one local header twice: renaming the
// second entry would write its name into the wrong place. Refused, every
// file as it was.
TEST_F(BundleTest, ZipDirectoryNamingOneMemberTwiceIsRefused) {
    const std::string today = stored_zip({{"2e221b01.pkt", "AAAA"}});
    const std::string one = stored_zip({{"2e221b01.pkt", "BBBB"}});
    const std::size_t end = one.size() - 22;
    const std::size_t dir = le32(reinterpret_cast<const unsigned char*>(one.data()) + end + 16);
    std::string twice = one.substr(0, end) + one.substr(dir, end - dir) + one.substr(end);
    std::size_t at = twice.size() - 22;
    for (std::size_t count : {at + 8, at + 10}) twice[count] = 2;
    set32(twice, at + 12, static_cast<uint32_t>(2 * (end - dir)));
    write_file(out("0001000a.mo0"), today);
    write_file(src("0001000a.th3"), twice);
    EXPECT_EQ(place(src("0001000a.th3")), Outcome::failed);
    EXPECT_TRUE(same_files(out_files(), {{"0001000a.mo0", today}}));
    auto lines = log_lines();
    ASSERT_EQ(lines.size(), 2u) << log_text();
    EXPECT_EQ(lines[1], "! Bad signature found in input ZIP file");
}

// Names are compared as an unpacker makes files of them: by their last part,
// in either case; a free name keeps the taken one's form.
TEST(MemberNames, FreeNamesKeepTheForm) {
    auto bytes = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
    struct Case {
        std::vector<std::string> taken;
        std::string name;
        bool added;
        std::string free;
    } cases[] = {
        {{"2e221b01.pkt"}, "2E221B01.PKT", false, "2E221B02.PKT"},
        {{"2e221b01.pkt", "2e221b02.pkt", "2E221B03.PKT"}, "2e221b01.pkt", false, "2e221b04.pkt"},
        {{"in/2e221b01.pkt"}, "out\\2e221b01.pkt", false, "out\\2e221b02.pkt"},
        {{"ffffffff.pkt", "00000000.pkt"}, "ffffffff.pkt", false, "00000001.pkt"},
        {{"2e221b01.pkt"}, "2e221b02.pkt", true, "2e221b03.pkt"},
        {{"a.txt"}, "A.TXT", false, ""},
        {{"2e221b0g.pkt"}, "2e221b0g.pkt", false, ""},
        {{"2e221b01.pk"}, "2e221b01.pk", false, ""},
        {{"12e221b01.pkt"}, "12e221b01.pkt", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemberNames names;
        for (const std::string& t : c.taken) names.add(bytes(t), static_cast<int32_t>(t.size()));
        EXPECT_EQ(names.add(bytes(c.name), static_cast<int32_t>(c.name.size())), c.added);
        EXPECT_EQ(names.free_name(bytes(c.name), static_cast<int32_t>(c.name.size())), c.free);
    }
}


// A stored LZH member of header level 1 whose name is in a name extension
// (the header's own name field holding another), with the header-CRC
// extension an archiver writes.
std::string lzh1_named_by_extension(const std::string& header_name, const std::string& name, const std::string& data) {
    std::string name_ext = std::string(1, '\x01') + name;
    std::string crc_ext("\x00\x00\x00", 3);
    std::size_t exts = (name_ext.size() + 2) + (crc_ext.size() + 2);
    std::string h;
    h += '\0';  // size, set below
    h += '\0';  // sum
    h += "-lh0-";
    put32(h, static_cast<uint32_t>(data.size() + exts));  // level 1: the extensions count in
    put32(h, static_cast<uint32_t>(data.size()));
    put32(h, 0x5E000000u);
    h += '\x20';
    h += '\x01';
    h += static_cast<char>(header_name.size());
    h += header_name;
    put16(h, lzh_crc16(data));
    h += 'U';
    std::size_t base = h.size() + 2;
    h[0] = static_cast<char>(base - 2);
    for (const std::string* e : {&name_ext, &crc_ext}) {
        put16(h, static_cast<uint32_t>(e->size() + 2));
        h += *e;
    }
    put16(h, 0);
    unsigned sum = 0;
    for (std::size_t i = 2; i < base; ++i) sum += static_cast<unsigned char>(h[i]);
    h[1] = static_cast<char>(sum & 0xFF);
    uint16_t crc = lzh_crc16(h);
    std::size_t crc_at = h.size() - 2 - 2;
    h[crc_at] = static_cast<char>(crc & 0xFF);
    h[crc_at + 1] = static_cast<char>(crc >> 8);
    return h + data;
}


// A level-1 LZH name in a name extension replaces the header's own: it is
// the name read from today's bundle, and the one renamed in a source member,
// whose header CRC is made good (lhasa refuses the member otherwise).
TEST_F(BundleTest, LzhLevel1NameExtensionIsTheName) {
    const std::string by_ext = lzh1_named_by_extension("x.pkt", "2e221b01.pkt", "EXTENSION") + std::string(1, '\0');
    const std::string plain = make_archive(dir_ / "w", Arch::Lzh1, {{"2e221b01.pkt", "PLAIN"}});
    ASSERT_FALSE(plain.empty());
    struct Case {
        const char* what;
        std::string today;
        std::string source;
        std::string first;   // the data of the bundle's 2e221b01.pkt
        std::string second;  // and of 2e221b02.pkt
    } cases[] = {
        {"name extension in today's bundle", by_ext, plain, "EXTENSION", "PLAIN"},
        {"name extension in the source", plain, by_ext, "PLAIN", "EXTENSION"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        lay_out({{"0001000a.mo0", c.today}});
        write_file(src("0001000a.th3"), c.source);
        clear_log();
        ASSERT_EQ(place(src("0001000a.th3")), Outcome::moved) << log_text();
        const std::string path = out("0001000a.mo0");
        std::string why;
        EXPECT_TRUE(archive_ok(Arch::Lzh1, path, &why)) << why;
        EXPECT_EQ(archive_members(Arch::Lzh1, path), (std::vector<std::string>{"2e221b01.pkt", "2e221b02.pkt"}));
        EXPECT_EQ(lhasa_members(path), (std::vector<std::string>{"2e221b01.pkt", "2e221b02.pkt"}));
        EXPECT_EQ(member_data(Arch::Lzh1, path, "2e221b01.pkt"), c.first);
        EXPECT_EQ(member_data(Arch::Lzh1, path, "2e221b02.pkt"), c.second);
        ASSERT_EQ(log_lines().size(), 2u);
        EXPECT_EQ(log_lines()[1], "+      2e221b01.pkt taken in 0001000A.MO0 as 2e221b02.pkt 2:1/10");
    }
}

}  // namespace
