// The platform layer on Linux: path mapping and letter case, file services
// and their error numbers, the directory search, the line reader, and the
// fault seam (every call counted, the plans that fail them).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/dos.h"
#include "platform/fault/dos_fault.h"
#include "platform_fixture.h"
#include "support/test_support.h"

namespace {

class DosTest : public ::testing::Test {
protected:
    void SetUp() override {
        fault_clear();
        old_cwd_ = getcwd(nullptr, 0);
        ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    }
    void TearDown() override {
        fault_clear();
        fault_clock_off();
        if (old_cwd_ != nullptr) {
            (void)!chdir(old_cwd_);
            std::free(old_cwd_);
        }
        unsetenv("TARNWICK_DRIVE_Q");
    }
    // The DOS form of a host path below the test folder.
    std::string dos(const std::string& rel) const { return dos_form(dir_ / rel); }
    TempDir dir_;
    char* old_cwd_ = nullptr;
};

std::string host_of(const std::string& p) {
    DosResult<std::string> r = dos_host_path(p);
    return r.ok() ? r.value() : "<fail>";
}

// The count of a read, write, seek or length call; -1 when it failed.
int32_t count(const DosResult<int32_t>& r) {
    return r.ok() ? r.value() : -1;
}

DosFile open_ok(const std::string& path, unsigned flags, int share) {
    DosResult<DosFile> r = dos_open(path, flags, share);
    EXPECT_TRUE(r.ok()) << path;
    return std::move(r.value());
}

TEST_F(DosTest, UpperCaseDosPathsFindTheRealNames) {
    make_dir(dir_ / "Mail/outb");
    write_file(dir_ / "Mail/outb/0001000a.flo", "x");
    EXPECT_EQ(host_of(dos("MAIL\\OUTB\\0001000A.FLO")), dir_ / "Mail/outb/0001000a.flo");
    // Relative paths start at the working folder; both separators work.
    EXPECT_EQ(host_of("MAIL/OUTB\\0001000A.FLO"), dir_ / "Mail/outb/0001000a.flo");
    // A name that exists in no case maps to its lower-case form.
    EXPECT_EQ(host_of("MAIL\\OUTB\\NEW.PKT"), dir_ / "Mail/outb/new.pkt");
    EXPECT_EQ(host_of("MAIL\\OUTB\\"), dir_ / "Mail/outb/");
    EXPECT_EQ(host_of("MAIL\\.\\OUTB\\..\\OUTB"), dir_ / "Mail/outb");
}

TEST_F(DosTest, CaseVariantsPreferExactThenLowerThenByteOrder) {
    write_file(dir_ / "Ab.txt", "1");
    write_file(dir_ / "aB.txt", "2");
    EXPECT_EQ(host_of("AB.TXT"), dir_ / "Ab.txt");  // "Ab" < "aB" in byte order
    write_file(dir_ / "ab.txt", "3");
    EXPECT_EQ(host_of("AB.TXT"), dir_ / "ab.txt");  // lower case beats the rest
    write_file(dir_ / "AB.TXT", "4");
    EXPECT_EQ(host_of("AB.TXT"), dir_ / "AB.TXT");  // exact beats all
}

// A folder the index does not keep (here a relative one, as a network
// file system's) answers the case-blind step from a listing of the folder:
// a listed name another program renamed to another case is looked for
// again, and one of many names is found as in a folder read at each lookup.
TEST_F(DosTest, AListingOutOfDateIsReadAgain) {
    for (int i = 0; i < 300; ++i) write_file(dir_ / ("Name" + std::to_string(i) + ".Txt"), "");
    write_file(dir_ / "Ab.txt", "1");
    for (int i = 0; i < 300; i += 7) {
        EXPECT_EQ(host_of("NAME" + std::to_string(i) + ".TXT"), dir_ / ("Name" + std::to_string(i) + ".Txt"));
    }
    EXPECT_EQ(host_of("NAME300.TXT"), dir_ / "name300.txt");  // in no case: made in lower case
    EXPECT_EQ(host_of("AB.TXT"), dir_ / "Ab.txt");
    ASSERT_EQ(std::rename((dir_ / "Ab.txt").c_str(), (dir_ / "aB.txt").c_str()), 0);
    EXPECT_EQ(host_of("AB.TXT"), dir_ / "aB.txt");
    DosResult<DosStat> st = dos_stat("Ab.TXT");
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st.value().size, 1);
}

TEST_F(DosTest, DriveLettersMapThroughTheEnvironment) {
    make_dir(dir_ / "q/OUT");
    EXPECT_EQ(dos_host_path("Q:\\OUT\\").error(), DosError::no_file);
    EXPECT_FALSE(dos_stat("Q:\\OUT").ok());
    setenv("TARNWICK_DRIVE_Q", (dir_ / "q").c_str(), 1);
    DosResult<DosStat> st = dos_stat("Q:\\OUT");
    ASSERT_TRUE(st.ok());
    EXPECT_TRUE(st.value().is_dir);
    st = dos_stat("Q:\\");
    ASSERT_TRUE(st.ok());
    EXPECT_TRUE(st.value().is_dir);
    EXPECT_EQ(host_of("q:/out/x.flo"), dir_ / "q/OUT/x.flo");
}

TEST_F(DosTest, CreatedNamesAreLowerCase) {
    DosFile f = open_ok("NEWFILE.CLO", DOS_O_BINARY | DOS_O_RDWR | DOS_O_CREAT, DOS_SHARE_DENYNONE);
    ASSERT_TRUE(f.is_open());
    EXPECT_EQ(count(dos_write(f, "abc", 3)), 3);
    EXPECT_EQ(f.close(), DosError::none);
    EXPECT_EQ(list_dir(dir_.path()), std::vector<std::string>{"newfile.clo"});
    // Create without exclusive opens an existing file (in any case) unchanged.
    f = open_ok("NewFile.Clo", DOS_O_BINARY | DOS_O_RDWR | DOS_O_CREAT, DOS_SHARE_DENYNONE);
    ASSERT_TRUE(f.is_open());
    EXPECT_EQ(count(dos_length(f)), 3);
    EXPECT_EQ(f.close(), DosError::none);
    ASSERT_EQ(dos_rename("NEWFILE.CLO", "RENAMED.HLO"), DosError::none);
    EXPECT_EQ(list_dir(dir_.path()), std::vector<std::string>{"renamed.hlo"});
}

TEST_F(DosTest, ExistsMeansInSomeCase) {
    write_file(dir_ / "00010002.BSY", "");
    DosResult<DosFile> h =
        dos_open("00010002.bsy", DOS_O_BINARY | DOS_O_WRONLY | DOS_O_CREAT | DOS_O_EXCL, DOS_SHARE_DENYNONE);
    EXPECT_EQ(h.error(), DosError::exists);
    EXPECT_FALSE(h.ok());  // no handle comes with the error
    write_file(dir_ / "tarnwick.00", "");
    EXPECT_EQ(dos_rename("TARNWICK.00", "00010002.BSY"), DosError::exists);
    EXPECT_TRUE(file_exists(dir_ / "tarnwick.00"));
    DosResult<DosStat> st = dos_stat("00010002.Bsy");
    ASSERT_TRUE(st.ok());
    EXPECT_FALSE(st.value().is_dir);
}

TEST_F(DosTest, RenameNeverReplaces) {
    write_file(dir_ / "a", "old");
    write_file(dir_ / "b", "keep");
    EXPECT_EQ(dos_rename("A", "B"), DosError::exists);
    EXPECT_EQ(read_file(dir_ / "b"), "keep");
    EXPECT_EQ(read_file(dir_ / "a"), "old");
    EXPECT_EQ(dos_rename("MISSING", "C"), DosError::no_file);
}

TEST_F(DosTest, FileServicesAndErrorNumbers) {
    DosResult<DosFile> missing = dos_open("NOPE.TXT", DOS_O_BINARY, DOS_SHARE_DENYNONE);
    EXPECT_EQ(missing.error(), DosError::no_file);
    EXPECT_FALSE(missing.ok());  // no handle comes with the error
    EXPECT_STREQ(dos_error_text(missing.error()), "No such file or directory");
    // A call that works reports no error, whatever failed before it.
    DosResult<DosFile> opened = dos_open("F.BIN", DOS_O_BINARY | DOS_O_RDWR | DOS_O_CREAT, DOS_SHARE_DENYNONE);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(opened.error(), DosError::none);
    DosFile h = std::move(opened.value());
    EXPECT_EQ(count(dos_write(h, "0123456789", 10)), 10);
    EXPECT_EQ(count(dos_seek(h, 4, DOS_SEEK_SET)), 4);
    EXPECT_EQ(count(dos_length(h)), 10);
    EXPECT_EQ(count(dos_seek(h, 0, DOS_SEEK_CUR)), 4);  // the length query keeps the position
    char buf[16] = {};
    EXPECT_EQ(count(dos_read(h, buf, 16)), 6);
    EXPECT_STREQ(buf, "456789");
    EXPECT_EQ(count(dos_read(h, buf, 16)), 0);
    EXPECT_EQ(count(dos_seek(h, 100, DOS_SEEK_SET)), 100);  // past the end is fine
    EXPECT_EQ(dos_truncate(h, 3), DosError::none);
    EXPECT_EQ(count(dos_length(h)), 3);
    EXPECT_EQ(dos_sync(h), DosError::none);
    EXPECT_EQ(h.close(), DosError::none);
    EXPECT_FALSE(h.is_open());
    EXPECT_EQ(dos_delete("F.BIN"), DosError::none);
    EXPECT_EQ(dos_delete("F.BIN"), DosError::no_file);
    make_dir(dir_ / "sub");
    EXPECT_EQ(dos_open("SUB", DOS_O_BINARY, DOS_SHARE_DENYNONE).error(), DosError::access);
    EXPECT_NE(dos_delete("SUB"), DosError::none);
    struct Case {
        int err;
        const char* text;
    } texts[] = {{2, "No such file or directory"}, {13, "Permission denied"}, {17, "File exists"},
                 {22, "Invalid argument"},         {24, "Too many open files"}, {-1, "Unknown error"},
                 {5, "Unknown error"}};
    for (const Case& c : texts) EXPECT_STREQ(dos_error_text(dos_error_from_number(c.err)), c.text) << c.err;
}

TEST_F(DosTest, SearchFollowsDosWildcardsInNameOrder) {
    for (const char* n : {"0001000b.clo", "0001000A.FLO", "0001000c.hlo", "0001000d.flo.bak", "x.flo", ".0001000e.flo",
                          "0001000f.out", "12345678.su", "12345678.su0", "12345678.sux1", "longername1.flo"}) {
        write_file(dir_ / n, "data");
    }
    make_dir(dir_ / "0001000e.dlo");  // a directory is no ordinary file
    struct Case {
        const char* pattern;
        std::vector<std::string> names;
    } cases[] = {
        {"????????.?LO", {"0001000A.FLO", "0001000B.CLO", "0001000C.HLO", "X.FLO"}},
        {"????????.?UT", {"0001000F.OUT"}},
        {"????????.SU?", {"12345678.SU", "12345678.SU0"}},
        {"0001000?.FLO", {"0001000A.FLO"}},
        {"*.CLO", {"0001000B.CLO"}},
        {"NOTHING.*", {}},
    };
    for (const Case& c : cases) {
        DosResult<std::vector<DosFound>> r = dos_search(c.pattern);
        std::vector<std::string> got;
        if (r.ok())
            for (const DosFound& f : r.value()) got.push_back(f.name);
        EXPECT_EQ(got, c.names) << c.pattern;
        // No match at all is no_file.
        EXPECT_EQ(r.error(), c.names.empty() ? DosError::no_file : DosError::none) << c.pattern;
    }
    // Searches are independent, and a list stays as it was read when the
    // folder changes afterwards.
    DosResult<std::vector<DosFound>> outer = dos_search("????????.?LO");
    ASSERT_TRUE(outer.ok());
    DosResult<std::vector<DosFound>> inner = dos_search("????????.?UT");
    ASSERT_TRUE(inner.ok());
    EXPECT_EQ(dos_delete("0001000B.CLO"), DosError::none);
    ASSERT_GE(outer.value().size(), 2u);
    EXPECT_EQ(outer.value()[1].name, "0001000B.CLO");
    EXPECT_EQ(outer.value()[1].size, 4);
    ASSERT_EQ(inner.value().size(), 1u);
    EXPECT_EQ(inner.value()[0].name, "0001000F.OUT");
    EXPECT_EQ(dos_search("????????.CLO").error(), DosError::no_file);
    // A missing folder looks like an empty one.
    EXPECT_EQ(dos_search("NOFOLDER\\*.*").error(), DosError::no_file);
}

// Several patterns over one folder: the folder read once, each name once,
// told by the first pattern it matched, the same names as the searches one
// by one; in the current folder (read at each search) and by a full path
// (kept by the index).
TEST_F(DosTest, ASearchWithSeveralPatternsFindsEachNameOnce) {
    for (const char* n : {"0001000a.flo", "0001000B.CLO", "0001000b.cl$", "0001000c.out", "0002000d.flo", "x.flo",
                          "0001000e.flo.bak", "longername.flo"}) {
        write_file(dir_ / n, "data");
    }
    struct Case {
        std::vector<std::string> patterns;
        std::vector<std::pair<std::string, int>> found;
    } cases[] = {
        {{"????????.?L$", "????????.?LO"},
         {{"0001000A.FLO", 1}, {"0001000B.CL$", 0}, {"0001000B.CLO", 1}, {"0002000D.FLO", 1}, {"X.FLO", 1}}},
        // Overlapping patterns: the first that matches names the name.
        {{"*.CLO", "????????.?LO", "0001000?.*"},
         {{"0001000A.FLO", 1}, {"0001000B.CL$", 2}, {"0001000B.CLO", 0}, {"0001000C.OUT", 2}, {"0002000D.FLO", 1}, {"X.FLO", 1}}},
        // A common first letters' range, and letters in another case.
        {{"0001000?.flo", "0001000?.OuT"}, {{"0001000A.FLO", 0}, {"0001000C.OUT", 1}}},
        {{"NOTHING.*", "????????.REQ"}, {}},
    };
    for (const std::string& folder : {std::string(), dir_.path() + "/"}) {
        for (const Case& c : cases) {
            DosResult<std::vector<DosFound>> r = dos_search(folder, c.patterns, DosSearchWith::names_only);
            std::vector<std::pair<std::string, int>> got;
            if (r.ok())
                for (const DosFound& f : r.value()) got.emplace_back(f.name, f.pattern);
            EXPECT_EQ(got, c.found) << folder << c.patterns.front();
            EXPECT_EQ(r.error(), c.found.empty() ? DosError::no_file : DosError::none) << folder << c.patterns.front();
            // Each pattern alone finds the names the list says it found first
            // or a later pattern's.
            for (std::size_t k = 0; k < c.patterns.size(); ++k) {
                DosResult<std::vector<DosFound>> one = dos_search(folder + c.patterns[k], DosSearchWith::names_only);
                if (!one.ok()) continue;
                for (const DosFound& f : one.value()) {
                    auto at = std::find_if(got.begin(), got.end(), [&](const auto& g) { return g.first == f.name; });
                    ASSERT_NE(at, got.end()) << f.name;
                    EXPECT_LE(at->second, static_cast<int>(k)) << f.name;
                }
            }
        }
    }
}

TEST_F(DosTest, SeamFailsTheNthCallOnceOrFromThenOn) {
    write_file(dir_ / "a.pkt", "abcdef");
    FaultPlan p;
    p.op = FaultOp::Read;
    p.nth = 2;
    p.error = 13;
    fault_arm(p);
    DosFile h = open_ok("A.PKT", DOS_O_BINARY, DOS_SHARE_DENYNONE);
    ASSERT_TRUE(h.is_open());
    char buf[2];
    EXPECT_EQ(count(dos_read(h, buf, 1)), 1);
    EXPECT_EQ(dos_read(h, buf, 1).error(), DosError::access);
    EXPECT_EQ(count(dos_read(h, buf, 1)), 1);
    EXPECT_EQ(fault_calls(FaultOp::Read), 3);
    EXPECT_EQ(h.close(), DosError::none);

    fault_clear();
    p.op = FaultOp::Open;
    p.nth = 1;
    p.error = 24;
    p.persistent = true;
    p.pattern = ".PKT";
    fault_arm(p);
    EXPECT_TRUE(dos_open("other.txt", DOS_O_BINARY | DOS_O_RDWR | DOS_O_CREAT, 64).ok());
    EXPECT_EQ(dos_open("A.PKT", DOS_O_BINARY, 64).error(), DosError::too_many);
    EXPECT_EQ(dos_open("a.pkt", DOS_O_BINARY, 64).error(), DosError::too_many);
}

TEST_F(DosTest, SeamShortWriteStoresItsBytesThenTheDiskIsFull) {
    FaultPlan p;
    p.op = FaultOp::Write;
    p.nth = 1;
    p.short_bytes = 3;
    p.persistent = true;
    fault_arm(p);
    DosFile h = open_ok("F.BIN", DOS_O_BINARY | DOS_O_RDWR | DOS_O_CREAT, 64);
    ASSERT_TRUE(h.is_open());
    EXPECT_EQ(count(dos_write(h, "abcdef", 6)), 3);
    EXPECT_EQ(count(dos_write(h, "ghi", 3)), 0);
    EXPECT_EQ(h.close(), DosError::none);
    EXPECT_EQ(read_file(dir_ / "f.bin"), "abc");
}

TEST_F(DosTest, SeamDrivesClockPauseKeysAndVersion) {
    EXPECT_EQ(dos_version(), 3);
    fault_set_version(2);
    EXPECT_EQ(dos_version(), 2);
    fault_set_version(0);
    fault_set_clock(1000);
    EXPECT_EQ(dos_time(), 1000);
    EXPECT_FALSE(dos_pause_for_key(1000));
    EXPECT_EQ(dos_time(), 1001);
    fault_feed_keys("x");
    EXPECT_TRUE(dos_key_waiting());
    EXPECT_TRUE(dos_pause_for_key(1000));
    EXPECT_EQ(dos_read_key(), 'x');
    EXPECT_FALSE(dos_key_waiting());  // standard input is not a terminal here
    EXPECT_EQ(dos_read_key(), -1);
    DosDate d = dos_local_time(0);
    EXPECT_GE(d.year, 1969);
}

TEST_F(DosTest, SeamReadsPlansFromTheEnvironment) {
    write_file(dir_ / "x.out", "");
    setenv("TARNWICK_FAULTS", "delete:1:13:persist:.OUT;version=2", 1);
    fault_from_environment();
    unsetenv("TARNWICK_FAULTS");
    EXPECT_EQ(dos_version(), 2);
    EXPECT_EQ(dos_delete("X.OUT"), DosError::access);
    EXPECT_EQ(dos_delete("X.OUT"), DosError::access);
    fault_set_version(0);
}

// A line, the end, and a failed read are three answers: the failure has its
// error and no line, and the stream reads on after it.
TEST_F(DosTest, LineReaderTellsALineTheEndAndAFailedReadApart) {
    write_file(dir_ / "c.cfg", "one\ntwo\n");
    DosResult<DosText> text = dos_open_text("C.CFG", DosTextMode::read);
    ASSERT_TRUE(text.ok());
    std::string line = "stale";
    auto read = [&] { return dos_read_line(text.value(), line, 80); };
    struct Step {
        bool fail;  // the seam fails this read
        DosError error;
        DosLineRead got;  // when it succeeds
        const char* line;
    };
    const Step steps[] = {
        {false, DosError::none, DosLineRead::line, "one\n"},
        {true, DosError::access, DosLineRead::end, ""},
        {false, DosError::none, DosLineRead::line, "two\n"},
        {false, DosError::none, DosLineRead::end, ""},
        {true, DosError::too_many, DosLineRead::end, ""},
        {false, DosError::none, DosLineRead::end, ""},
    };
    int n = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE("read " + std::to_string(++n));
        fault_clear();
        if (step.fail) {
            FaultPlan p;
            p.op = FaultOp::Stream;
            p.error = dos_error_number(step.error);
            fault_arm(p);
        }
        DosResult<DosLineRead> r = read();
        if (step.fail) {
            EXPECT_EQ(r.error(), step.error);
        } else {
            ASSERT_TRUE(r.ok());
            EXPECT_EQ(r.value(), step.got);
        }
        EXPECT_EQ(line, step.line);
    }
}

// Every call of dos.h passes the seam and is counted under its op, once; Any
// counts the file system's calls (the crash points) and nothing else.
// What a flag says of its maker: the folder's file system as statfs says
// (or as a test stages it), processes running or not, the host's name.
TEST_F(DosTest, FileSystemTypeProcessesAndHostName) {
    struct statfs fs {};
    ASSERT_EQ(::statfs(dir_.path().c_str(), &fs), 0);
    DosResult<uint32_t> type = dos_file_system_type("A.TXT");
    ASSERT_TRUE(type.ok());
    EXPECT_EQ(type.value(), static_cast<uint32_t>(fs.f_type));
    fault_set_file_system_type(0x65735546u);
    EXPECT_EQ(dos_file_system_type("A.TXT").value(), 0x65735546u);
    fault_clear();
    EXPECT_EQ(dos_file_system_type("A.TXT").value(), static_cast<uint32_t>(fs.f_type));
    FaultPlan refused;
    refused.op = FaultOp::System;
    refused.error = dos_error_number(DosError::access);
    fault_arm(refused);
    EXPECT_EQ(dos_file_system_type("A.TXT").error(), DosError::access);
    fault_clear();

    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    struct Case {
        const char* what;
        int32_t pid;
        DosError error;
        bool running;
    } cases[] = {
        {"this process", dos_process_id(), DosError::none, true},
        {"init, which this process may signal or not", 1, DosError::none, true},
        {"a reaped child", static_cast<int32_t>(child), DosError::none, false},
        {"pid 0", 0, DosError::invalid, false},
        {"a negative pid", -5, DosError::invalid, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DosResult<bool> r = dos_process_running(c.pid);
        EXPECT_EQ(r.error(), c.error);
        if (r.ok()) {
            EXPECT_EQ(r.value(), c.running);
        }
    }
    EXPECT_EQ(dos_process_id(), static_cast<int32_t>(::getpid()));
    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    EXPECT_EQ(dos_host_name(), host);
    unsigned char a[16] = {}, b[16] = {};
    ASSERT_EQ(dos_random(a, sizeof a), DosError::none);
    ASSERT_EQ(dos_random(b, sizeof b), DosError::none);
    EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
}

TEST_F(DosTest, SeamCountsEveryCallUnderItsOp) {
    write_file(dir_ / "a.txt", "line\n");
    write_file(dir_ / "r1.txt", "r");
    write_file(dir_ / "d.txt", "d");
    make_dir(dir_ / "sub");
    DosFile file = open_ok("A.TXT", DOS_O_BINARY | DOS_O_RDWR, DOS_SHARE_DENYNONE);
    DosFile other = open_ok("B.TXT", DOS_O_BINARY | DOS_O_RDWR | DOS_O_CREAT, DOS_SHARE_DENYNONE);
    DosFile closing = open_ok("A.TXT", DOS_O_BINARY, DOS_SHARE_DENYNONE);
    DosResult<DosFile> unnamed = dos_open_unnamed("SUB\\X");
    ASSERT_TRUE(unnamed.ok());
    DosResult<DosText> text = dos_open_text("A.TXT", DosTextMode::read);
    DosResult<DosText> log = dos_open_text("L.TXT", DosTextMode::append);
    DosResult<DosText> closing_text = dos_open_text("A.TXT", DosTextMode::read);
    ASSERT_TRUE(text.ok() && log.ok() && closing_text.ok());
    DosResult<DosText> opened = DosError::no_file;  // kept open: its close is a call of its own
    char buf[4];
    std::string line;
    struct Call {
        const char* what;
        FaultOp op;
        bool file_op;
        std::function<void()> call;
    };
    const Call calls[] = {
        {"version", FaultOp::Version, false, [] { (void)dos_version(); }},
        {"open", FaultOp::Open, true, [] { DosResult<DosFile> f = dos_open("A.TXT", DOS_O_BINARY, 64); }},
        {"close", FaultOp::Close, true, [&] { (void)closing.close(); }},
        {"read", FaultOp::Read, true, [&] { (void)dos_read(file, buf, 1); }},
        {"write", FaultOp::Write, true, [&] { (void)dos_write(other, "w", 1); }},
        {"read at", FaultOp::Read, true, [&] { (void)dos_read_at(file, 0, buf, 1); }},
        {"write at", FaultOp::Write, true, [&] { (void)dos_write_at(other, 0, "w", 1); }},
        {"copy range", FaultOp::Write, true, [&] { (void)dos_copy_range(file, 0, other, 0, 1); }},
        {"seek", FaultOp::Seek, true, [&] { (void)dos_seek(file, 0, DOS_SEEK_SET); }},
        {"length", FaultOp::Length, true, [&] { (void)dos_length(file); }},
        {"truncate", FaultOp::Truncate, true, [&] { (void)dos_truncate(other, 0); }},
        {"sync", FaultOp::Sync, true, [&] { (void)dos_sync(other); }},
        {"sync folder", FaultOp::Sync, true, [] { (void)dos_sync_folder("A.TXT"); }},
        {"delete", FaultOp::Delete, true, [] { (void)dos_delete("D.TXT"); }},
        {"rename", FaultOp::Rename, true, [] { (void)dos_rename("R1.TXT", "R2.TXT"); }},
        {"status", FaultOp::Status, true, [] { (void)dos_stat("A.TXT"); }},
        {"is file", FaultOp::Status, true, [] { (void)dos_is_file("A.TXT"); }},
        {"file status", FaultOp::Status, true, [&] { (void)dos_file_stat(file); }},
        {"open unnamed", FaultOp::Create, true, [] { DosResult<DosFile> f = dos_open_unnamed("SUB\\Y"); }},
        {"link", FaultOp::Link, true, [&] { (void)dos_link(unnamed.value(), "SUB\\X.BSY"); }},
        {"lock", FaultOp::Lock, true, [&] { (void)dos_lock(other); }},
        {"lock held", FaultOp::Lock, true, [&] { (void)dos_lock_held(file); }},
        {"search", FaultOp::Search, true, [] { (void)dos_search("*.TXT"); }},
        {"open text", FaultOp::Stream, true, [&] { opened = dos_open_text("A.TXT", DosTextMode::read); }},
        {"read line", FaultOp::Stream, true, [&] { (void)dos_read_line(text.value(), line, 80); }},
        {"write text", FaultOp::Stream, true, [&] { (void)dos_write_text(log.value(), "x"); }},
        {"close text", FaultOp::Stream, true, [&] { closing_text.value() = DosText(); }},
        {"host path", FaultOp::Path, false, [] { (void)dos_host_path("A.TXT"); }},
        {"hold names", FaultOp::Names, false, [] { dos_hold_names(false); }},
        {"refresh names", FaultOp::Names, false, [] { dos_refresh_names(); }},
        {"console out", FaultOp::Console, false, [] { dos_console_out(""); }},
        {"console err", FaultOp::Console, false, [] { (void)dos_console_err(""); }},
        {"console is terminal", FaultOp::Console, false, [] { (void)dos_console_is_terminal(); }},
        {"time", FaultOp::Clock, false, [] { (void)dos_time(); }},
        {"local time", FaultOp::Clock, false, [] { (void)dos_local_time(0); }},
        {"key waiting", FaultOp::Keys, false, [] { (void)dos_key_waiting(); }},
        {"read key", FaultOp::Keys, false, [] { (void)dos_read_key(); }},
        {"pause for key", FaultOp::Keys, false, [] { (void)dos_pause_for_key(0); }},
        {"stop requested", FaultOp::Signals, false, [] { (void)dos_stop_requested(); }},
        {"file system type", FaultOp::System, false, [] { (void)dos_file_system_type("A.TXT"); }},
        {"process id", FaultOp::System, false, [] { (void)dos_process_id(); }},
        {"process running", FaultOp::System, false, [] { (void)dos_process_running(1); }},
        {"host name", FaultOp::System, false, [] { (void)dos_host_name(); }},
        {"random", FaultOp::System, false, [&] { (void)dos_random(buf, 4); }},
    };
    for (const Call& c : calls) {
        SCOPED_TRACE(c.what);
        fault_clear();
        c.call();
        EXPECT_EQ(fault_calls(c.op), 1);
        EXPECT_EQ(fault_calls(FaultOp::Any) > 0, c.file_op);
    }
    // Catching the stop requests changes the process's signals: in a child.
    EXPECT_EXIT(
        {
            fault_clear();
            dos_catch_stop();
            std::exit(fault_calls(FaultOp::Signals) == 1 && fault_calls(FaultOp::Any) == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// A plan fails the calls beyond the file system's that can report a
// failure; a plan for any call leaves them alone.
TEST_F(DosTest, SeamFailsPathConsoleAndKeyCallsByName) {
    auto plan = [](FaultOp op, int error) {
        FaultPlan p;
        p.op = op;
        p.error = error;
        p.persistent = true;
        return p;
    };
    fault_arm(plan(FaultOp::Path, 2));
    EXPECT_EQ(dos_host_path("A.TXT").error(), DosError::no_file);
    fault_clear();
    fault_arm(plan(FaultOp::Console, 13));
    EXPECT_EQ(dos_console_err("x"), -1);
    fault_clear();
    fault_arm(plan(FaultOp::Keys, 13));
    fault_feed_keys("k");
    EXPECT_EQ(dos_read_key(), -1);
    fault_clear();
    EXPECT_EQ(dos_read_key(), 'k');
    fault_arm(plan(FaultOp::Any, 13));
    EXPECT_TRUE(dos_host_path("A.TXT").ok());
    EXPECT_EQ(dos_console_err(""), 0);
    EXPECT_EQ(dos_stat("A.TXT").error(), DosError::access);
}

}  // namespace
