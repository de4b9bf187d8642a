// The folder index behind the case-blind lookup: the lookup rules hold while
// other programs create, delete and rename names in a folder the index has
// already read, folders replaced under it are read anew, a forked child's
// changes reach the parent's index, and the root is never indexed.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <utility>

#include "platform/dos.h"
#include "platform/fault/dos_fault.h"
#include "support/test_support.h"

namespace {

// A folder as the kernel's change notes name it: its device (in the
// kernel's own encoding) and inode.
using FolderKey = std::pair<unsigned long, unsigned long>;

FolderKey key_of(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return {0, 0};
    unsigned long dev = (static_cast<unsigned long>(major(st.st_dev)) << 20) | minor(st.st_dev);
    return {dev, static_cast<unsigned long>(st.st_ino)};
}

// The folders this process's change-note queues watch, from the kernel's
// account of each queue (/proc/self/fdinfo).
std::set<FolderKey> watched_folders() {
    std::set<FolderKey> watched;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return watched;
    while (dirent* e = readdir(d)) {
        char target[64] = {};
        std::string fd = std::string("/proc/self/fd/") + e->d_name;
        if (readlink(fd.c_str(), target, sizeof target - 1) <= 0 || std::string(target) != "anon_inode:inotify") {
            continue;
        }
        std::ifstream info(std::string("/proc/self/fdinfo/") + e->d_name);
        for (std::string line; std::getline(info, line);) {
            std::size_t ino = line.find(" ino:"), sdev = line.find(" sdev:");
            if (line.rfind("inotify ", 0) != 0 || ino == std::string::npos || sdev == std::string::npos) continue;
            watched.insert({std::stoul(line.substr(sdev + 6), nullptr, 16), std::stoul(line.substr(ino + 5), nullptr, 16)});
        }
    }
    closedir(d);
    return watched;
}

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
        return host.value().substr(host.value().rfind('/') + 1);
    }

    // The names a search of out_ finds.
    std::vector<std::string> search(const std::string& pattern) {
        DosResult<std::vector<DosFound>> found = dos_search(out_ + "\\" + pattern);
        std::vector<std::string> names;
        if (found.ok()) {
            for (const DosFound& f : found.value()) names.push_back(f.name);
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
    EXPECT_EQ(f.error(), DosError::exists);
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

// The search takes the type of a name from the folder's listing or from a
// change note where it can, and asks the kernel otherwise: either way only
// ordinary files are found (a link to one too, as a status call sees it),
// whether the name was there when the folder was first read or was made
// afterwards by another program, and a name replaced under the index is
// taken for what it is now.
TEST_F(FolderIndexTest, SearchFindsOrdinaryFilesOnlyHoweverTheIndexLearntTheName) {
    // What each name is: a file, a folder, a pipe, a link to a file, to a
    // folder, to nothing. The first letter of the extension says which.
    auto make = [this](const std::string& dir, const std::string& base) {
        write_file(dir + "/" + base + ".fut", "12345");
        make_dir(dir + "/" + base + ".dut");
        ASSERT_EQ(mkfifo((dir + "/" + base + ".put").c_str(), 0644), 0);
        write_file(dir_ / "elsewhere.bin", "abc");
        ASSERT_EQ(symlink((dir_ / "elsewhere.bin").c_str(), (dir + "/" + base + ".lut").c_str()), 0);
        ASSERT_EQ(symlink(dir_.path().c_str(), (dir + "/" + base + ".kut").c_str()), 0);
        ASSERT_EQ(symlink((dir_ / "nothing").c_str(), (dir + "/" + base + ".nut").c_str()), 0);
    };
    // Listed: made before the folder is first read.
    make_dir(dir_ / "listed");
    make(dir_ / "listed", "00010001");
    const std::string listed = dir_ / "listed";
    auto search_in = [](const std::string& dir, const std::string& pattern, DosSearchWith with) {
        std::vector<std::string> names;
        DosResult<std::vector<DosFound>> found = dos_search(dir + "\\" + pattern, with);
        if (found.ok()) {
            for (const DosFound& f : found.value()) names.push_back(f.name + ":" + std::to_string(f.size));
        }
        return names;
    };
    EXPECT_EQ(search_in(listed, "*.?UT", DosSearchWith::names_only),
              (std::vector<std::string>{"00010001.FUT:0", "00010001.LUT:0"}));
    EXPECT_EQ(search_in(listed, "*.?UT", DosSearchWith::sizes),
              (std::vector<std::string>{"00010001.FUT:5", "00010001.LUT:3"}));
    // Noted: made by another program after the folder was read.
    make(out_, "00010003");
    for (DosSearchWith with : {DosSearchWith::names_only, DosSearchWith::sizes}) {
        std::vector<std::string> got = search_in(out_, "0001000?.?UT", with);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].substr(0, 13), "00010003.FUT:");
        EXPECT_EQ(got[1].substr(0, 13), "00010003.LUT:");
    }
    // Replaced under the index: the file by a pipe, the folder by a file,
    // the pipe by a file, all by renames onto the listed names.
    ASSERT_EQ(mkfifo((dir_ / "pipe").c_str(), 0644), 0);
    ASSERT_EQ(std::rename((dir_ / "pipe").c_str(), (listed + "/00010001.fut").c_str()), 0);
    ASSERT_EQ(rmdir((listed + "/00010001.dut").c_str()), 0);
    write_file(listed + "/00010001.dut", "x");
    write_file(dir_ / "file", "xy");
    ASSERT_EQ(std::rename((dir_ / "file").c_str(), (listed + "/00010001.put").c_str()), 0);
    EXPECT_EQ(search_in(listed, "*.?UT", DosSearchWith::names_only),
              (std::vector<std::string>{"00010001.DUT:0", "00010001.LUT:0", "00010001.PUT:0"}));
    EXPECT_EQ(search_in(listed, "*.?UT", DosSearchWith::sizes),
              (std::vector<std::string>{"00010001.DUT:1", "00010001.LUT:3", "00010001.PUT:2"}));
    // A link's target changes unnoted: it is asked about each time.
    std::remove((dir_ / "elsewhere.bin").c_str());
    EXPECT_EQ(search_in(listed, "*.LUT", DosSearchWith::names_only), std::vector<std::string>{});
}

// Names that differ only in case are one name to the search, and names the
// upper-case order puts apart from the lower-case one ("_" after the
// letters) come out in the search's order.
TEST_F(FolderIndexTest, SearchNamesComeOnceInUpperCaseOrder) {
    for (const char* n : {"0001_00a.out", "0001000A.OUT", "0001000a.out", "0001a00a.out", "0001Z00a.OUT"}) {
        write_file(out_ + "/" + n, "x");
    }
    EXPECT_EQ(search("*.OUT"),
              (std::vector<std::string>{"0001000A.OUT", "0001A00A.OUT", "0001Z00A.OUT", "0001_00A.OUT"}));
}

// The root is looked at by its names, never read or watched, whatever the
// lookups that pass through it: a root name in another case than on disk,
// one that does not exist, a search and a sync of the root itself. The
// test folder's watch shows that the queue's watches can be seen.
TEST_F(FolderIndexTest, TheRootIsNeverReadOrWatched) {
    ASSERT_EQ(watched_folders().count(key_of(out_)), 1u) << "the index's watches cannot be seen";
    EXPECT_TRUE(dos_stat("\\TMP").ok());
    (void)dos_stat("\\TMP\\TARNWICK-NO-SUCH");
    (void)dos_stat("\\TARNWICK-NO-SUCH\\X");
    (void)dos_host_path("\\Tmp\\");
    (void)dos_search("\\*.*");
    (void)dos_sync_folder("\\TMP");
    EXPECT_EQ(watched_folders().count(key_of("/")), 0u) << "the root is indexed";
}

}  // namespace
