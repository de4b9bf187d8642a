// The names of a node held while the run works on it: other programs'
// changes are taken in once at the start of the hold and again when asked
// (both flags held), this program's own changes at once, and outside a hold
// at every name found missing. Beside them, the positional reads and writes.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/dos.h"
#include "platform/fault/dos_fault.h"
#include "support/test_support.h"

namespace {

class NamesHeldTest : public ::testing::Test {
protected:
    void SetUp() override {
        fault_clear();
        make_dir(dir_ / "out");
        out_ = dir_ / "out";
        (void)dos_stat(out_ + "\\00010002.OUT");  // reads the folder into the index
    }
    void TearDown() override {
        dos_hold_names(false);
        fault_clear();
    }

    bool seen(const std::string& name) { return dos_stat(out_ + "\\" + name).ok(); }
    // Another program's change, made behind the index.
    void make_behind(const std::string& name) { write_file(out_ + "/" + name, "x"); }

    TempDir dir_;
    std::string out_;
};

TEST_F(NamesHeldTest, OtherProgramsChangesAreTakenInAtTheHoldsStartAndWhenAsked) {
    make_behind("00010002.out");
    dos_hold_names(true);
    // The first lookup of the hold that misses a name catches up: what came
    // before the hold is seen.
    EXPECT_FALSE(seen("00010003.OUT"));
    EXPECT_TRUE(seen("00010002.OUT"));
    // Made after that catch-up, while the names are held: not seen ...
    make_behind("00010004.out");
    EXPECT_FALSE(seen("00010004.OUT"));
    // ... until the run asks (as it does once both busy flags are held).
    dos_refresh_names();
    EXPECT_TRUE(seen("00010004.OUT"));
    make_behind("00010005.out");
    EXPECT_FALSE(seen("00010005.OUT"));
    // A fresh search always catches up, held or not.
    DosResult<std::vector<DosFound>> found = dos_search(out_ + "\\00010005.*");
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(found.value().size(), 1u);
    // Outside a hold every name found missing is looked for caught up.
    make_behind("00010006.out");
    dos_hold_names(false);
    EXPECT_TRUE(seen("00010006.OUT"));
    // A new hold starts afresh.
    make_behind("00010007.out");
    dos_hold_names(true);
    EXPECT_TRUE(seen("00010007.OUT"));
}

TEST_F(NamesHeldTest, OwnChangesCountAtOnceAndTheirNotesChangeNothingLater) {
    dos_hold_names(true);
    EXPECT_FALSE(seen("00010002.OUT"));  // the hold's catch-up
    // Made, renamed and deleted by this program: each seen at once.
    {
        DosResult<DosFile> f = dos_open(out_ + "\\00010002.OUT", DOS_O_BINARY | DOS_O_RDWR | DOS_O_CREAT, 0);
        ASSERT_TRUE(f.ok());
        EXPECT_TRUE(seen("00010002.OUT"));
        EXPECT_TRUE(std::filesystem::exists(out_ + "/00010002.out"));  // a new name is lower case
    }
    ASSERT_EQ(dos_rename(out_ + "\\00010002.OUT", out_ + "\\00010002.OU$"), DosError::none);
    EXPECT_FALSE(seen("00010002.OUT"));
    EXPECT_TRUE(seen("00010002.OU$"));
    // Exclusive creates and renames onto a name this program made are
    // refused on the index's word and the kernel's.
    EXPECT_EQ(dos_open(out_ + "\\00010002.OU$", DOS_O_BINARY | DOS_O_RDWR | DOS_O_CREAT | DOS_O_EXCL, 0).error(),
              DosError::exists);
    ASSERT_EQ(dos_delete(out_ + "\\00010002.OU$"), DosError::none);
    EXPECT_FALSE(seen("00010002.OU$"));
    // Another program makes the name again; once its notes and the echoes
    // of this program's own changes are all taken in, in their order, the
    // index says what the folder holds.
    make_behind("00010002.ou$");
    dos_refresh_names();
    EXPECT_TRUE(seen("00010002.OU$"));
    EXPECT_FALSE(seen("00010002.OUT"));
    dos_hold_names(false);
    std::remove((out_ + "/00010002.ou$").c_str());
    EXPECT_FALSE(seen("00010002.OU$"));
}

TEST_F(NamesHeldTest, PositionalReadsAndWritesLeaveThePositionAndStopAtTheEnd) {
    std::string path = out_ + "\\00010002.OUT";
    write_file(out_ + "/00010002.out", "0123456789");
    DosResult<DosFile> f = dos_open(path, DOS_O_BINARY | DOS_O_RDWR, 0);
    ASSERT_TRUE(f.ok());
    ASSERT_EQ(dos_seek(f.value(), 3, DOS_SEEK_SET).value(), 3);
    char buf[16] = {};
    // A read that passes the end comes back short with what there is.
    DosResult<int32_t> got = dos_read_at(f.value(), 6, buf, 16);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(got.value())), "6789");
    EXPECT_EQ(dos_read_at(f.value(), 10, buf, 4).value(), 0);
    DosResult<int32_t> put = dos_write_at(f.value(), 12, "ab", 2);  // behind the end: the gap reads as zeros
    ASSERT_TRUE(put.ok());
    EXPECT_EQ(put.value(), 2);
    EXPECT_EQ(dos_seek(f.value(), 0, DOS_SEEK_CUR).value(), 3);  // the position never moved
    EXPECT_EQ(read_file(out_ + "/00010002.out"), std::string("0123456789") + std::string(2, '\0') + "ab");
    EXPECT_EQ(dos_read_at(f.value(), -1, buf, 1).error(), DosError::invalid);

    // The seam stages them as it stages reads and writes.
    FaultPlan shortened;
    shortened.op = FaultOp::Write;
    shortened.short_bytes = 3;
    fault_arm(shortened);
    put = dos_write_at(f.value(), 0, "ABCDEF", 6);
    ASSERT_TRUE(put.ok());
    EXPECT_EQ(put.value(), 3);
    EXPECT_EQ(read_file(out_ + "/00010002.out").substr(0, 6), "ABC345");
    fault_clear();
    FaultPlan refused;
    refused.op = FaultOp::Read;
    fault_arm(refused);
    EXPECT_EQ(dos_read_at(f.value(), 0, buf, 4).error(), DosError::access);
}

}  // namespace

namespace {

// The root folder is looked at by its exact names (it is never read into
// the index); a name there in another case is still found by the rules.
TEST(RootNames, ExactNamesAndOtherCasesBothMap) {
    DosResult<std::string> exact = dos_host_path("/tmp");
    ASSERT_TRUE(exact.ok());
    EXPECT_EQ(exact.value(), "/tmp");
    DosResult<std::string> upper = dos_host_path("\\TMP\\");
    ASSERT_TRUE(upper.ok());
    EXPECT_EQ(upper.value(), "/tmp/");
    EXPECT_TRUE(dos_stat("\\TMP").ok());
    EXPECT_FALSE(dos_stat("/tarnwick-no-such-folder").ok());
}

}  // namespace

namespace {

// dos_is_file answers as a status would, whether the index knew the name's
// type from the folder's read or has to ask the kernel (a name made or
// replaced later, a link).
TEST(IsFile, AnswersAsAStatusWouldForEveryKindOfName) {
    TempDir t;
    std::string out = t / "out";
    make_dir(out);
    auto kinds = [&](const std::string& tag) {
        write_file(out + "/file" + tag, "x");
        make_dir(out + "/dir" + tag);
        ASSERT_EQ(mkfifo((out + "/fifo" + tag).c_str(), 0600), 0);
        ASSERT_EQ(symlink((out + "/file" + tag).c_str(), (out + "/link" + tag).c_str()), 0);
    };
    kinds("1");
    ASSERT_FALSE(dos_stat(out + "/nothing").ok());  // reads the folder into the index
    kinds("2");                                      // made behind it
    for (const char* tag : {"1", "2"}) {
        SCOPED_TRACE(tag);
        auto is_file = [&](const std::string& name) { return dos_is_file(out + "\\" + name + tag); };
        EXPECT_TRUE(is_file("FILE").ok() && is_file("FILE").value());
        EXPECT_TRUE(is_file("DIR").ok() && !is_file("DIR").value());
        EXPECT_TRUE(is_file("FIFO").ok() && !is_file("FIFO").value());
        EXPECT_TRUE(is_file("LINK").ok() && is_file("LINK").value());
        EXPECT_EQ(is_file("NONE").error(), DosError::no_file);
    }
    // A file replaced by a fifo under the index: no longer a file.
    std::remove((out + "/file1").c_str());
    ASSERT_EQ(mkfifo((out + "/file1").c_str(), 0600), 0);
    DosResult<std::vector<DosFound>> caught = dos_search(out + "\\*.*");  // takes the notes in
    EXPECT_FALSE(dos_is_file(out + "\\FILE1").value());
}

}  // namespace
