// The format operations on hand-built archives: the edges of each walk and
// copy that no archiver writes, byte for byte, and the ZIP merge's counts,
// offsets, comments and directory limit on archives made by zip.
#include <gtest/gtest.h>

#include "bundle_fixture.h"
#include "bundles/archive_fixtures.h"
#include "bundles/bundle_format.h"
#include "platform/dos.h"
#include "store/le.h"

namespace {

// Joins pairs of small archives and compares the destination byte for byte, along with the source,
// the result and the log. Each Edge is one row of a format's table; EdgeTest::run writes its two
// archives under fixed names, places the source and checks what is left. The ZIP tests start from
// real archives, which with_comment and local lambdas alter, and view_zip reads back the counts
// and offsets. One LZH test calls the append directly and so has to commit the journal itself.
struct Edge {
    const char* what;
    std::string out;
    std::string in;
    std::string want;   // the destination afterwards; "" when refused
    std::string error;  // the level-0 line of a refusal
};

class EdgeTest : public BundleTest {
protected:
    // Runs the rows in order over the same two file names, each row replacing what the one before
    // left there. A row must therefore bring both archives whole and may not count on an earlier
    // result.
    void run(const Edge* begin, const Edge* end) {
        for (const Edge* e = begin; e != end; ++e) {
            SCOPED_TRACE(e->what);
            write_file(out("0001000a.mo0"), e->out);
            write_file(src("0001000a.th3"), e->in);
            // Emptied for each row, so that the line counts below are those of this placement
            // alone.
            clear_log();
            Outcome r = place(src("0001000a.th3"));
            // An empty want marks a refusal, so a row cannot ask for an empty destination.
            bool refused = e->want.empty();
            EXPECT_EQ(r, refused ? Outcome::failed : Outcome::moved);
            // A refusal must leave the destination exactly as it was written, with no second file
            // beside it; a half-done append would show here.
            EXPECT_TRUE(same_files(out_files(), {{"0001000a.mo0", refused ? e->out : e->want}}));
            // The source has to be unchanged after a success too: placing a bundle does not delete
            // it.
            EXPECT_EQ(read_file(src("0001000a.th3")), e->in);
            auto lines = log_lines();
            // A refusal adds one line to the one a success logs. This is an ASSERT because
            // lines[1] is read next; when it fails, run returns and the remaining rows are not
            // tried.
            ASSERT_EQ(lines.size(), refused ? 2u : 1u);
            if (refused) {
                EXPECT_EQ(lines[1], "! " + e->error);
            }
        }
    }
};

std::string junk(std::size_t n) {
    return incompressible(n, 99);
}

TEST_F(EdgeTest, Arc) {
    const std::string m1 = arc_member("a.pkt", "AAAA");
    const std::string m2 = arc_member("b.pkt", "BBBBBB");
    // A member without data: its size of 0 must not be taken for the end of the archive.
    const std::string m0 = arc_member("z.pkt", "");
    std::string negative = m1;
    // Offset 15 holds the member's packed size. Read as a signed number 0xFFFFFFF0 is -16, which
    // would send a walk backwards instead of on to the next header.
    set32(negative, 15, 0xFFFFFFF0u);
    // An ARC header has 29 bytes and the end marker two, which leaves 27 for the header's share of
    // the tail; 16384 more make one block. The last 100 bytes are there to show that the copy
    // stops, since want ends before them.
    const std::string tail = junk(27 + 16384 + 100);
    // The side at fault is the one the error names: out is walked to find where to append, in
    // while it is copied. The rows with m2 cut to 20 bytes or followed by "xy" fail in the input,
    // and the destination must still come back unchanged.
    const Edge edges[] = {
        {"output ends without its end marker", m1, m2 + ARC_END, m1 + m2 + ARC_END, ""},
        {"input holds only the end marker", m1 + ARC_END, ARC_END, m1 + ARC_END, ""},
        {"bytes behind the input's end marker: a header's and a block's worth", m1 + ARC_END, m2 + ARC_END + tail,
         m1 + m2 + ARC_END + tail.substr(0, 27 + 16384), ""},
        {"member of size 0", m1 + ARC_END, m0 + ARC_END, m1 + m0 + ARC_END, ""},
        {"old bytes behind the output's end marker go", m1 + ARC_END + "old", m2 + ARC_END, m1 + m2 + ARC_END, ""},
        {"method 0x80 in the output", arc_member("a.pkt", "AAAA", 0x80) + ARC_END, m2 + ARC_END, "",
         "Bad signature found in output ARC file"},
        {"method 0xFF in the input", m1 + ARC_END, arc_member("b.pkt", "BB", 0xFF) + ARC_END, "",
         "Bad signature found in input ARC file"},
        {"negative size in the output", negative + ARC_END, m2 + ARC_END, "", "Bad signature found in output ARC file"},
        {"output member cut short", m1 + m2.substr(0, m2.size() - 1), m2 + ARC_END, "",
         "Error advancing output ARC file"},
        {"input ends before its end marker", m1 + ARC_END, m2, "", "Error at end of input ARC file"},
        {"input cut inside a header", m1 + ARC_END, m2.substr(0, 20), "", "Error at end of input ARC file"},
        {"not a header in the input", m1 + ARC_END, m2 + "xy", "", "Bad signature found in input ARC file"},
    };
    run(std::begin(edges), std::end(edges));
}

TEST_F(EdgeTest, Arj) {
    // Offset 16 of a main header is its time: never a length.
    const std::string main = arj_header(2, "x.arj", "", {}, 0x5A2B3C4D);
    // Its name and time differ from those of main, so an input main header copied by mistake would
    // show in the destination's bytes.
    const std::string main2 = arj_header(2, "y.arj", "", {}, 0x12345678);
    const std::string f1 = arj_header(0, "a.pkt", "AAAA");
    const std::string f2 = arj_header(0, "b.pkt", "BBBBBB");
    // Two extended headers, so that a walk which stops after the first would look for the next
    // member in the wrong place.
    const std::string fx = arj_header(0, "c.pkt", "CC", {"first", "second"});
    const std::string fy = arj_header(0, "d.pkt", "CC", {"first", "second"});  // fx under another name
    std::string too_big = f1;
    // The size is stored low byte first: 0x3F * 256 + 0xF7 = 16375. The id and size before it (4
    // bytes), the CRC (4) and the first extended size (2) bring the header to 16385 bytes, one
    // more than BLOCK_SIZE.
    too_big[2] = static_cast<char>(0xF7);  // basic size 16375: more than the buffer holds
    too_big[3] = static_cast<char>(0x3F);
    std::string bad_crc = f1;
    bad_crc[10] = static_cast<char>(bad_crc[10] ^ 0x40);  // a byte of the basic header, its CRC kept
    std::string bad_main = main2;
    // One flipped bit under an unchanged CRC. The input's main header is not copied, yet it is
    // still checked, and a wrong one refuses the whole merge.
    bad_main[20] = static_cast<char>(bad_main[20] ^ 0x01);
    // Both archives have to open with a main header, even though only the output's is kept. Unlike
    // in the ARC and LZH tables, bytes behind the input's end header are dropped: the row ending
    // in "xx" wants the end header last.
    const Edge edges[] = {
        {"main header passed over, members behind the output's", main + f1 + ARJ_END_HEADER,
         main2 + f2 + ARJ_END_HEADER, main + f1 + f2 + ARJ_END_HEADER, ""},
        {"input holds its main header and the end only", main + f1 + ARJ_END_HEADER, main2 + ARJ_END_HEADER,
         main + f1 + ARJ_END_HEADER, ""},
        {"every type-2 header of the input is passed over", main + ARJ_END_HEADER, main2 + f1 + main + f2 + ARJ_END_HEADER,
         main + f1 + f2 + ARJ_END_HEADER, ""},
        {"extended headers walked and copied as a chain", main + fx + ARJ_END_HEADER, main2 + fy + ARJ_END_HEADER,
         main + fx + fy + ARJ_END_HEADER, ""},
        {"output ends without its end header", main + f1, main2 + f2 + ARJ_END_HEADER, main + f1 + f2 + ARJ_END_HEADER,
         ""},
        {"bytes behind the input's end header are not copied", main + ARJ_END_HEADER, main2 + f2 + ARJ_END_HEADER + "xx",
         main + f2 + ARJ_END_HEADER, ""},
        {"old bytes behind the output's end header go", main + ARJ_END_HEADER + junk(100), main2 + f2 + ARJ_END_HEADER,
         main + f2 + ARJ_END_HEADER, ""},
        {"basic header larger than the buffer", main + too_big + ARJ_END_HEADER, main2 + f2 + ARJ_END_HEADER, "",
         "Bad signature found in output ARJ file"},
        {"output member cut short", main + f1.substr(0, f1.size() - 1), main2 + f2 + ARJ_END_HEADER, "",
         "Error advancing output ARJ file"},
        {"no header id in the input", main + ARJ_END_HEADER, main2 + "PK" + f2, "", "Bad signature found in input ARJ file"},
        {"input ends before its end header", main + ARJ_END_HEADER, main2 + f2, "", "Error at end of input ARJ file"},
        {"input's main header cut", main + ARJ_END_HEADER, main2.substr(0, main2.size() - 1), "",
         "Error advancing input ARJ file"},
        {"output of the end header alone", ARJ_END_HEADER, main2 + f2 + ARJ_END_HEADER, "",
         "Bad signature found in output ARJ file"},
        {"output whose main header was cut out", f1 + ARJ_END_HEADER, main2 + f2 + ARJ_END_HEADER, "",
         "Bad signature found in output ARJ file"},
        {"input without its main header", main + ARJ_END_HEADER, f2 + ARJ_END_HEADER, "",
         "Bad signature found in input ARJ file"},
        {"input of the end header alone", main + ARJ_END_HEADER, ARJ_END_HEADER, "",
         "Bad signature found in input ARJ file"},
        {"output header CRC wrong", main + bad_crc + ARJ_END_HEADER, main2 + f2 + ARJ_END_HEADER, "",
         "Bad signature found in output ARJ file"},
        {"input main header CRC wrong", main + ARJ_END_HEADER, bad_main + f2 + ARJ_END_HEADER, "",
         "Bad signature found in input ARJ file"},
    };
    run(std::begin(edges), std::end(edges));
}

TEST_F(EdgeTest, Lzh) {
    const std::string l0 = lzh_member(0, "a.pkt", "AAAA");
    const std::string l1 = lzh_member(1, "b.pkt", "BBBBBB");
    const std::string l2 = lzh_member(2, "c.pkt", "CCC");
    const std::string lx = lzh_member(0, "d.pkt", "DD", "-lhX-");
    // Built from a count and a character, because a string made from the literal "\0" would be
    // empty.
    const std::string end(1, '\0');
    std::string level3 = lzh_member(0, "e.pkt", "E");
    // The level byte stands at offset 20 whatever the header's level, so this alone turns the
    // member into one of level 3.
    level3[20] = 3;
    std::string bad_sum = l1;
    // Byte 1 of a level-1 header is the sum over the header, now one too high.
    bad_sum[1] = static_cast<char>(bad_sum[1] + 1);
    std::string size_one = l0;
    // Byte 0 is the header's size. A 1 is not the end byte, but is far too small for a header, so
    // it must be refused and not taken as the end.
    size_one[0] = 1;
    // The last 50 bytes lie past what is carried over and must be missing from the destination.
    const std::string tail = junk(22 + 16384 + 50);
    // A level-2 header begins with its size in two bytes, low first: 256 is 00 01 and 512 is 00
    // 02. What follows the 0 byte has to be checked as a header before the 0 may count as the end.
    const std::string s256 = lzh_level2_sized("f.pkt", "FFFFF", 256);
    const std::string s512 = lzh_level2_sized("g.pkt", junk(700), 512);
    std::string s256_bad = s256;
    // Byte 40 lies inside the 256-byte header, so its CRC no longer fits and the leading 0 is read
    // as the end byte.
    s256_bad[40] = static_cast<char>(s256_bad[40] ^ 0x01);
    // With its CRC broken this is no member but an end byte with bytes behind it. The 512 header
    // bytes and two of data are fewer than the 22 + 16384 carried over behind an end byte, so the
    // destination gets them all.
    std::string s512_bad_tail = lzh_level2_sized("h.pkt", "HH", 512);
    s512_bad_tail[100] = static_cast<char>(s512_bad_tail[100] ^ 0x01);
    // The text with the signature behind a 0 is given its length, 7, or the string would stop at
    // that first 0 and the row would test nothing of the kind.
    const Edge edges[] = {
        {"headers of levels 0, 1 and 2 walked and copied", l0 + end, l1 + l2 + end, l0 + l1 + l2 + end, ""},
        {"output ends without its end byte", l2, l0 + end, l2 + l0 + end, ""},
        {"bytes behind the input's end byte: a header's and a block's worth", l0 + end, l1 + end + tail,
         l0 + l1 + end + tail.substr(0, 22 + 16384), ""},
        {"the method digit is not looked at", l0 + end, lx + end, l0 + lx + end, ""},
        {"a 0 byte ends the output even with a signature behind it", l0 + std::string("\0\x1F-lh0-", 7) + junk(40), l1 + end,
         l0 + l1 + end, ""},
        {"header level 3", l0 + end, level3 + end, "", "Bad signature found in input LZH file"},
        {"header checksum wrong", l0 + end, bad_sum + end, "", "Bad signature found in input LZH file"},
        {"header size byte 1", size_one + end, l1 + end, "", "Bad signature found in output LZH file"},
        {"output member cut short", l0 + l1.substr(0, l1.size() - 1), l2 + end, "", "Error positioning output LZH file"},
        {"input ends before its end byte", l0 + end, l1 + l2, "", "Error at end of input LZH file"},
        {"input cut inside a header", l0 + end, l1.substr(0, 15), "", "Error at end of input LZH file"},
        // A level-2 header size of 256 or 512 has a first byte of 0, like the end byte.
        {"output level-2 header of 256 bytes", s256 + end, l1 + end, s256 + l1 + end, ""},
        {"output level-2 header of 512 bytes", l0 + s512 + end, l1 + end, l0 + s512 + l1 + end, ""},
        {"input level-2 header of 256 bytes", l0 + end, s256 + l1 + end, l0 + s256 + l1 + end, ""},
        {"input level-2 header of 512 bytes", l0 + end, l1 + s512 + end, l0 + l1 + s512 + end, ""},
        {"a 0 byte with a level-2 header whose CRC is wrong ends the output", l0 + s256_bad + end, l1 + end,
         l0 + l1 + end, ""},
        {"a 0 byte with a level-2 header whose CRC is wrong is the input's end", l0 + end, s512_bad_tail, l0 + s512_bad_tail,
         ""},
    };
    run(std::begin(edges), std::end(edges));
}

// An input of the end byte alone is too short for the LZH test, so the
// placement copies it as a bundle of another format; the append itself just
// writes the end byte again.
TEST_F(BundleTest, LzhAppendOfTheEndByteAlone) {
    const std::string l0 = lzh_member(0, "a.pkt", "AAAA");
    // The "old" behind the end byte must be gone afterwards, which shows that the append cuts the
    // file after what it wrote.
    write_file(out("0001000a.mo0"), l0 + std::string(1, '\0') + "old");
    write_file(src("in"), std::string(1, '\0'));
    DosFile o = open_file(out("0001000a.mo0"), DOS_O_RDWR);
    DosFile i = open_file(src("in"), DOS_O_RDONLY);
    EXPECT_EQ(LZH_BUNDLE.append(*job_, std::move(o), std::move(i), out("0001000a.mo0"), nullptr), Outcome::moved);
    // The append was called without place around it, so the test ends the operation itself before
    // it looks at the destination.
    EXPECT_EQ(job_->journal.commit(), DosError::none);
    EXPECT_EQ(read_file(out("0001000a.mo0")), l0 + std::string(1, '\0'));
}

// The fields of a ZIP archive's end record and directory.
struct ZipView {
    uint16_t disk_count = 0;
    uint16_t total_count = 0;
    uint32_t dir_size = 0;
    uint32_t dir_offset = 0;
    uint16_t comment_len = 0;
    // Where the end record starts; stays 0, like every other field, when none is found.
    std::size_t end_at = 0;
    std::vector<uint32_t> offsets;  // of each entry's local header
};

// Reads the end record and then walks the directory it points to. z must have at least 22 bytes,
// the size of an end record without a comment, as the search starts that far from the end.
ZipView view_zip(const std::string& z) {
    ZipView v;
    const auto* b = reinterpret_cast<const unsigned char*>(z.data());
    // The search goes backwards, so the last signature in the file counts. The comments made here
    // hold only the letter c and cannot be mistaken for one.
    for (std::size_t at = z.size() - 22;; --at) {
        if (le32(b + at) == 0x06054B50) {
            v.end_at = at;
            break;
        }
        // Tested before the step down, because at is unsigned and would wrap below 0.
        if (at == 0) return v;
    }
    const unsigned char* e = b + v.end_at;
    v.disk_count = le16(e + 8);
    v.total_count = le16(e + 10);
    v.dir_size = le32(e + 12);
    v.dir_offset = le32(e + 16);
    v.comment_len = le16(e + 20);
    for (std::size_t at = v.dir_offset; at < v.dir_offset + v.dir_size;) {
        v.offsets.push_back(le32(b + at + 42));
        // An entry has 46 fixed bytes, then its name, extra field and comment, whose lengths stand
        // at 28, 30 and 32. A five-letter name with nothing else makes 51 bytes.
        at += 46 + le16(b + at + 28) + le16(b + at + 30) + le16(b + at + 32);
    }
    return v;
}

// Gives z a comment of n bytes. z must end with its end record and have no comment yet, and n may
// be at most 65535, the most the two length bytes hold.
std::string with_comment(const std::string& z, std::size_t n) {
    std::string s = z;
    std::size_t end = view_zip(z).end_at;
    // Low byte first: 300 is 0x012C, stored as 2C 01.
    s[end + 20] = static_cast<char>(n & 0xFF);
    s[end + 21] = static_cast<char>(n >> 8);
    return s + std::string(n, 'c');
}

TEST_F(BundleTest, ZipCountsOffsetsAndComments) {
    const std::string old_zip = make_archive(dir_ / "w1", Arch::Zip, old_members());
    const std::string new_zip = make_archive(dir_ / "w2", Arch::Zip, new_members());
    ASSERT_FALSE(old_zip.empty());
    // Taken before the comments are added; a comment changes neither the counts nor the
    // directory's size and offset.
    const ZipView o = view_zip(old_zip);
    const ZipView n = view_zip(new_zip);
    // Both comments go: the output's is dropped, the input's not carried.
    write_file(out("0001000a.mo0"), with_comment(old_zip, 300));
    write_file(src("0001000a.th3"), with_comment(new_zip, 200));
    ASSERT_EQ(place(src("0001000a.th3")), Outcome::moved);
    const std::string merged = read_file(out("0001000a.mo0"));
    const ZipView m = view_zip(merged);
    EXPECT_EQ(m.disk_count, o.disk_count + n.disk_count);
    // Three old members and two new ones.
    EXPECT_EQ(m.total_count, 5);
    EXPECT_EQ(m.dir_size, o.dir_size + n.dir_size);
    // The input's members take the place where the output's directory stood, and the joined
    // directory follows them.
    EXPECT_EQ(m.dir_offset, o.dir_offset + n.dir_offset);
    EXPECT_EQ(m.comment_len, 0);
    // The 22 bytes of the end record close the file, so nothing is left of either comment.
    EXPECT_EQ(m.end_at + 22, merged.size());
    // Checked with ASSERT, since the loops below index five offsets.
    ASSERT_EQ(m.offsets.size(), 5u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(m.offsets[i], o.offsets[i]);
    // Each input member moves up by the length of the output's members: with the output's
    // directory at 400, a member at 60 is now at 460.
    for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(m.offsets[3 + i], n.offsets[i] + o.dir_offset);
    std::string why;
    EXPECT_TRUE(archive_ok(Arch::Zip, out("0001000a.mo0"), &why)) << why;
}

TEST_F(EdgeTest, ZipDirectoryTailOfAnySize) {
    const std::string a = make_archive(dir_ / "w1", Arch::Zip, old_members());
    const std::string b = make_archive(dir_ / "w2", Arch::Zip, new_members());
    ASSERT_FALSE(a.empty());
    // Directory, end record and comment together: past 65535 bytes as well.
    auto fill = [](const std::string& z, std::size_t tail) {
        ZipView v = view_zip(z);
        // The comment fills what the directory and the 22-byte end record leave: a directory of
        // 150 bytes and a tail of 65535 need 65363. A tail of 65536 thus still has a comment whose
        // length fits its two bytes.
        return with_comment(z, tail - v.dir_size - 22);
    };
    // The counts at their most: the sign of a ZIP64 archive.
    auto zip64_counts = [](const std::string& z) {
        std::string s = z;
        std::size_t end = view_zip(z).end_at;
        // Bytes 8 to 11 are the two 16-bit counts, so both become 0xFFFF.
        for (std::size_t i : {8, 9, 10, 11}) s[end + i] = '\xFF';
        return s;
    };
    // Counts that do not match the directory would pass on into the joined end record.
    auto count_off = [](const std::string& z) {
        std::string s = z;
        std::size_t end = view_zip(z).end_at;
        // Adds one to the low byte of both counts, which still agree with each other; only a count
        // of the directory's entries can tell that they are wrong.
        for (std::size_t i : {8, 10}) s[end + i] = static_cast<char>(s[end + i] + 1);
        return s;
    };
    const std::string a_max = fill(a, 65535);
    const std::string b_max = fill(b, 65535);
    const ZipView va = view_zip(a);
    std::string want = a.substr(0, va.dir_offset);
    {
        // What the merge of a and b gives, comments aside.
        write_file(out("0001000a.mo0"), a);
        write_file(src("0001000a.th3"), b);
        ASSERT_EQ(place(src("0001000a.th3")), Outcome::moved);
        // The plain merge supplies the expected bytes, so the first four rows prove only that the
        // size of the tail makes no difference. That the merge itself is right is the matter of
        // ZipCountsOffsetsAndComments.
        want = read_file(out("0001000a.mo0"));
    }
    // The last two rows take the end record away: one cuts the archive where the record starts,
    // the other leaves 21 bytes, one fewer than the record needs.
    const Edge edges[] = {
        {"output tail of 65535 bytes", a_max, b, want, ""},
        {"input tail of 65535 bytes", a, b_max, want, ""},
        {"output tail of 65536 bytes", fill(a, 65536), b, want, ""},
        {"input tail of 65536 bytes", a, fill(b, 65536), want, ""},
        {"output end record of the ZIP64 form", zip64_counts(a), b, "", "ZIP64 output ZIP file not supported"},
        {"output counts one more member than its directory holds", count_off(a), b, "",
         "Bad signature found in output ZIP file"},
        {"input counts one more member than its directory holds", a, count_off(b), "",
         "Bad signature found in input ZIP file"},
        {"input end record of the ZIP64 form", a, zip64_counts(b), "", "ZIP64 input ZIP file not supported"},
        {"output without an end record", a.substr(0, va.end_at), b, "", "Bad signature found in output ZIP file"},
        {"output shorter than an end record", a.substr(0, 21), b, "", "Bad signature found in output ZIP file"},
    };
    run(std::begin(edges), std::end(edges));
}

}  // namespace
