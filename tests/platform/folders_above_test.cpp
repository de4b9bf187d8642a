// The folders above an outbound named by a Unix path, in the form the
// configuration makes of it (upper case, backslashes): each is found once by
// the lookup rules and then answered from memory, and one renamed, removed or
// replaced under a running program is found anew, so that no file is made
// through a name that no longer leads where it did.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/dos.h"
#include "platform/dos_path.h"
#include "platform/fault/dos_fault.h"
#include "support/test_support.h"

namespace {

// A host path as the configuration stores it.
std::string config_form(std::string host) {
    std::replace(host.begin(), host.end(), '/', '\\');
    return dos_upper(host);
}

// Makes name in the outbound through its configured path; false when the
// create failed.
bool make_through(const std::string& outbound, const std::string& name, const std::string& text) {
    DosResult<DosFile> f = dos_open(outbound + "\\" + name, DOS_O_WRONLY | DOS_O_CREAT, 64);
    if (!f.ok()) return false;
    DosResult<int32_t> wrote = dos_write(f.value(), text.data(), static_cast<int32_t>(text.size()));
    return wrote.ok() && f.value().close() == DosError::none;
}

TEST(FoldersAbove, AFolderAboveRenamedOrReplacedIsFoundAnew) {
    fault_clear();
    TempDir top;
    make_dir(top / "spool/ftn/outb");
    make_dir(top / "elsewhere/outb");
    const std::string outbound = config_form(top / "spool/ftn/outb");

    write_file(top / "spool/ftn/outb/00010007.OUT", "upper");
    ASSERT_TRUE(make_through(outbound, "00010001.OUT", "one"));
    EXPECT_EQ(read_file(top / "spool/ftn/outb/00010001.out"), "one");

    // Renamed away, and a new folder of the old name made, where another
    // program wrote a file in lower case: the next file goes into the new
    // folder, and the name the old folder held in upper case is the new
    // folder's lower-case file now (an index kept over the rename would make
    // a second file beside it).
    ASSERT_EQ(std::rename((top / "spool/ftn").c_str(), (top / "spool/ftn.old").c_str()), 0);
    make_dir(top / "spool/ftn/outb");
    write_file(top / "spool/ftn/outb/00010007.out", "lower");
    ASSERT_TRUE(make_through(outbound, "00010002.OUT", "two"));
    ASSERT_TRUE(make_through(outbound, "00010007.OUT", "LOWER"));
    EXPECT_EQ(list_dir(top / "spool/ftn/outb"), (std::vector<std::string>{"00010002.out", "00010007.out"}));
    EXPECT_EQ(read_file(top / "spool/ftn/outb/00010007.out"), "LOWER");
    EXPECT_EQ(list_dir(top / "spool/ftn.old/outb"), (std::vector<std::string>{"00010001.out", "00010007.OUT"}));

    // Replaced by a link to another folder: the files go where it leads.
    std::filesystem::remove_all(top / "spool/ftn");
    ASSERT_EQ(symlink((top / "elsewhere").c_str(), (top / "spool/ftn").c_str()), 0);
    ASSERT_TRUE(make_through(outbound, "00010003.OUT", "three"));
    EXPECT_EQ(list_dir(top / "elsewhere/outb"), (std::vector<std::string>{"00010003.out"}));

    // Removed with nothing in its place: the create fails, nothing is made.
    ASSERT_EQ(unlink((top / "spool/ftn").c_str()), 0);
    EXPECT_FALSE(make_through(outbound, "00010004.OUT", "four"));
    EXPECT_EQ(list_dir(top / "spool"), (std::vector<std::string>{"ftn.old"}));

    // A folder higher up renamed: the same, one level further from the file.
    make_dir(top / "spool/ftn/outb");
    ASSERT_TRUE(make_through(outbound, "00010005.OUT", "five"));
    ASSERT_EQ(std::rename((top / "spool").c_str(), (top / "spool.old").c_str()), 0);
    make_dir(top / "spool/ftn/outb");
    ASSERT_TRUE(make_through(outbound, "00010006.OUT", "six"));
    EXPECT_EQ(list_dir(top / "spool/ftn/outb"), (std::vector<std::string>{"00010006.out"}));
    EXPECT_EQ(list_dir(top / "spool.old/ftn/outb"), (std::vector<std::string>{"00010005.out"}));
}

// The folders above are answered from memory only while no name of their
// letters changes: another spelling made beside one (which the lookup rules
// put first, the exact name before the lower-case one) or one taken away
// is found at the next lookup.
TEST(FoldersAbove, AnotherSpellingOfAFolderAboveIsFoundAtTheNextLookup) {
    fault_clear();
    TempDir top;
    make_dir(top / "spool/outb");
    const std::string outbound = config_form(top / "spool/outb");
    ASSERT_TRUE(make_through(outbound, "00010001.OUT", "one"));
    EXPECT_EQ(list_dir(top / "spool/outb"), std::vector<std::string>{"00010001.out"});

    // The exact (upper-case) spelling of the outbound's own name, and of a
    // folder above, made by another program.
    make_dir(top / "spool/OUTB");
    ASSERT_TRUE(make_through(outbound, "00010002.OUT", "two"));
    EXPECT_EQ(list_dir(top / "spool/OUTB"), std::vector<std::string>{"00010002.out"});
    make_dir(top / "SPOOL/OUTB");
    ASSERT_TRUE(make_through(outbound, "00010003.OUT", "three"));
    EXPECT_EQ(list_dir(top / "SPOOL/OUTB"), std::vector<std::string>{"00010003.out"});

    // Taken away again: the lower-case spellings are used once more.
    std::filesystem::remove_all(top / "SPOOL");
    std::filesystem::remove_all(top / "spool/OUTB");
    ASSERT_TRUE(make_through(outbound, "00010004.OUT", "four"));
    EXPECT_EQ(list_dir(top / "spool/outb"), (std::vector<std::string>{"00010001.out", "00010004.out"}));
}

}  // namespace
