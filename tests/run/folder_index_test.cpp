// The folder index behind the case-blind lookup: the lookup rules hold while
// other programs create, delete and rename names in a folder the index has
// already read, folders replaced under it are read anew, and a forked child's
// changes reach the parent's index.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "platform/dos.h"
#include "platform/fault/dos_fault.h"
#include "support/test_support.h"

namespace {

class FolderIndexTest : public ::testing::Test {
protected:
    void SetUp() override {
        fault_clear();
        make_dir(dir_ / "out");
        // Absolute paths: these are the ones the index answers.
        out_ = dir_ / "out";
        look("00010002.OUT");  // reads the folder into the index
    }
    void TearDown() override { fault_clear(); }

    // The real name a DOS name maps to in out_, "" when it exists in no case.
    std::string look(const std::string& name) {
        if (!dos_stat(out_ + "\\" + name).ok()) return "";
        DosResult<std::string> host = dos_host_path(out_ + "\\" + name);
        if (!host.ok()) return "<fail>";
        return host.value.substr(host.value.rfind('/') + 1);
    }

    // The names a search of out_ finds.
    std::vector<std::string> search(const std::string& pattern) {
        DosResult<std::vector<DosFound>> found = dos_search(out_ + "\\" + pattern);
        std::vector<std::string> names;
        if (found.ok()) {
            for (const DosFound& f : found.value) names.push_back(f.name);
        }
        return names;
    }

    TempDir dir_;
    std::string out_;
};

// Each step changes the folder behind the program's back, then looks a name
// up. A name the index has found is used as it stands until the index next
// catches up (on a name it misses, a search, or a call that fails on the
// found name); a step that needs the newest letter-case variant searches first.
TEST_F(FolderIndexTest, LookupRulesHoldWhileOtherProgramsChangeTheFolder) {
    struct Step {
        const char* what;
        std::function<void(const std::string&)> change;
        bool search_first;
        const char* lookup;
        const char* expect;
    };
    auto remove = [](const char* name) {
        return [name](const std::string& o) { std::remove((o + "/" + name).c_str()); };
    };
    auto create = [](const char* name) { return [name](const std::string& o) { write_file(o + "/" + name, "x"); }; };
    const Step steps[] = {
        {"a missing name", [](const std::string&) {}, false, "00010002.OUT", ""},
        {"created upper case", create("00010002.OUT"), false, "00010002.out", "00010002.OUT"},
        {"the exact name first", create("00010002.out"), true, "00010002.OUT", "00010002.OUT"},
        {"then the lower-case form", [](const std::string&) {}, false, "00010002.Out", "00010002.out"},
        {"the found name deleted", remove("00010002.out"), false, "00010002.Out", "00010002.OUT"},
        {"first case-blind match in byte order", create("00010002.oUT"), true, "00010002.Out", "00010002.OUT"},
        {"the found name renamed away",
         [](const std::string& o) { std::rename((o + "/00010002.OUT").c_str(), (o + "/00010003.OUT").c_str()); },
         false, "00010002.Out", "00010002.oUT"},
        {"renamed in", [](const std::string&) {}, false, "00010003.out", "00010003.OUT"},
        {"all gone",
         [](const std::string& o) {
             std::remove((o + "/00010002.oUT").c_str());
             std::remove((o + "/00010003.OUT").c_str());
         },
         false, "00010003.OUT", ""},
    };
    for (const Step& s : steps) {
        s.change(out_);
        if (s.search_first) (void)search("*.*");
        EXPECT_EQ(look(s.lookup), s.expect) << s.what;
    }
}

TEST_F(FolderIndexTest, SearchSeesOtherProgramsNames) {
    write_file(out_ + "/00010002.HUT", "x");
    write_file(out_ + "/00010002.clo", "x");
    write_file(out_ + "/00010003.out", "x");
    EXPECT_EQ(search("00010002.?UT"), (std::vector<std::string>{"00010002.HUT"}));
    EXPECT_EQ(search("00010002.*"), (std::vector<std::string>{"00010002.CLO", "00010002.HUT"}));
    EXPECT_EQ(search("*.?UT"), (std::vector<std::string>{"00010002.HUT", "00010003.OUT"}));
    std::remove((out_ + "/00010002.HUT").c_str());
    EXPECT_EQ(search("*.?UT"), (std::vector<std::string>{"00010003.OUT"}));
}

TEST_F(FolderIndexTest, AnExclusiveCreateIsDecidedByTheKernel) {
    // Made by another program after the folder was read: the exclusive
    // create must not succeed, nor a no-replace rename onto the name.
    write_file(out_ + "/00010002.bsy", "");
    write_file(out_ + "/tarnwick.tmp", "");
    DosResult<DosFile> f = dos_open(out_ + "\\00010002.BSY", DOS_O_WRONLY | DOS_O_CREAT | DOS_O_EXCL, 64);
    EXPECT_EQ(f.error, DosError::exists);
    EXPECT_EQ(dos_rename(out_ + "\\TARNWICK.TMP", out_ + "\\00010002.BSY"), DosError::exists);
    EXPECT_EQ(list_dir(out_), (std::vector<std::string>{"00010002.bsy", "tarnwick.tmp"}));
}

TEST_F(FolderIndexTest, ACreateAfterAnotherProgramsDeleteMakesTheNameInLowerCase) {
    write_file(out_ + "/00010002.OUT", "x");
    EXPECT_EQ(look("00010002.out"), "00010002.OUT");
    std::remove((out_ + "/00010002.OUT").c_str());
    DosResult<DosFile> f = dos_open(out_ + "\\00010002.OUT", DOS_O_RDWR | DOS_O_CREAT, 64);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(list_dir(out_), (std::vector<std::string>{"00010002.out"}));
}

TEST_F(FolderIndexTest, AFolderReplacedUnderTheIndexIsReadAnew) {
    write_file(out_ + "/00010002.out", "old");
    EXPECT_EQ(look("00010002.OUT"), "00010002.out");
    ASSERT_EQ(std::rename(out_.c_str(), (dir_ / "gone").c_str()), 0);
    make_dir(out_);
    EXPECT_EQ(look("00010002.OUT"), "");
    write_file(out_ + "/00010002.OUT", "new");
    EXPECT_EQ(look("00010002.out"), "00010002.OUT");
    EXPECT_EQ(list_dir(dir_ / "gone"), (std::vector<std::string>{"00010002.out"}));
}

TEST_F(FolderIndexTest, AForkedChildsChangesReachTheParent) {
    pid_t pid = fork();
    if (pid == 0) {
        // The child's own lookups must not take the parent's notes away.
        DosResult<DosFile> f = dos_open(out_ + "\\00010002.OUT", DOS_O_WRONLY | DOS_O_CREAT, 64);
        bool ok = f.ok() && dos_stat(out_ + "\\00010002.OUT").ok();
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(look("00010002.OUT"), "00010002.out");
    ASSERT_EQ(dos_delete(out_ + "\\00010002.OUT"), DosError::none);
    EXPECT_EQ(look("00010002.OUT"), "");
    EXPECT_TRUE(list_dir(out_).empty());
}

}  // namespace
