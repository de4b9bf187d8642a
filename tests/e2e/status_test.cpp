// tarnwick --status through the built program: what it names (mail waiting,
// a stale flag, a living run's flag, binkd's flag, a journal, the task flag),
// its exit code, and that both outbounds and the flag folder stay exactly as
// they were, the LOG file not even made.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/dos.h"
#include "support/packets.h"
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

// The fields of a TSV line: kind, COPY number, folder, path, node, state,
// age, detail, and what clears a stuck item.
constexpr std::size_t TSV_FIELDS = 9;

// The row of kind whose path ends with name; empty when there is none.
std::vector<std::string> row(const std::vector<std::vector<std::string>>& rows, const std::string& kind,
                             const std::string& name) {
    for (const auto& r : rows) {
        if (r.size() == TSV_FIELDS && r[0] == kind && r[3].size() >= name.size() &&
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
    ASSERT_EQ(mail.size(), TSV_FIELDS) << tsv.out;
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
    ASSERT_EQ(other.size(), 9u) << tsv.out;
    EXPECT_EQ(other[5], "living");
    EXPECT_NE(other[7].find("on otherbox"), std::string::npos) << other[7];
    EXPECT_NE(other[7].find("pid " + dead), std::string::npos) << other[7];
    std::vector<std::string> here = row(rows, "flag", "DST\\139C0004.BSY");
    ASSERT_EQ(here.size(), 9u) << tsv.out;
    EXPECT_EQ(here[5], "stale");
    std::vector<std::string> binkd = row(rows, "flag", "DST\\139C0005.BSY");
    ASSERT_EQ(binkd.size(), 9u) << tsv.out;
    EXPECT_EQ(binkd[5], "other");
    EXPECT_EQ(binkd[7], "binkd's flag, pid " + dead + " not running, 3 h old: binkd's kill-old-bsy removes it after 12 h");
}

// Each way mail can stay without a file of its own being old: a statement
// the start-up refuses, binkd's flag whose pid runs no more, any flag older
// than an hour. Each is stuck (exit 1), and the report is clean again once
// it is cleared.
TEST_F(StatusTest, RefusedStatementsDeadMailersAndOldFlagsAreStuck) {
    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int wait_status = 0;
    ::waitpid(child, &wait_status, 0);
    const std::string good = read_file(t_ / "tarnwick.cfg");
    struct Case {
        const char* what;
        std::function<void()> make;
        const char* kind;
        const char* shown;  // in the stuck row's detail
        std::function<void()> clear;
    };
    const Case cases[] = {
        {"a refused COPY", [&] { write_file(t_ / "tarnwick.cfg", good + "COPY 2 " + t_ / "gone" + " " + t_ / "dst\n"); },
         "statement", "Bad copy statement", [&] { write_file(t_ / "tarnwick.cfg", good); }},
        {"an unknown statement", [&] { write_file(t_ / "tarnwick.cfg", good + "BOGUS 1\n"); }, "statement",
         "Unknown statement", [&] { write_file(t_ / "tarnwick.cfg", good); }},
        {"binkd's flag, its pid gone", [&] { write_file(t_ / "dst/139c0002.bsy", std::to_string(child) + "\n"); },
         "flag", "not running", [&] { std::remove((t_ / "dst/139c0002.bsy").c_str()); }},
        {"a tosser's empty flag two hours old",
         [&] {
             write_file(t_ / "src/139c0002.bsy", "");
             struct timespec times[2] = {{std::time(nullptr) - 7200, 0}, {std::time(nullptr) - 7200, 0}};
             ::utimensat(AT_FDCWD, (t_ / "src/139c0002.bsy").c_str(), times, 0);
         },
         "flag", "empty", [&] { std::remove((t_ / "src/139c0002.bsy").c_str()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        RunResult tsv = status({"--format=tsv"});
        EXPECT_EQ(tsv.exit_code, 1) << tsv.out << tsv.err;
        bool found = false;
        for (const std::vector<std::string>& r : tsv_rows(tsv.out)) {
            if (r.size() == TSV_FIELDS && r[0] == c.kind && r[7].find(c.shown) != std::string::npos) {
                found = true;
                EXPECT_FALSE(r[8].empty()) << "a stuck row says what clears it";
            }
        }
        EXPECT_TRUE(found) << tsv.out;
        c.clear();
        RunResult after = status({"--format=tsv"});
        EXPECT_EQ(after.exit_code, 0) << after.out << after.err;
    }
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
    ASSERT_EQ(stale.size(), TSV_FIELDS) << tsv.out;
    EXPECT_EQ(stale[5], "stale");
    EXPECT_NE(stale[7].find("task 1"), std::string::npos);
    std::vector<std::string> binkd = row(rows, "flag", "DST\\139C0002.BSY");
    ASSERT_EQ(binkd.size(), TSV_FIELDS) << tsv.out;
    EXPECT_EQ(binkd[5], "other");
    EXPECT_NE(binkd[7].find("binkd"), std::string::npos);
    std::vector<std::string> held = row(rows, "flag", "DST\\139C0005.BSY");
    ASSERT_EQ(held.size(), TSV_FIELDS) << tsv.out;
    EXPECT_EQ(held[5], "living");
    EXPECT_NE(held[7].find("task 3"), std::string::npos);
    std::vector<std::string> journal = row(rows, "journal", "139C0004.TWJ");
    ASSERT_EQ(journal.size(), TSV_FIELDS) << tsv.out;
    EXPECT_EQ(journal[5], "stuck");
    std::vector<std::string> temp = row(rows, "temporary", "DST\\TARNWICK.01");
    ASSERT_EQ(temp.size(), TSV_FIELDS) << tsv.out;
    EXPECT_EQ(temp[5], "stale");
    std::vector<std::string> task = row(rows, "task", "TASK.02");
    ASSERT_EQ(task.size(), TSV_FIELDS) << tsv.out;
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
    ASSERT_EQ(mail.size(), TSV_FIELDS) << tsv.out;
    EXPECT_EQ(mail[5], "old");
    EXPECT_GE(std::stol(mail[6]), 7200);
}

// The formats for monitors and what clears each stuck item: a stale flag
// with its node's journal (and that node's old mail), a stale flag alone,
// binkd's session flag over old mail, old mail nothing holds, an ended run's
// temporary and task flag, a flag a living run holds.
class StatusFormatsTest : public StatusTest {
protected:
    void SetUp() override {
        StatusTest::SetUp();
        write_file(t_ / "src/139c0003.out", std::string(60, '\0'));
        write_file(t_ / "dst/139c0003.bsy", std::string("01\n\0", 4));
        write_file(t_ / "dst/139c0003.twj", "journal");
        write_file(t_ / "src/139c0004.bsy", std::string("01\n\0", 4));
        write_file(t_ / "src/139c0005.out", std::string(60, '\0'));
        write_file(t_ / "dst/139c0005.bsy", "26020\n");
        write_file(t_ / "src/139c0007.req", "files\n");
        write_file(t_ / "dst/tarnwick.01", "");
        write_file(t_ / "flags/task.01", "  24 Dec 01:06:11 TRWK Start Tarnwick version 1.20\n");
        write_file(t_ / "dst/139c0006.bsy", std::string("03\n\0", 4));
        living_ = dos_open(t_ / "dst/139c0006.bsy", DOS_O_RDWR, DOS_SHARE_DENYNONE);
        ASSERT_TRUE(living_.ok());
        ASSERT_EQ(dos_lock(living_.value()), DosError::none);
        for (const char* old : {"src/139c0003.out", "src/139c0005.out", "src/139c0007.req"}) {
            ASSERT_EQ(run_shell("touch -d '2 hours ago' " + t_ / old).exit_code, 0);
        }
    }
    // The checker's verdict on text (a report in format).
    RunResult check(const char* format, const std::string& text) {
        write_file(reports_ / "report.txt", text);
        return run_process({"python3", std::string(TARNWICK_SOURCE_DIR) + "/tests/e2e/status/check_status.py", format,
                            std::string(TARNWICK_SOURCE_DIR) + "/docs/status-formats.md", reports_ / "report.txt"});
    }
    DosResult<DosFile> living_ = DosError::no_file;
    TempDir reports_;
};

TEST_F(StatusFormatsTest, JsonAndPrometheusKeepToTheirDocumentedSchema) {
    auto before = tree(t_.path());
    RunResult json = status({"--format=json"});
    EXPECT_EQ(json.exit_code, 1) << json.err;
    RunResult checked = check("json", json.out);
    EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err << json.out;
    // Every kind of item is there, each once with its node.
    for (const char* item : {"\"kind\": \"mail\"", "\"kind\": \"flag\"", "\"kind\": \"journal\"",
                             "\"kind\": \"temporary\"", "\"kind\": \"task\"", "\"holder\": \"binkd\"",
                             "\"holder\": \"tarnwick\"", "\"node\": \"2:5020/3\"", "\"waiting_nodes\": 4"}) {
        EXPECT_NE(json.out.find(item), std::string::npos) << item << "\n" << json.out;
    }
    // Stuck: node 3's, 5's and 7's mail, two stale flags, binkd's flag whose
    // pid runs no more, the journal, the temporary and the task flag.
    EXPECT_NE(json.out.find("\"stuck\": 9,"), std::string::npos) << json.out;

    RunResult prom = status({"--format=prometheus"});
    EXPECT_EQ(prom.exit_code, 1) << prom.err;
    checked = check("prometheus", prom.out);
    EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err << prom.out;
    std::string labels = "{entry=\"1\",zone=\"2\",source=\"";
    for (char c : t_ / "src") labels += c == '/' ? std::string("\\\\") : std::string(1, static_cast<char>(std::toupper(c)));
    labels += "\\\\\",destination=\"";
    for (char c : t_ / "dst") labels += c == '/' ? std::string("\\\\") : std::string(1, static_cast<char>(std::toupper(c)));
    labels += "\\\\\"}";
    for (const std::string& line :
         {std::string("tarnwick_status_up 1"), "tarnwick_waiting_nodes" + labels + " 4",
          "tarnwick_waiting_files" + labels + " 5", "tarnwick_waiting_bytes" + labels + " 203",
          std::string("tarnwick_stuck_items{kind=\"mail\"} 3"), std::string("tarnwick_stuck_items{kind=\"flag\"} 3"),
          std::string("tarnwick_stuck_items{kind=\"journal\"} 1"),
          std::string("tarnwick_stuck_items{kind=\"temporary\"} 1"), std::string("tarnwick_stuck_items{kind=\"task\"} 1"),
          std::string("tarnwick_flags{state=\"living\"} 1"), std::string("tarnwick_flags{state=\"stale\"} 2"),
          std::string("tarnwick_flags{state=\"other\"} 1")}) {
        EXPECT_NE(prom.out.find("\n" + line + "\n"), std::string::npos) << line << "\n" << prom.out;
    }
    EXPECT_NE(prom.out.find("\ntarnwick_oldest_seconds" + labels + " 72"), std::string::npos) << prom.out;
    EXPECT_EQ(tree(t_.path()), before);
    EXPECT_FALSE(file_exists(t_ / "tw.log"));
}

TEST_F(StatusFormatsTest, EachStuckItemSaysWhatClearsItInEveryFormat) {
    struct Case {
        const char* kind;
        const char* name;
        const char* clears;  // a part of what clears it; "" when it is not stuck
    };
    const Case cases[] = {
        {"flag", "DST\\139C0003.BSY", "do not remove it by hand while 139C0003.TWJ is there"},
        {"journal", "139C0003.TWJ", "the next run of task 1 takes over 139C0003.BSY (left by an ended run) and rolls "
                                    "it back; never remove it by hand"},
        {"mail", "139C0003.*", "the next run of task 1 takes over 139C0003.BSY (left by an ended run) and puts "
                               "139C0003.TWJ right, then moves the mail"},
        {"flag", "SRC\\139C0004.BSY", "or remove it by hand: that is safe, no program holds its lock"},
        {"mail", "139C0005.*", "binkd removes 139C0005.BSY when its session ends; the next run then moves the mail"},
        {"flag", "DST\\139C0005.BSY", "binkd removes 139C0005.BSY (its kill-old-bsy, after 12 h by default)"},
        {"mail", "139C0007.*", "nothing holds the node"},
        {"temporary", "DST\\TARNWICK.01", "the next run of task 1 removes it; or remove it by hand: that is safe"},
        {"task", "TASK.01", "the next run of task 1 takes it over; or remove it by hand: that is safe"},
        {"flag", "DST\\139C0006.BSY", ""},
        {"mail", "139C0002.*", ""},
    };
    RunResult tsv = status({"--format=tsv"});
    RunResult table = status();
    RunResult json = status({"--format=json"});
    EXPECT_EQ(tsv.exit_code, 1);
    auto rows = tsv_rows(tsv.out);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + c.name);
        std::vector<std::string> r = row(rows, c.kind, c.name);
        ASSERT_EQ(r.size(), TSV_FIELDS) << tsv.out;
        if (*c.clears == '\0') {
            EXPECT_EQ(r[8], "");
            continue;
        }
        EXPECT_NE(r[8].find(c.clears), std::string::npos) << r[8];
        EXPECT_NE(table.out.find("clears: " + r[8] + "\n"), std::string::npos) << table.out;
        EXPECT_NE(json.out.find("\"clears\": \"" + r[8] + "\"}"), std::string::npos) << json.out;
    }
}

TEST_F(StatusTest, WhatTheClearsSayTheNextRunDoesItDoes) {
    // An ended run of task 1 left a flag in each outbound, a temporary and
    // its task flag; its mail is old. The status names the next run of task
    // 1 for each; after that run nothing is stuck.
    write_file(t_ / "src/139c0004.bsy", std::string("01\n\0", 4));
    write_file(t_ / "dst/139c0002.bsy", std::string("01\n\0", 4));
    write_file(t_ / "dst/tarnwick.01", "");
    write_file(t_ / "flags/task.01", "  24 Dec 01:06:11 TRWK Start Tarnwick version 1.20\n");
    Packet packet;
    packet.messages.push_back(netmail("to node 2"));
    write_file(t_ / "src/139c0002.out", make_packet(packet));
    ASSERT_EQ(run_shell("touch -d '2 hours ago' " + t_ / "src/139c0002.out").exit_code, 0);
    RunResult before = status({"--format=tsv"});
    EXPECT_EQ(before.exit_code, 1);
    int stuck = 0;
    for (const auto& r : tsv_rows(before.out)) {
        ASSERT_EQ(r.size(), TSV_FIELDS) << before.out;
        if (r[8].empty()) continue;
        ++stuck;
        EXPECT_NE(r[8].find("the next run of task 1 "), std::string::npos) << r[8];
    }
    EXPECT_EQ(stuck, 5) << before.out;
    RunResult run = run_tarnwick({t_ / "tarnwick.cfg"}, t_.path());
    EXPECT_EQ(run.exit_code, 0) << run.err << read_file(t_ / "tw.log");
    RunResult after = status({"--format=tsv"});
    EXPECT_EQ(after.exit_code, 0) << after.out;
}

TEST_F(StatusTest, OutputReplacesTheFileWholeOrLeavesItAsItWas) {
    const std::string file = t_ / "textfile/tarnwick.prom";
    make_dir(t_ / "textfile");
    write_file(file, "# the last report\n");
    // A temporary an interrupted report left is made anew.
    write_file(file + ".tmp", "half a rep");
    RunResult r = status({"--format=prometheus", "--output=" + file});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    std::string report = read_file(file);
    EXPECT_EQ(report.rfind("# HELP tarnwick_status_up ", 0), 0u) << report;
    // The file holds what standard output would (but for the clock).
    auto timeless = [](const std::string& text) {
        std::string out;
        for (const std::string& line : raw_lines(text)) {
            if (line.rfind("tarnwick_status_time_seconds ", 0) != 0 && line.rfind("tarnwick_oldest_seconds{", 0) != 0) {
                out += line + "\n";
            }
        }
        return out;
    };
    EXPECT_EQ(timeless(report), timeless(status({"--format=prometheus"}).out));
    EXPECT_EQ(list_dir(t_ / "textfile"), std::vector<std::string>{"tarnwick.prom"});

    // A rename or a write that fails leaves the last report whole, no
    // temporary, one line on standard error and exit code 2.
    write_file(file, "# the last report\n");
    for (const char* fault : {"rename:1:13:tarnwick.prom", "write:1:39:persist:tarnwick.prom", "sync:1:5:tarnwick"}) {
        SCOPED_TRACE(fault);
        r = run_tarnwick({"--status", "--format=prometheus", "--output=" + file, t_ / "tarnwick.cfg"}, t_.path(),
                         {{"TARNWICK_FAULTS", fault}});
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(read_file(file), "# the last report\n");
        EXPECT_EQ(list_dir(t_ / "textfile"), std::vector<std::string>{"tarnwick.prom"});
        EXPECT_EQ(r.err.rfind("Unable to write " + file + ": ", 0), 0u) << r.err;
        EXPECT_EQ(raw_lines(r.err).size(), 1u) << r.err;
    }

    // A configuration that cannot be read still reaches the collector, as
    // such.
    // (Run where no TARNWICK.CFG stands in for the missing one.)
    r = run_tarnwick({"--status", "--format=prometheus", "--output=" + file, t_ / "missing.cfg"}, t_ / "textfile");
    EXPECT_EQ(r.exit_code, 2);
    report = read_file(file);
    EXPECT_NE(report.find("\ntarnwick_status_up 0\n"), std::string::npos) << report;
    EXPECT_EQ(report.find("tarnwick_waiting"), std::string::npos) << report;
    RunResult json = run_tarnwick({"--status", "--format=json", t_ / "missing.cfg"}, t_ / "textfile");
    EXPECT_EQ(json.exit_code, 2);
    EXPECT_NE(json.out.find("\"readable\": false,"), std::string::npos) << json.out;
}

TEST_F(StatusFormatsTest, AnUnreadableConfigurationKeepsToTheSchemaToo) {
    RunResult json = run_tarnwick({"--status", "--format=json", t_ / "missing.cfg"}, reports_.path());
    EXPECT_EQ(json.exit_code, 2);
    RunResult checked = check("json", json.out);
    EXPECT_EQ(checked.exit_code, 0) << checked.out << json.out;
    RunResult prom = run_tarnwick({"--status", "--format=prometheus", t_ / "missing.cfg"}, reports_.path());
    EXPECT_EQ(prom.exit_code, 2);
    checked = check("prometheus", prom.out);
    EXPECT_EQ(checked.exit_code, 0) << checked.out << prom.out;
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
