// Damaged input through the built program: packets and bundles that are not
// what their names say are refused before they are joined to good mail, the
// destination left byte for byte, the source where it lies, one clear line;
// archive headers that look like an end; a log that names the configuration.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bundles/archive_fixtures.h"
#include "store/le.h"
#include "support/log_line.h"
#include "support/packets.h"
#include "support/test_support.h"

namespace {

// Monday 2024-01-01 12:00 UTC on the program's clock (a test build).
const char* const MONDAY = "clock=1704110400";

// Counts whole-text matches, so an expected text must carry its leading spaces and the complete
// wording; a line that merely contains it does not count.
int count_of(const std::vector<std::string>& texts, const std::string& t) {
    return static_cast<int>(std::count(texts.begin(), texts.end(), t));
}

// Each tag becomes one netmail, and size is handed to all of them alike. An empty list still gives
// a packet: the 58-byte header and the two-byte end marker, 60 bytes in all.
std::string packet_of(std::initializer_list<const char*> tags, std::size_t size = 0) {
    Packet p;
    for (const char* t : tags) p.messages.push_back(netmail(t, size));
    return make_packet(p);
}

// The DOS form of a host folder, as the program prints it.
std::string dos_form(const std::string& host) {
    std::string d = host;
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char above 127 may have.
    for (char& c : d) c = c == '/' ? '\\' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The closing backslash lets a caller append a file name directly, as "/tmp/a" becomes
    // "\TMP\A\" and then "\TMP\A\00010002.OUT".
    return d + "\\";
}

// Every test gets its own temporary folder with an empty source and destination. A test stages
// files, calls run() and then compares folders and log; tests that loop over cases must clear
// leftovers themselves, since the fixture is set up once per test and not per case.
class DamagedInputTest : public testing::Test {
protected:
    void SetUp() override {
        make_dir(src_);
        make_dir(dst_);
    }
    RunResult run() {
        // The configuration is written anew for each run, with NOWAIT and a single COPY from
        // source to destination. The log has an absolute name, so texts() and log_text() find it
        // again in the same folder.
        write_file(t_ / "tarnwick.cfg", "NOWAIT\nLOG " + t_.path() + "/tw.log\nCOPY 2 " + src_ + " " + dst_ + "\n");
        // The fixed clock makes the run take place on a Monday, so .mo0 is the bundle of the day
        // on whatever date the test is run.
        return run_tarnwick({}, t_.path(), {{"TARNWICK_FAULTS", MONDAY}});
    }
    std::vector<std::string> texts() { return log_texts(read_file(t_ / "tw.log")); }
    std::string log_text() { return read_file(t_ / "tw.log"); }
    // Node 1/10's bundle of the day in the destination and a new one in the
    // source, each listed in its outbound's flow file.
    void stage_bundles(const std::string& old_bundle, const std::string& new_bundle) {
        // The name holds net and node as four hex digits each: 0001 and 000a stand for 1/10, which
        // the log prints as 2:1/10.
        write_file(dst_ + "/0001000a.mo0", old_bundle);
        write_file(dst_ + "/0001000a.flo", "#" + dst_ + "/0001000a.mo0\n");
        // The source bundle has another day's extension on purpose: it is expected to be joined to
        // the .mo0 file of the run's day and not to keep its own name.
        write_file(src_ + "/0001000a.th3", new_bundle);
        write_file(src_ + "/0001000a.flo", "#" + src_ + "/0001000a.th3\n");
    }

    // Must stay declared before src_ and dst_, whose initializers use it; members are initialized
    // in order of declaration.
    TempDir t_;
    std::string src_ = t_ / "tosser/out";
    std::string dst_ = t_ / "binkd/outb";
};

std::string random_bytes(std::size_t n) {
    return incompressible(n, 4242);
}

TEST_F(DamagedInputTest, APacketThatFailsThePacketTestIsNeitherMergedNorDeleted) {
    const std::string good = packet_of({"old a", "old b"}, 100);
    std::string wrong_type = packet_of({"new"});
    // Byte 18 is the low byte of the little-endian type word, so the type goes from 2 to 1 while
    // length and end marker stay good.
    wrong_type[18] = 1;
    std::string no_end = packet_of({"new"});
    // Spoils only the second of the two zero bytes that end a packet; the length stays the same,
    // so a size check alone would not notice.
    no_end[no_end.size() - 1] = 'x';
    // Each case breaks one rule of the packet test. The 59-byte source is 57 header bytes and two
    // zeros: it ends correctly but is one byte short of the smallest packet, 60. The 58-byte
    // destination is a bare header without an end marker, yet the line expected there names the
    // source.
    struct Case {
        const char* what;
        std::string dest;  // "" when there is none
        std::string source;
        bool source_bad;   // else the destination is the bad one
    } cases[] = {
        {"200 random bytes behind a good packet", good, random_bytes(200), true},
        {"23 bytes behind a good packet", good, random_bytes(23), true},
        {"23 bytes with no destination", "", random_bytes(23), true},
        {"59 bytes behind a good packet", good, packet_of({"x"}).substr(0, 57) + std::string(2, '\0'), true},
        {"type word not 2", good, wrong_type, true},
        {"no zero end marker", good, no_end, true},
        {"30 bytes over a 58-byte destination", good.substr(0, 58), random_bytes(30), true},
        {"good packet behind 200 random bytes", random_bytes(200), packet_of({"new"}), false},
        {"good packet behind a destination without its end marker", good.substr(0, good.size() - 2),
         packet_of({"new"}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A destination left by the previous case would turn the case without one into a join. The
        // source needs no clearing, as its single file is overwritten below.
        for (const std::string& n : list_dir(dst_)) std::remove((dst_ + "/" + n).c_str());
        if (!c.dest.empty()) write_file(dst_ + "/00010002.out", c.dest);
        write_file(src_ + "/00010002.out", c.source);
        // The log is emptied so that the counts below belong to this run alone.
        write_file(t_ / "tw.log", "");

        RunResult r = run();
        // Mail left in the source by a refusal: the exit code says so (it is
        // not waited for, see below: waiting would not mend the file).
        EXPECT_EQ(r.exit_code, 255) << r.err;
        EXPECT_EQ(r.err.find("NOWAIT was specified"), std::string::npos) << r.err;
        EXPECT_EQ(read_file(src_ + "/00010002.out"), c.source);
        // Comparing the whole listing also catches temporary or lock files left beside the packet.
        EXPECT_EQ(list_dir(src_), std::vector<std::string>{"00010002.out"});
        if (c.dest.empty()) {
            // With no destination to join to, a bad packet must not be moved across under its own
            // name either.
            EXPECT_TRUE(list_dir(dst_).empty());
        } else {
            EXPECT_EQ(list_dir(dst_), std::vector<std::string>{"00010002.out"});
            EXPECT_EQ(read_file(dst_ + "/00010002.out"), c.dest);
        }
        // The log has to name the side that is bad, so the folder follows source_bad while the
        // file name is the same on both sides.
        std::string bad = (c.source_bad ? dos_form(src_) : dos_form(dst_)) + "00010002.OUT";
        EXPECT_EQ(count_of(texts(), "Bad packet " + bad + ": not a type-2 packet, left alone"), 1) << log_text();
        EXPECT_EQ(log_text().find("Copy"), std::string::npos) << log_text();
    }
}

// The counterpart of the refusals: a packet without messages is valid on either side of a join.
// Both pairs go through one run.
TEST_F(DamagedInputTest, GoodPacketsOfEverySizeStillJoin) {
    // The smallest packets that pass: a header and an end marker.
    const std::string empty_packet = packet_of({});
    ASSERT_EQ(empty_packet.size(), 60u);
    write_file(dst_ + "/00010002.out", empty_packet);
    write_file(src_ + "/00010002.out", packet_of({"new"}));
    write_file(dst_ + "/00010003.out", packet_of({"old"}));
    write_file(src_ + "/00010003.out", empty_packet);
    RunResult r = run();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(list_dir(src_).empty());
    // A join keeps the destination's header, drops its two-byte end marker and adds the source
    // from byte 58 on. Here the destination is left with its 58 header bytes, and the source's
    // message and end marker follow.
    EXPECT_EQ(read_file(dst_ + "/00010002.out"), empty_packet.substr(0, 58) + packet_of({"new"}).substr(58));
    // Joining an empty packet changes nothing: the old end marker is dropped and the source's own,
    // its only content after the header, takes its place.
    EXPECT_EQ(read_file(dst_ + "/00010003.out"), packet_of({"old"}));
}

// A real archive of the members with a hand-made member in front whose
// level-2 header is header_size bytes long.
std::string lzh_with_sized_header(const std::string& work, const std::vector<Member>& members, const Member& front,
                                  std::size_t header_size) {
    std::string archive = make_archive(work, Arch::Lzh2, members);
    // An empty result means that the archive could not be made; it is passed on so that the
    // caller's assertion stops the test before a lone front member is taken for a bundle.
    if (archive.empty()) return "";
    return lzh_level2_sized(front.name, front.data, header_size) + archive;
}

// A level-2 header starts with its total size as a 16-bit little-endian word. 256 is stored as 00
// 01 and 512 as 00 02, so the first byte is zero, just like the byte that ends an LZH archive. A
// reader that looks at this byte alone would stop here and lose the members behind it.
TEST_F(DamagedInputTest, LzhHeadersOf256And512BytesAreNoEnd) {
    if (!have_program("jlha") || !have_program("lhasa")) GTEST_SKIP() << "jlha and lhasa are needed";
    const Member f{"f.txt", compressible(20, "foxtrot")};
    const Member g{"g.bin", incompressible(900, 5)};
    struct Case {
        std::size_t out_header;
        std::size_t in_header;
    } cases[] = {{256, 512}, {512, 256}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.out_header) + " / " + std::to_string(c.in_header));
        for (const std::string& n : list_dir(dst_)) std::remove((dst_ + "/" + n).c_str());
        // The size is part of the work folder's name, so the two cases build in o256 and n512,
        // then in o512 and n256, and never find each other's files.
        std::string old_bundle =
            lzh_with_sized_header(t_ / ("o" + std::to_string(c.out_header)), old_members(), f, c.out_header);
        std::string new_bundle =
            lzh_with_sized_header(t_ / ("n" + std::to_string(c.in_header)), new_members(), g, c.in_header);
        ASSERT_FALSE(old_bundle.empty());
        ASSERT_FALSE(new_bundle.empty());
        stage_bundles(old_bundle, new_bundle);
        std::string why;
        // lhasa reads such archives: they are good ones.
        ASSERT_TRUE(archive_ok(Arch::Lzh2, dst_ + "/0001000a.mo0", &why)) << why;
        ASSERT_TRUE(archive_ok(Arch::Lzh2, src_ + "/0001000a.th3", &why)) << why;
        write_file(t_ / "tw.log", "");

        RunResult r = run();
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_TRUE(list_dir(src_).empty());
        std::string merged = read_file(dst_ + "/0001000a.mo0");
        // Only the destination's single end byte goes; the source follows whole and brings its own
        // end byte.
        EXPECT_EQ(merged.size(), old_bundle.size() - 1 + new_bundle.size()) << "nothing lost, nothing cut";
        EXPECT_TRUE(archive_ok(Arch::Lzh2, dst_ + "/0001000a.mo0", &why)) << why;
        // The order matters as well: destination members first, the hand-made one leading, then
        // the source's in the same way.
        std::vector<std::string> want{f.name};
        for (const Member& m : old_members()) want.push_back(m.name);
        want.push_back(g.name);
        for (const Member& m : new_members()) want.push_back(m.name);
        EXPECT_EQ(archive_members(Arch::Lzh2, dst_ + "/0001000a.mo0"), want);
        EXPECT_EQ(count_of(texts(), "     0001000A.MO0 -> OUTB         Lzh 2:1/10"), 1) << log_text();
    }
}

// The length of an ARJ archive's main header with its (empty) extended
// header chain.
std::size_t arj_main_length(const std::string& a) {
    const auto* b = reinterpret_cast<const unsigned char*>(a.data());
    // Adds up the two-byte signature with the two-byte size word, the basic header of that size,
    // its four-byte CRC and the two-byte zero that ends the extended chain. A basic header of 40
    // bytes gives 4 + 40 + 4 + 2 = 50. The text must hold at least four bytes, as the size is read
    // from offset 2.
    return 4 + le16(b + 2) + 4 + 2;
}

TEST_F(DamagedInputTest, AnArjBundleWithoutItsMainHeaderIsRefused) {
    if (!have_program("arj")) GTEST_SKIP() << "arj is needed";
    std::string old_bundle = make_archive(t_ / "oa", Arch::Arj, old_members());
    std::string new_bundle = make_archive(t_ / "na", Arch::Arj, new_members());
    ASSERT_FALSE(old_bundle.empty());
    ASSERT_FALSE(new_bundle.empty());
    std::string cut_out = old_bundle.substr(arj_main_length(old_bundle));
    // Proves that the cut fell exactly on the next header's signature. With a non-empty extended
    // chain the computed length would be too short and the cases would test something else.
    ASSERT_EQ(cut_out.substr(0, 2), "\x60\xEA") << "a member header follows the main header";
    struct Case {
        const char* what;
        std::string dest;
        std::string source;
        const char* line;
    } cases[] = {
        {"destination of the end header alone", ARJ_END_HEADER, new_bundle, "Bad signature found in output ARJ file"},
        {"destination with its main header cut out", cut_out, new_bundle, "Bad signature found in output ARJ file"},
        {"source with its main header cut out", old_bundle, new_bundle.substr(arj_main_length(new_bundle)),
         "Bad signature found in input ARJ file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string& n : list_dir(dst_)) std::remove((dst_ + "/" + n).c_str());
        write_file(dst_ + "/0001000a.mo0", c.dest);
        write_file(dst_ + "/0001000a.flo", "#" + dst_ + "/0001000a.mo0\n");
        write_file(src_ + "/0001000a.th3", c.source);
        const std::string flow = "#" + src_ + "/0001000a.th3\n";
        write_file(src_ + "/0001000a.flo", flow);
        write_file(t_ / "tw.log", "");

        RunResult r = run();
        // Unlike a refused packet, a refused bundle does not change the exit code: the mail can
        // still be sent from where it lies, because the destination's flow file names it there.
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(read_file(dst_ + "/0001000a.mo0"), c.dest) << "the destination byte for byte";
        EXPECT_EQ(read_file(src_ + "/0001000a.th3"), c.source) << "the source bundle where it lies";
        // The bundle's line goes on naming it where it lies.
        std::string dest_flow = read_file(dst_ + "/0001000a.flo");
        EXPECT_NE(dest_flow.find(src_ + "/0001000a.th3"), std::string::npos) << dest_flow;
        EXPECT_EQ(count_of(texts(), c.line), 1) << log_text();
        // No .bsy file may stay behind after a refusal. The length is tested first because size()
        // - 4 is unsigned and would wrap for shorter names.
        for (const std::string& n : list_dir(dst_)) EXPECT_TRUE(n.size() < 4 || n.substr(n.size() - 4) != ".bsy") << n;
    }
}

// If the log were the configuration itself, messages would be appended to the very file being read
// and could be read back as further statements. Hence the time limit and the comparison of the
// file's text after the run.
TEST_F(DamagedInputTest, ALogStatementThatNamesTheConfigurationIsRefused) {
    const std::string cfg = t_ / "tarnwick.cfg";
    make_dir(t_ / "link");
    struct Case {
        const char* what;
        std::string log_name;
    } cases[] = {
        {"the same name", cfg},
        {"another name of the same file", t_ / "link/tw.cfg"},
        {"a name relative to the folder", "tarnwick.cfg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // ln fails when the name exists, so the link of the previous case has to go first.
        std::remove((t_ / "link/tw.cfg").c_str());
        // LOG comes before the unknown statement, so the complaint about BOGUS arises once the log
        // name has been dealt with. It must then appear on the console, and the run must still go
        // on to the end.
        const std::string text = "LOG " + c.log_name + "\nBOGUS one\nNOWAIT\nCOPY 2 " + src_ + " " + dst_ + "\n";
        write_file(cfg, text);
        // A hard link has a different path but is the same file, so comparing names cannot reveal
        // the second case.
        ASSERT_EQ(run_shell("ln " + cfg + " " + t_ / "link/tw.cfg").exit_code, 0);
        // The working folder is the one that holds the configuration; that is what makes the bare
        // name of the third case point to it.
        RunResult r = run_tarnwick({cfg}, t_.path(), {}, 30);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(read_file(cfg), text) << "the configuration never grows";
        const std::string console = r.out + r.err;
        // The console cuts long lines: the start of the line tells.
        EXPECT_NE(console.find("TRWK Bad log statement: LOG "), std::string::npos) << console;
        EXPECT_EQ(count_of(log_texts(console), "Unknown statement: BOGUS one"), 1) << console;
    }
}

}  // namespace

namespace {

// A ZIP bundle of count small members named prefix00000.txt on, made by zip.
std::string many_member_zip(const std::string& work, const std::string& prefix, int count) {
    make_dir(work + "/m");
    for (int i = 0; i < count; ++i) {
        char name[32];
        // Five digits with leading zeros make the sorted order of ls the numeric order too.
        std::snprintf(name, sizeof name, "%s%05d.txt", prefix.c_str(), i);
        write_file(work + "/m/" + name, std::string(name) + " holds a line of mail\n");
    }
    // The names reach zip through its standard input, as tens of thousands of them could exceed
    // the limit on a command line. The archive lies one folder up and so is not listed itself. The
    // inner limit of 120 seconds ends zip before the outer 150 run out.
    RunResult r = run_shell("cd " + work + "/m && ls | timeout 120 zip -q -X -@ ../x.zip", "", 150);
    if (r.exit_code != 0) return "";
    return read_file(work + "/x.zip");
}

bool zip_tests_clean(const std::string& path, std::string* why) {
    for (const std::string& check : {"unzip -tq " + path, "7zz t " + path}) {
        // 7zz is a second opinion and is skipped where it is not installed; unzip is required by
        // the test that calls this.
        if (check[0] == '7' && !have_program("7zz")) continue;
        RunResult r = run_shell("timeout 120 " + check + " </dev/null", "", 150);
        if (r.exit_code != 0) {
            *why = check + ": " + r.out + r.err;
            return false;
        }
    }
    return true;
}

int zip_member_count(const std::string& path) {
    RunResult r = run_shell("timeout 60 zipinfo -1 " + path + " | wc -l", "", 90);
    // stoi skips the blanks that some versions of wc print before the number. The -1 for a failed
    // command equals no expected count.
    return r.exit_code == 0 ? std::stoi(r.out) : -1;
}

// A directory entry is 46 bytes plus the name, here 12 characters: 2000 members take about 116,000
// bytes and 20,000 about 1,160,000. Both are past 64 KB, so the directory must be handled
// correctly beyond a 16-bit size on both sides.
TEST_F(DamagedInputTest, ZipBundlesWithDirectoriesPast64KbMerge) {
    if (!have_program("zip") || !have_program("unzip")) GTEST_SKIP() << "zip and unzip are needed";
    // 2000 members: a directory of about 110 KB; 20 000: about 1.1 MB.
    std::string old_bundle = many_member_zip(t_ / "w2000", "old", 2000);
    std::string new_bundle = many_member_zip(t_ / "w20000", "new", 20000);
    std::string next_bundle = make_archive(t_ / "wnext", Arch::Zip, new_members());
    ASSERT_FALSE(old_bundle.empty());
    ASSERT_FALSE(new_bundle.empty());
    ASSERT_FALSE(next_bundle.empty());
    stage_bundles(old_bundle, new_bundle);

    RunResult r = run();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(list_dir(src_).empty()) << log_text();
    std::string why;
    EXPECT_TRUE(zip_tests_clean(dst_ + "/0001000a.mo0", &why)) << why;
    EXPECT_EQ(zip_member_count(dst_ + "/0001000a.mo0"), 22000);

    // The next bundle of the day goes onto the joined one, whose directory
    // is now past 1 MB.
    write_file(src_ + "/0001000a.tu1", next_bundle);
    // The first run emptied the source folder, so the flow file is written again, now for the new
    // bundle.
    write_file(src_ + "/0001000a.flo", "#" + src_ + "/0001000a.tu1\n");
    r = run();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(list_dir(src_).empty()) << log_text();
    EXPECT_TRUE(zip_tests_clean(dst_ + "/0001000a.mo0", &why)) << why;
    EXPECT_EQ(zip_member_count(dst_ + "/0001000a.mo0"), 22000 + static_cast<int>(new_members().size()));
    // The log is not emptied between the two runs, so there is one line from each.
    EXPECT_EQ(count_of(texts(), "     0001000A.MO0 -> OUTB         Zip 2:1/10"), 2) << log_text();
    EXPECT_EQ(log_text().find("! "), std::string::npos) << log_text();
}

// The end record can count to 65,535 members. The joined 70,000 would be stored as 70,000 - 65,536
// = 4464, so the join must be refused before either file is touched.
TEST_F(DamagedInputTest, AJoinThatWouldNeedZip64IsRefused) {
    if (!have_program("zip") || !have_program("unzip")) GTEST_SKIP() << "zip and unzip are needed";
    // 40 000 + 30 000 members: more than the end record's 16-bit count.
    std::string old_bundle = many_member_zip(t_ / "w40000", "old", 40000);
    std::string new_bundle = many_member_zip(t_ / "w30000", "new", 30000);
    ASSERT_FALSE(old_bundle.empty());
    ASSERT_FALSE(new_bundle.empty());
    stage_bundles(old_bundle, new_bundle);
    RunResult r = run();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(dst_ + "/0001000a.mo0"), old_bundle);
    EXPECT_EQ(read_file(src_ + "/0001000a.th3"), new_bundle);
    EXPECT_EQ(count_of(texts(), "Joined ZIP file would need ZIP64, not merged"), 1) << log_text();
}

}  // namespace
