// tarnwick --status through the built program: what it names (mail waiting,
// a stale flag, a living run's flag, binkd's flag, a journal, the task flag),
// its exit code, and that both outbounds and the flag folder stay exactly as
// they were, the LOG file not even made.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <map>
#include <string>
#include <vector>

#include "platform/dos.h"
#include "support/peer_tools.h"
#include "support/test_support.h"

namespace {

// Every entry below dir: its bytes, inode, mode and time of last change.
std::map<std::string, std::string> tree(const std::string& dir) {
    std::map<std::string, std::string> t;
    for (const std::string& name : list_dir(dir)) {
        std::string path = dir + "/" + name;
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) continue;
        std::string stamp = std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
                            std::to_string(st.st_ino) + " " + std::to_string(st.st_mode);
        if (S_ISDIR(st.st_mode)) {
            t[name + "/"] = stamp;
            for (const auto& [n, v] : tree(path)) t[name + "/" + n] = v;
        } else {
            t[name] = stamp + " " + read_file(path);
        }
    }
    return t;
}

std::vector<std::vector<std::string>> tsv_rows(const std::string& out) {
    std::vector<std::vector<std::string>> rows;
    for (const std::string& line : raw_lines(out)) {
        if (line.empty()) continue;
        std::vector<std::string> f;
        std::size_t i = 0;
        while (true) {
            std::size_t j = line.find('\t', i);
            f.push_back(line.substr(i, j == std::string::npos ? std::string::npos : j - i));
            if (j == std::string::npos) break;
            i = j + 1;
        }
        rows.push_back(f);
    }
    return rows;
}

// The row of kind whose path ends with name; empty when there is none.
std::vector<std::string> row(const std::vector<std::vector<std::string>>& rows, const std::string& kind,
                             const std::string& name) {
    for (const auto& r : rows) {
        if (r.size() == 8 && r[0] == kind && r[3].size() >= name.size() &&
            r[3].compare(r[3].size() - name.size(), name.size(), name) == 0) {
            return r;
        }
    }
    return {};
}

class StatusTest : public testing::Test {
protected:
    void SetUp() override {
        for (const char* d : {"src", "dst", "flags"}) make_dir(t_ / d);
        write_file(t_ / "tarnwick.cfg", "LOG " + t_ / "tw.log" + "\nNOWAIT\nTASK 1\nFLAGS " + t_ / "flags" +
                                            "\nCOPY 2 " + t_ / "src" + " " + t_ / "dst\n");
        write_file(t_ / "src/139c0002.flo", "/srv/files/a.tic\n");
        write_file(t_ / "src/139c0002.out", std::string(60, '\0'));
    }
    RunResult status(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"--status"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(t_ / "tarnwick.cfg");
        return run_tarnwick(args, t_.path(), {}, 30);
    }
    TempDir t_;
};

TEST_F(StatusTest, FreshMailIsNothingStuckAndNothingChanges) {
    auto before = tree(t_.path());
    RunResult table = status();
    EXPECT_EQ(table.exit_code, 0) << table.out << table.err;
    EXPECT_NE(table.out.find("2:5020/2"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("Nothing stuck."), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("TASK.01: free"), std::string::npos) << table.out;
    RunResult tsv = status({"--format=tsv"});
    EXPECT_EQ(tsv.exit_code, 0) << tsv.err;
    auto rows = tsv_rows(tsv.out);
    std::vector<std::string> mail = row(rows, "mail", "139C0002.*");
    ASSERT_EQ(mail.size(), 8u) << tsv.out;
    EXPECT_EQ(mail[4], "2:5020/2");
    EXPECT_EQ(mail[5], "waiting");
    EXPECT_EQ(mail[7], "FLO OUT, 77 bytes");
    EXPECT_EQ(tree(t_.path()), before);
    EXPECT_FALSE(file_exists(t_ / "tw.log"));
}

// Where locks are this kernel's only (FUSE, staged), a flag of this program
// is judged by its host and pid: another machine's is shown with its host
// and never called stale, one of this machine whose pid is gone is stale;
// binkd's flag whose pid runs no more says who will clear it.
TEST_F(StatusTest, NamesAnotherMachinesFlagsByTheirHostAndAGoneMailersPid) {
    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int wait_status = 0;
    ::waitpid(child, &wait_status, 0);
    const std::string dead = std::to_string(child);
    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    auto text = [](const std::string& pid, const std::string& on) {
        char head[16];
        std::snprintf(head, sizeof head, "%10d\n", std::atoi(pid.c_str()));
        return std::string(head) + "tarnwick 01 " + on + " 0123456789abcdef\n";
    };
    write_file(t_ / "dst/139c0003.bsy", text(dead, "otherbox"));
    write_file(t_ / "dst/139c0004.bsy", text(dead, host));
    write_file(t_ / "dst/139c0005.bsy", dead + "\n");
    struct timeval old[2] = {{::time(nullptr) - 3 * 3600 - 60, 0}, {::time(nullptr) - 3 * 3600 - 60, 0}};
    ASSERT_EQ(::utimes((t_ / "dst/139c0005.bsy").c_str(), old), 0);
    RunResult tsv = run_tarnwick({"--status", "--format=tsv", t_ / "tarnwick.cfg"}, t_.path(),
                                 {{"TARNWICK_FAULTS", "fstype=0x65735546"}}, 30);
    EXPECT_EQ(tsv.exit_code, 1) << tsv.err;
    auto rows = tsv_rows(tsv.out);
    std::vector<std::string> other = row(rows, "flag", "DST\\139C0003.BSY");
    ASSERT_EQ(other.size(), 8u) << tsv.out;
    EXPECT_EQ(other[5], "living");
    EXPECT_NE(other[7].find("on otherbox"), std::string::npos) << other[7];
    EXPECT_NE(other[7].find("pid " + dead), std::string::npos) << other[7];
    std::vector<std::string> here = row(rows, "flag", "DST\\139C0004.BSY");
    ASSERT_EQ(here.size(), 8u) << tsv.out;
    EXPECT_EQ(here[5], "stale");
    std::vector<std::string> binkd = row(rows, "flag", "DST\\139C0005.BSY");
    ASSERT_EQ(binkd.size(), 8u) << tsv.out;
    EXPECT_EQ(binkd[5], "other");
    EXPECT_EQ(binkd[7], "binkd's flag, pid " + dead + " not running, 3 h old: binkd's kill-old-bsy removes it after 12 h");
}

TEST_F(StatusTest, NamesWhatHoldsEachFlagAndEndsWithOneWhenSomethingIsStuck) {
    // A stale flag of an ended run of task 1, binkd's session flag, a flag a
    // living run holds (its lock), a journal, and an ended run's temporary.
    write_file(t_ / "src/139c0003.bsy", std::string("01\n\0", 4));
    write_file(t_ / "dst/139c0002.bsy", "26020\n");
    write_file(t_ / "dst/139c0005.bsy", std::string("03\n\0", 4));
    write_file(t_ / "dst/139c0004.twj", "journal");
    write_file(t_ / "dst/tarnwick.01", "");
    DosResult<DosFile> living = dos_open(t_ / "dst/139c0005.bsy", DOS_O_RDWR, DOS_SHARE_DENYNONE);
    ASSERT_TRUE(living.ok());
    ASSERT_EQ(dos_lock(living.value()), DosError::none);
    // A waiting run of task 2 holds its task flag (the report is asked for
    // task 2 too: /T2).
    write_file(t_ / "src/139c0002.req", "files\n");
    write_file(t_ / "wait.cfg", "WAIT 30\nTASK 2\nFLAGS " + t_ / "flags" + "\nCOPY 2 " + t_ / "src" + " " +
                                    t_ / "dst\n");
    peers::Background waiting;
    ASSERT_TRUE(waiting.start({TARNWICK_BIN, t_ / "wait.cfg"}, t_.path(), t_ / "wait.out"));
    ASSERT_TRUE(peers::wait_for_text(t_ / "wait.out", "Waiting for busy nodes.", 20000)) << read_file(t_ / "wait.out");

    auto before = tree(t_.path());
    RunResult tsv = status({"--format=tsv", "/T2"});
    EXPECT_EQ(tsv.exit_code, 1) << tsv.err;
    auto rows = tsv_rows(tsv.out);
    std::vector<std::string> stale = row(rows, "flag", "SRC\\139C0003.BSY");
    ASSERT_EQ(stale.size(), 8u) << tsv.out;
    EXPECT_EQ(stale[5], "stale");
    EXPECT_NE(stale[7].find("task 1"), std::string::npos);
    std::vector<std::string> binkd = row(rows, "flag", "DST\\139C0002.BSY");
    ASSERT_EQ(binkd.size(), 8u) << tsv.out;
    EXPECT_EQ(binkd[5], "other");
    EXPECT_NE(binkd[7].find("binkd"), std::string::npos);
    std::vector<std::string> held = row(rows, "flag", "DST\\139C0005.BSY");
    ASSERT_EQ(held.size(), 8u) << tsv.out;
    EXPECT_EQ(held[5], "living");
    EXPECT_NE(held[7].find("task 3"), std::string::npos);
    std::vector<std::string> journal = row(rows, "journal", "139C0004.TWJ");
    ASSERT_EQ(journal.size(), 8u) << tsv.out;
    EXPECT_EQ(journal[5], "stuck");
    std::vector<std::string> temp = row(rows, "temporary", "DST\\TARNWICK.01");
    ASSERT_EQ(temp.size(), 8u) << tsv.out;
    EXPECT_EQ(temp[5], "stale");
    std::vector<std::string> task = row(rows, "task", "TASK.02");
    ASSERT_EQ(task.size(), 8u) << tsv.out;
    EXPECT_EQ(task[5], "living");
    EXPECT_NE(task[7].find("Start Tarnwick version 1.20"), std::string::npos);

    RunResult table = status({"/T2"});
    EXPECT_EQ(table.exit_code, 1);
    EXPECT_NE(table.out.find("items stuck."), std::string::npos) << table.out;
    EXPECT_EQ(tree(t_.path()), before);
    EXPECT_FALSE(file_exists(t_ / "tw.log"));

    waiting.stop(SIGTERM);
}

TEST_F(StatusTest, MailOlderThanAnHourIsStuck) {
    ASSERT_EQ(run_shell("touch -d '2 hours ago' " + t_ / "src/139c0002.out").exit_code, 0);
    RunResult tsv = status({"--format=tsv"});
    EXPECT_EQ(tsv.exit_code, 1);
    std::vector<std::string> mail = row(tsv_rows(tsv.out), "mail", "139C0002.*");
    ASSERT_EQ(mail.size(), 8u) << tsv.out;
    EXPECT_EQ(mail[5], "old");
    EXPECT_GE(std::stol(mail[6]), 7200);
}

TEST(LongOptions, HelpAndVersionReadNothingAndEndWithZero) {
    TempDir t;
    // A configuration that would move mail, were it read.
    make_dir(t / "src");
    make_dir(t / "dst");
    write_file(t / "tarnwick.cfg", "NOWAIT\nLOG " + t / "tw.log" + "\nCOPY 2 " + t / "src " + t / "dst\n");
    write_file(t / "src/139c0002.flo", "/srv/a.tic\n");
    auto before = tree(t.path());
    RunResult help = run_tarnwick({"--help"}, t.path());
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_NE(help.out.find("TARNWICK [flags] [config-file-name]"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("--status"), std::string::npos);
    EXPECT_NE(help.out.find("man tarnwick"), std::string::npos);
    RunResult version = run_tarnwick({"--version"}, t.path());
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out.rfind("Tarnwick version 1.20\nBuilt ", 0), 0u) << version.out;
    EXPECT_EQ(tree(t.path()), before);
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(version.err, "");
}

}  // namespace
