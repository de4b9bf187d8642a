// Bundle placement: the format tests, today's name and the digit search, the
// size policy, format mismatches, the whole copy, and refusals that leave
// every file as it was.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>

#include "bundle_fixture.h"
#include "bundles/archive_fixtures.h"
#include "bundles/bundle_format.h"
#include "platform/dos.h"

namespace {

// Turns a host path into the form the configuration holds: slashes become backslashes and letters
// upper case. The result no longer names the folder literally on a case-sensitive host, so only
// code that goes through the DOS layer can use it.
std::string upper_dos(std::string p) {
    for (char& c : p) {
        if (c == '/') c = '\\';
        // The cast to unsigned char matters: toupper is undefined for negative values, which a
        // plain char above 0x7F can be.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return p;
}

// A hand-built ARC bundle of exactly size bytes (one stored member).
std::string arc_of_size(int32_t size, uint32_t seed) {
    // The 31 bytes taken off are the 29-byte member header and the 2-byte end marker, so size must
    // be at least 31; anything less would turn into a huge length in the cast. The seed picks both
    // the member's name and its bytes, so bundles made with different seeds can't be mistaken for
    // one another.
    return arc_member("m" + std::to_string(seed) + ".pkt", incompressible(static_cast<std::size_t>(size - 31), seed)) +
           ARC_END;
}

// Feeds only the leading bytes of a file to bundle_format. The order counts where two signatures
// match at once: 1A 00 followed by -lh5- satisfies ARC as well, and LZH has to win.
TEST(BundleFormat, SignatureTestsInTheirOrder) {
    // The heads are built with explicit lengths because several hold zero bytes, at which a plain
    // literal would end. The ARC head is split into two literals since the hex escape would
    // otherwise take in the a of a.txt.
    struct Case {
        const char* what;
        std::string head;
        BundleFormat want;
    } cases[] = {
        {"arj", std::string("\x60\xEA\x2A\x00\x22\x0B\x01", 7), BundleFormat::Arj},
        {"zip", std::string("PK\x03\x04\x14\x00\x00", 7), BundleFormat::Zip},
        {"lzh, method digit not looked at", std::string("\x20\x00-lhX-\x00", 8), BundleFormat::Lzh},
        {"lzh and arc at once counts as lzh", std::string("\x1A\x00-lh5-", 7), BundleFormat::Lzh},
        {"arc", std::string("\x1A\x02" "a.txt", 7), BundleFormat::Arc},
        {"arc end marker alone", std::string("\x1A\x00", 2), BundleFormat::Arc},
        {"zip end record is no zip bundle", std::string("PK\x05\x06\x00\x00\x00", 7), BundleFormat::None},
        {"zip cut before its signature ends", std::string("PK\x03", 3), BundleFormat::None},
        {"lzh cut before byte 6", std::string("\x20\x00-lh5", 6), BundleFormat::None},
        {"text", "hello world", BundleFormat::None},
        {"empty", "", BundleFormat::None},
    };
    for (const Case& c : cases) {
        const auto* p = reinterpret_cast<const unsigned char*>(c.head.data());
        EXPECT_EQ(bundle_format(p, static_cast<int>(c.head.size())), c.want) << c.what;
    }
}

// The simplest path: no bundle of today exists, so the source is copied whole to digit 0. The
// clock stands at a Monday, hence MO.
TEST_F(BundleTest, NewBundleIsCopiedWholeUnderTodaysName) {
    std::string bundle = arc_of_size(5000, 1);
    write_file(src("0001000a.th3"), bundle);
    // The destination as the configuration holds it: upper case, backslashes.
    std::string dos_out = upper_dos(out_dir());
    // Placing through the upper-case form shows that the folder is still found on disk.
    EXPECT_EQ(place_in(dos_out, src("0001000a.th3")), Outcome::moved);
    // The reported path keeps the destination as it was passed in and has the name in upper case,
    // while the file on disk is in lower case.
    EXPECT_EQ(placed_, dos_out + "0001000A.MO0");
    EXPECT_TRUE(same_files(out_files(), (std::map<std::string, std::string>{{"0001000a.mo0", bundle}})));
    EXPECT_EQ(read_file(src("0001000a.th3")), bundle) << "the caller deletes the source";
    // The address agrees with the fixture's zone 2 and the two hex halves of the name: 0001 is 1
    // and 000a is 10.
    EXPECT_EQ(log_lines(), std::vector<std::string>{"#      0001000A.MO0 -> OUT              2:1/10"});
}

// Each case lays out the destination, places the same bundle b and compares the whole folder, so a
// file wrongly left, removed or changed shows up as well as a wrong target.
TEST_F(BundleTest, DigitSearch) {
    std::string a = arc_of_size(4000, 2);
    std::string b = arc_of_size(3000, 3);
    // Appending drops the 2-byte end marker of the old bundle and keeps the one that b brings, so
    // the archive ends once: 4000 - 2 + 3000 = 6998 bytes.
    std::string appended = a.substr(0, a.size() - 2) + b;
    struct Case {
        const char* what;
        std::map<std::string, std::string> before;
        std::map<std::string, std::string> after;
        std::string placed;
    } cases[] = {
        {"no bundle of today", {{"0001000a.tu0", a}}, {{"0001000a.tu0", a}, {"0001000a.mo0", b}}, "0001000A.MO0"},
        {"highest bundle gets the members", {{"0001000a.mo0", a}, {"0001000a.mo2", a}},
         {{"0001000a.mo0", a}, {"0001000a.mo2", appended}}, "0001000A.MO2"},
        {"empty highest bundle gives way, no size test", {{"0001000a.mo2", a}, {"0001000a.mo3", ""}},
         {{"0001000a.mo2", a}, {"0001000a.mo4", b}}, "0001000A.MO4"},
        {"empty .MO9 wraps to .MO0, which gets the members", {{"0001000a.mo0", a}, {"0001000a.mo9", ""}},
         {{"0001000a.mo0", appended}}, "0001000A.MO0"},
        {"upper-case name on disk is found", {{"0001000A.MO1", a}}, {{"0001000A.MO1", appended}}, "0001000A.MO1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        lay_out(c.before);
        // Rewritten for each case so that every placement starts from the same source.
        write_file(src("0001000a.th3"), b);
        EXPECT_EQ(place(src("0001000a.th3")), Outcome::moved);
        EXPECT_TRUE(same_files(out_files(), c.after));
        EXPECT_EQ(placed_, out_dir() + c.placed);
    }
}

// Checks when new members go into today's bundle and when they start the next digit, judged by the
// two sizes together and by the smaller part.
TEST_F(BundleTest, SizePolicyOfMaxsize100) {
    // With the limits on, the ordinary limit is 102400, the hard limit 128000 and the small-part
    // mark 12800. 90000 + 20000 = 110000 passes the ordinary limit with no small part, so a new
    // digit starts. 120000 + 5000 = 125000 passes it too, but 5000 is small and the hard limit
    // holds, so it is appended. 51200 + 51200 = 102400 only reaches the limit and is appended.
    struct Case {
        int32_t existing;
        int32_t incoming;
        bool maxsize;
        bool next_digit;
    } cases[] = {
        {90000, 20000, true, true},    // past the limit, neither part small
        {120000, 5000, true, false},   // small part, hard limit not reached
        {100000, 30000, true, true},   // hard limit passed
        {10000, 100000, true, false},  // small part
        {51200, 51200, true, false},   // exactly the limit
        {64000, 64001, true, true},    // one byte past the hard limit
        {200000, 200000, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.existing) + " + " + std::to_string(c.incoming));
        // Without a maximum size both limits are the largest 32-bit signed value and the
        // small-part mark is 0, so the last case appends even at 400000 bytes.
        settings.bundle_limit = c.maxsize ? 100 * 1024 : 2147483647;
        settings.bundle_hard_limit = c.maxsize ? 100 * 1280 : 2147483647;
        settings.bundle_min_part = c.maxsize ? 100 * 128 : 0;
        std::string old_bundle = arc_of_size(c.existing, 4);
        std::string new_bundle = arc_of_size(c.incoming, 5);
        lay_out({{"0001000a.mo0", old_bundle}});
        write_file(src("0001000a.th3"), new_bundle);
        EXPECT_EQ(place(src("0001000a.th3")), Outcome::moved);
        // A new digit must leave the old bundle byte for byte as it was; an append replaces its
        // end marker with the whole new bundle.
        if (c.next_digit) {
            EXPECT_TRUE(same_files(out_files(), (std::map<std::string, std::string>{{"0001000a.mo0", old_bundle},
                                                                       {"0001000a.mo1", new_bundle}})));
        } else {
            EXPECT_TRUE(same_files(out_files(), (std::map<std::string, std::string>{
                                       {"0001000a.mo0", old_bundle.substr(0, old_bundle.size() - 2) + new_bundle}})));
        }
    }
}

// A bundle can only take members of its own format. On a mismatch the placement logs the clash and
// turns to the next digit, which it uses only if that bundle is absent or empty.
TEST_F(BundleTest, FormatMismatchStartsTheNextDigit) {
    // The work folders lie beside the destination, not in it, so their files never appear in
    // out_files.
    std::string arc = make_archive(dir_ / "w1", Arch::Arc, old_members());
    std::string zip = make_archive(dir_ / "w2", Arch::Zip, new_members());
    ASSERT_FALSE(arc.empty());
    ASSERT_FALSE(zip.empty());
    // The four-letter name is chosen for its length. A level-0 header takes 24 bytes plus the
    // name, here 28, and its first byte holds that size less 2: 26, or 0x1A, the byte an ARC
    // member starts with. The zero added at the end closes the LZH archive.
    std::string lzh_like = lzh_member(0, "abcd", "data") + std::string(1, '\0');
    ASSERT_EQ(lzh_like[0], '\x1A') << "passes the ARC test too";
    // In the wrapped cases .MO9 counts as the highest bundle although .MO0 is there too, so the
    // digit after it is 0.
    struct Case {
        const char* what;
        std::map<std::string, std::string> before;
        std::string source;
        std::string target;  // "" when refused
        std::vector<std::string> log;
    } cases[] = {
        {"ARC there, ZIP arriving", {{"0001000a.mo0", arc}}, zip, "0001000a.mo1",
         {"! Oops 0001000A.TH3 <> 0001000A.MO0 2:1/10 different compression.",
          "#      0001000A.MO1 -> OUT              2:1/10"}},
        {"not an archive there", {{"0001000a.mo0", "some text"}}, arc, "0001000a.mo1",
         {"! Oops 0001000A.TH3 <> 0001000A.MO0 2:1/10 different compression.",
          "#      0001000A.MO1 -> OUT              2:1/10"}},
        {"LZH there (also passing the ARC test), ARC arriving", {{"0001000a.mo0", lzh_like}}, arc, "0001000a.mo1",
         {"! Oops 0001000A.TH3 <> 0001000A.MO0 2:1/10 different compression.",
          "#      0001000A.MO1 -> OUT              2:1/10"}},
        {"wrapped digits: an empty next bundle is used", {{"0001000a.mo9", arc}, {"0001000a.mo0", ""}}, zip,
         "0001000a.mo0",
         {"! Oops 0001000A.TH3 <> 0001000A.MO9 2:1/10 different compression.",
          "#      0001000A.MO0 -> OUT              2:1/10"}},
        {"wrapped digits: a next bundle holding mail is left alone", {{"0001000a.mo9", arc}, {"0001000a.mo0", zip}},
         zip, "",
         {"! Oops 0001000A.TH3 <> 0001000A.MO9 2:1/10 different compression.",
          "! Bundle " + out_dir() + "0001000A.MO0 holds mail, not overwritten"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        lay_out(c.before);
        write_file(src("0001000a.th3"), c.source);
        clear_log();
        Outcome r = place(src("0001000a.th3"));
        // The expected folder is the old one with the target added or, for the empty .MO0,
        // overwritten. A refused case expects no change at all.
        auto expected = c.before;
        if (!c.target.empty()) expected[c.target] = c.source;
        EXPECT_EQ(r, c.target.empty() ? Outcome::failed : Outcome::moved);
        EXPECT_TRUE(same_files(out_files(), expected));
        EXPECT_EQ(read_file(src("0001000a.th3")), c.source);
        EXPECT_EQ(log_lines(), c.log);
    }
    // Both bundles of the first case pass their testers.
    lay_out({{"0001000a.mo0", arc}});
    write_file(src("0001000a.th3"), zip);
    ASSERT_EQ(place(src("0001000a.th3")), Outcome::moved);
    std::string why;
    EXPECT_TRUE(archive_ok(Arch::Arc, out("0001000a.mo0"), &why)) << why;
    EXPECT_TRUE(archive_ok(Arch::Zip, out("0001000a.mo1"), &why)) << why;
}

// Covers failures before and after the digit search has begun to act; in each the destination must
// end as it started.
TEST_F(BundleTest, RefusalsTouchNothing) {
    std::string a = arc_of_size(2000, 6);
    struct Case {
        const char* what;
        std::map<std::string, std::string> before;
        std::string bundle;  // path below the test folder
        bool exists;
        std::vector<std::string> log;
    } cases[] = {
        {"a name without a dot is no bundle", {{"0001000a.mo0", a}}, "src/0001000a", true, {}},
        {"a dot only in a folder name", {}, "src.d/0001000a", true, {}},
        {"missing source, after an empty bundle gave way", {{"0001000a.mo3", ""}}, "src/0001000a.th3", false,
         {"! No such file or directory " + dir_.path() + "/src/0001000a.th3",
          "! Error opening " + dir_.path() + "/src/0001000a.th3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        lay_out(c.before);
        make_dir(dir_ / "src.d");
        // Clears the path first so that a case with exists unset really has no source; when there
        // is nothing to remove, the failed call does no harm.
        std::remove((dir_ / c.bundle).c_str());
        if (c.exists) write_file(dir_ / c.bundle, a);
        clear_log();
        EXPECT_EQ(place(dir_ / c.bundle), Outcome::failed);
        // The job of the failed placement is still open and uncommitted here, so the empty .MO3
        // that gave way must already be in place without waiting for the job's destructor.
        EXPECT_TRUE(same_files(out_files(), c.before));
        EXPECT_EQ(log_lines(), c.log);
    }
}

// The next digit's bundle after a mismatch cannot be opened: its own line
// (with the line end of its text), nothing created, today's bundle as it was.
TEST_F(BundleTest, MismatchWhoseNewBundleCannotBeOpened) {
    std::string arc = arc_of_size(3000, 9);
    write_file(out("0001000a.mo0"), arc);
    // The ZIP signature is enough to clash with the ARC bundle; no real archive is needed.
    write_file(src("0001000a.th3"), "PK\3\4 zip");
    FaultPlan refuse = fault_at(FaultOp::Open, 1);
    // The pattern confines the fault to the new bundle, so the source and today's bundle can still
    // be opened and compared, which the first log line depends on.
    refuse.pattern = "0001000a.mo1";
    refuse.persistent = true;
    refuse.error = dos_error_number(DosError::unknown);
    fault_arm(refuse);
    EXPECT_EQ(place(src("0001000a.th3")), Outcome::failed);
    fault_clear();
    EXPECT_TRUE(same_files(out_files(), {{"0001000a.mo0", arc}}));
    // The extra parentheses keep the commas in the braces from splitting the macro's arguments.
    EXPECT_EQ(log_lines(), (std::vector<std::string>{
                               "! Oops 0001000A.TH3 <> 0001000A.MO0 2:1/10 different compression.",
                               "! Unknown error " + out_dir() + "0001000A.MO1",
                               "! Error opening " + out_dir() + "0001000A.MO1",
                           }));
    // log_lines does not show the blank line, so the raw text is searched for the two line ends in
    // a row.
    EXPECT_NE(log_text().find("0001000A.MO1\n\n"), std::string::npos);
}

// The bundle itself is a valid one and the folder exists, which leaves the length of the path as
// the reason for the refusal.
TEST_F(BundleTest, TooLongADestinationPathIsRefused) {
    std::string deep = out_dir() + std::string(140, 'd') + "/";
    make_dir(deep);
    write_file(src("0001000a.th3"), arc_of_size(100, 7));
    EXPECT_EQ(place_in(deep, src("0001000a.th3")), Outcome::failed);
    EXPECT_EQ(list_dir(deep).size(), 0u);
    // Stops the test here if the count is off, since the next line indexes the first entry.
    ASSERT_EQ(log_lines().size(), 1u);
    // Searching from position 0 only makes this a test of how the line starts. The name appears
    // with the source's lower case and only the new extension in upper case.
    EXPECT_EQ(log_lines()[0].rfind("! Error opening " + deep + "0001000a.MO0", 0), 0u);
}

// copy_whole on handles: a full copy cuts old bytes behind it; a failed
// read or a short write fails it.
TEST_F(BundleTest, CopyWhole) {
    // Copied in the kernel in one call: the faults fall on it.
    std::string data = incompressible(600000, 8);
    write_file(src("in"), data);
    struct Case {
        const char* what;
        FaultPlan fault;
        bool armed;
        Outcome want;
    } cases[] = {
        {"full copy", {}, false, Outcome::moved},
        {"read fails", fault_at(FaultOp::Read, 1), true, Outcome::failed},
        {"write falls short", short_write_at(1, 100), true, Outcome::failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The old content is 50000 bytes longer than the data, so a copy that failed to cut the
        // file would leave a tail of x behind. It is laid down anew for each case.
        write_file(out("dest"), std::string(650000, 'x'));
        DosFile in = open_file(src("in"), DOS_O_RDONLY);
        DosFile o = open_file(out("dest"), DOS_O_RDWR);
        ASSERT_TRUE(in.is_open());
        ASSERT_TRUE(o.is_open());
        // The numbers are kept because the DosFile objects are moved into copy_whole and can't be
        // asked afterwards.
        const int in_handle = in.handle();
        const int out_handle = o.handle();
        fault_clear();
        // Armed only after both opens and the set-up, so the first read or write counted belongs
        // to the copy.
        if (c.armed) fault_arm(c.fault);
        EXPECT_EQ(copy_whole(std::move(o), std::move(in)), c.want);
        fault_clear();
        // After a failure the destination's content is left unchecked; only the outcome and the
        // closed handles count.
        if (c.want == Outcome::moved) {
            EXPECT_EQ(read_file(out("dest")), data);
        }
        // Both handles are closed either way.
        EXPECT_NE(dos_close(in_handle), DosError::none);
        // Closing a handle that is already closed must give an error; success here would mean
        // copy_whole had left it open.
        EXPECT_NE(dos_close(out_handle), DosError::none);
    }
}

}  // namespace
