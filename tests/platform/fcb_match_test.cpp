// The one-pass 8.3 match and form of the directory search give the answer of the
// 11-character form and its match, for every name of a generated set and
// every pattern the program searches with.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/dos_path.h"

namespace {

TEST(FcbNameMatchesTest, AgreesWithTheElevenCharacterForm) {
    std::vector<std::string> names{"0001000A.OUT", "0001000a.out", "12345678.su0", "123456789.out", "a.b.c", "A.",
                                   "README",       "x.flo",        "longername1.flo", "A B.OUT",    "a?.out", "a*.out",
                                   "abcdefgh.ijkl", ".hidden",      "abcdefgh",    "abcdefghi"};
    // Every name of up to five characters over letters of both cases, a
    // digit, the dot and the characters an 8.3 name may not hold.
    const char letters[] = {'a', 'U', '0', '.', '?', '*', ' ', '_'};
    std::vector<std::string> level{""};
    for (int len = 1; len <= 5; ++len) {
        std::vector<std::string> next;
        for (const std::string& n : level) {
            for (char c : letters) next.push_back(n + c);
        }
        names.insert(names.end(), next.begin(), next.end());
        level = std::move(next);
    }
    const char* patterns[] = {"????????.?LO", "????????.?UT", "????????.REQ", "????????.?U$", "????????.MO?",
                              "????????.BSY", "0001000?.FLO", "*.*",          "*.CLO",        "A*.?",
                              "A",            "A.",           "?U*",          "0001000A.OUT", "TARNWICK.???"};
    // The one-pass form is the 11-character form, byte for byte.
    for (const std::string& n : names) {
        char form[11], one_pass[11];
        const bool is_name = fcb_form(n, form, false);
        ASSERT_EQ(fcb_name_form(n, one_pass), is_name) << "'" << n << "'";
        if (is_name) {
            ASSERT_EQ(std::string(form, 11), std::string(one_pass, 11)) << "'" << n << "'";
        }
    }
    std::size_t matched = 0;
    for (const char* p : patterns) {
        char pat[11];
        ASSERT_TRUE(fcb_form(p, pat, true)) << p;
        for (const std::string& n : names) {
            char form[11];
            bool want = fcb_form(n, form, false) && fcb_match(pat, form);
            ASSERT_EQ(fcb_name_matches(pat, n), want) << p << " / '" << n << "'";
            char one_pass[11];
            ASSERT_EQ(fcb_name_form(n, one_pass) && fcb_match(pat, one_pass), want) << p << " / '" << n << "'";
            matched += want ? 1 : 0;
        }
    }
    EXPECT_GT(matched, 100u);  // the set holds matches, not only refusals
}

}  // namespace

namespace {

// A path's folder part ends with its last separator (a drive's colon counts
// for the folder, not for the name), and the name is what follows it.
TEST(PathPartsTest, SplitAtTheLastSeparator) {
    struct Case {
        const char* path;
        const char* folder;
        const char* name;
    } cases[] = {
        {"C:\\OUT\\00010002.OUT", "C:\\OUT\\", "00010002.OUT"},
        {"/var/spool/ftn/outb/00010002.bsy", "/var/spool/ftn/outb/", "00010002.bsy"},
        {"\\OUT\\", "\\OUT\\", ""},
        {"C:NAME.CFG", "C:", "C:NAME.CFG"},
        {"mixed/dir\\name", "mixed/dir\\", "name"},
        {"NAME", "", "NAME"},
        {"", "", ""},
        {"\\", "\\", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(folder_part(c.path), c.folder) << c.path;
        EXPECT_EQ(name_part(c.path), c.name) << c.path;
    }
}

}  // namespace
