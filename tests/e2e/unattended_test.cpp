// Unattended running through the built program: a run killed anywhere leaves
// nothing that blocks the next one, other programs' flags and living runs'
// flags are never touched, stop signals and a closed console pipe end a run
// cleanly, and a configuration name that is no regular file is never read.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "platform/dos.h"
#include "support/ftn_files.h"
#include "support/log_line.h"
#include "support/peer_tools.h"
#include "support/test_support.h"

namespace {

const std::string START = "Start Tarnwick version 1.20";
const std::string END = "End Tarnwick version 1.20";
const std::string INTERRUPTED = "Program interrupted.  Mail is still pending.";
const std::string OWN_TEXT("01\n\0", 4);  // task 1's flag text

// The DOS form of a host path, as the log shows it.
std::string dos(const std::string& host) {
    std::string d = host;
    for (char& c : d) c = c == '/' ? '\\' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return d;
}

bool has_message(const std::vector<std::string>& texts, const std::string& prefix) {
    for (const std::string& t : texts) {
        if (t.rfind(prefix, 0) == 0) return true;
    }
    return false;
}

// Names in a folder that a finished run must not leave: flags, temporaries,
// journals.
std::vector<std::string> leftovers(const std::string& dir) {
    std::vector<std::string> out;
    for (const std::string& n : list_dir(dir)) {
        std::string l = lower(n);
        if (l.size() > 4 && (l.compare(l.size() - 4, 4, ".bsy") == 0 || l.compare(l.size() - 4, 4, ".twj") == 0))
            out.push_back(n);
        if (l.rfind("tarnwick.", 0) == 0 || l.rfind("task.", 0) == 0) out.push_back(n);
    }
    return out;
}

// Task 1 with a flag folder and a log, over one source and one destination:
// a packet of node 1/2 to append to the destination's, and a request of node
// 1/3.
class UnattendedTest : public testing::Test {
protected:
    void SetUp() override {
        for (const char* d : {"src", "dst", "flags"}) make_dir(t_ / d);
        write_file(t_ / "dst/00010002.out", packet_of({"old-1"}));
        write_file(t_ / "src/00010002.out", packet_of({"new-1", "new-2"}));
        write_file(t_ / "src/00010003.req", "files\n");
        configure("NOWAIT\n");
    }
    void configure(const std::string& statements) {
        write_file(t_ / "tarnwick.cfg", statements + "TASK 1\nFLAGS " + t_ / "flags" + "\nLOG " + t_ / "tw.log" +
                                            "\nCOPY 1 " + t_ / "src" + " " + t_ / "dst" + "\n");
    }
    RunResult run(const std::string& faults = "") {
        std::map<std::string, std::string> env;
        if (!faults.empty()) env["TARNWICK_FAULTS"] = faults;
        return run_tarnwick({}, t_.path(), env, 60);
    }
    // A run that waits: node 1/4 is held by binkd's session (its flag holds
    // the session's pid), and the run is in its wait when this returns.
    void start_waiting(peers::Background& waiting) {
        configure("WAIT\n");
        write_file(t_ / "src/00010004.req", "more\n");
        write_file(t_ / "dst/00010004.bsy", "26020\n");
        ASSERT_TRUE(waiting.start({TARNWICK_BIN}, t_.path(), t_ / "out.txt"));
        ASSERT_TRUE(peers::wait_for_text(t_ / "tw.log", "Waiting for busy nodes.", 30000)) << read_file(t_ / "tw.log");
    }
    // Everything moved once, nothing of any run left behind.
    void expect_all_moved() {
        EXPECT_TRUE(list_dir(t_ / "src").empty()) << testing::PrintToString(list_dir(t_ / "src"));
        EXPECT_EQ(list_dir(t_ / "dst"), (std::vector<std::string>{"00010002.out", "00010003.req"}));
        PacketCheck p = check_packet(read_file(t_ / "dst/00010002.out"));
        EXPECT_TRUE(p.ok) << p.error;
        EXPECT_EQ(p.subjects, (std::vector<std::string>{"old-1", "new-1", "new-2"}));
        EXPECT_EQ(read_file(t_ / "dst/00010003.req"), "files\n");
        EXPECT_TRUE(list_dir(t_ / "flags").empty());
    }

    TempDir t_;
};

struct KillCase {
    const char* what;
    std::string faults;                   // where the first run dies
    std::vector<std::string> left;        // what it leaves (folder/name)
    std::vector<std::string> taken_over;  // lines the next run begins with (prefixes)
};

void PrintTo(const KillCase& c, std::ostream* os) {
    *os << c.what;
}

class KilledRunTest : public UnattendedTest, public testing::WithParamInterface<KillCase> {};

TEST_P(KilledRunTest, TheNextRunMovesEverythingWithoutAnyoneRemovingAFile) {
    const KillCase& c = GetParam();
    RunResult killed = run(c.faults);
    ASSERT_EQ(killed.signal, SIGKILL) << killed.err;
    for (const std::string& name : c.left) EXPECT_TRUE(file_exists(t_ / name)) << name << " was not left";

    RunResult next = run();
    EXPECT_EQ(next.exit_code, 0) << next.err;
    std::vector<std::string> texts = log_texts(read_file(t_ / "tw.log"));
    for (const std::string& line : c.taken_over) {
        std::string want = line;
        for (const char* d : {"src", "dst", "flags"}) {
            std::size_t at = want.find(std::string("%") + d);
            if (at != std::string::npos) want.replace(at, std::strlen(d) + 1, dos(t_ / d));
        }
        EXPECT_TRUE(has_message(texts, want)) << "no line " << want << " in\n" << read_file(t_ / "tw.log");
    }
    EXPECT_EQ(texts.back(), END);
    expect_all_moved();
}

INSTANTIATE_TEST_SUITE_P(
    Points, KilledRunTest,
    testing::Values(
        KillCase{"at_its_Start_line", "crash:1:write:flags/task.01", {"flags/task.01"},
                 {"Task flag %flags\\TASK.01 of an ended run taken over: 01", START}},
        KillCase{"in_the_middle_of_a_merge", "crash:1:write:dst/00010002.out",
                 {"flags/task.01", "dst/00010002.bsy", "src/00010002.bsy", "dst/00010002.twj"},
                 {"Task flag %flags\\TASK.01 of an ended run taken over: ",
                  "Busy flag %dst\\00010002.BSY of an ended run taken over", "Interrupted run undone for 1:1/2",
                  "Busy flag %src\\00010002.BSY of an ended run taken over"}},
        KillCase{"between_naming_the_destination_flag_and_the_source_flag", "crash:1:status:src/00010002.bsy",
                 {"flags/task.01", "dst/00010002.bsy"},
                 {"Busy flag %dst\\00010002.BSY of an ended run taken over"}},
        KillCase{"between_the_rename_of_a_temporary_and_the_next_call",
                 "nounnamed;crash:1:status:src/00010002.bsy",
                 {"flags/task.01", "dst/00010002.bsy"},
                 {"Busy flag %dst\\00010002.BSY of an ended run taken over"}},
        KillCase{"between_a_temporarys_create_and_its_lock", "nounnamed;crash:1:lock:dst/tarnwick",
                 {"flags/task.01", "dst/tarnwick.01"},
                 {"Flag temporary %dst\\TARNWICK.01 of an ended run removed"}},
        // The packet's node let its flags go as the scan's spares, still
        // under their names, which the scan's end deletes.
        KillCase{"while_the_scan_keeps_its_spare_flags", "crash:1:delete:dst/00010002.bsy",
                 {"flags/task.01", "dst/00010002.bsy", "src/00010002.bsy"},
                 {"Busy flag %dst\\00010002.BSY of an ended run taken over",
                  "Busy flag %src\\00010002.BSY of an ended run taken over"}}),
    [](const auto& p) { return std::string(p.param.what); });

// Two sources feed one destination. A run killed while it merged the second
// source's packet left the node's journal with its claim there; the next
// run finds the node's packet in the first source too, and moves both in
// one pass: every entry's journals are recovered before the first scan
// (the flags cleared by the sysop, so that no take-over recovers it first).
TEST_F(UnattendedTest, AKilledRunsClaimInALaterSourceHoldsTheNodeInNoEarlierOne) {
    make_dir(t_ / "src0");
    std::remove((t_ / "src/00010003.req").c_str());
    auto configure_sources = [&](bool both) {
        write_file(t_ / "tarnwick.cfg", "NOWAIT\nTASK 1\nFLAGS " + t_ / "flags" + "\nLOG " + t_ / "tw.log" + "\n" +
                                            (both ? "COPY 1 " + t_ / "src0" + " " + t_ / "dst" + "\n" : "") +
                                            "COPY 1 " + t_ / "src" + " " + t_ / "dst" + "\n");
    };
    configure_sources(false);
    // Killed at the journal's second record: the source is claimed, the
    // destination not yet touched.
    RunResult killed = run("crash:2:write:twj");
    ASSERT_EQ(killed.signal, SIGKILL) << killed.err;
    ASSERT_TRUE(file_exists(t_ / "dst/00010002.twj"));
    ASSERT_TRUE(file_exists(t_ / "src/00010002.ou$"));
    // The sysop clears the flags the killed run left, so that no take-over
    // recovers the journal before the pass.
    for (const char* f : {"dst/00010002.bsy", "src/00010002.bsy", "flags/task.01"}) std::remove((t_ / f).c_str());
    write_file(t_ / "src0/00010002.out", packet_of({"first-1"}));
    configure_sources(true);
    RunResult next = run();
    EXPECT_EQ(next.exit_code, 0) << next.err << read_file(t_ / "tw.log");
    EXPECT_TRUE(list_dir(t_ / "src").empty()) << testing::PrintToString(list_dir(t_ / "src"));
    EXPECT_TRUE(list_dir(t_ / "src0").empty()) << testing::PrintToString(list_dir(t_ / "src0"));
    EXPECT_EQ(list_dir(t_ / "dst"), (std::vector<std::string>{"00010002.out"}));
    PacketCheck p = check_packet(read_file(t_ / "dst/00010002.out"));
    EXPECT_TRUE(p.ok) << p.error;
    EXPECT_EQ(p.subjects, (std::vector<std::string>{"old-1", "first-1", "new-1", "new-2"}));
}

TEST_F(UnattendedTest, ARunKilledWhileWaitingLeavesNothingThatBlocks) {
    peers::Background waiting;
    ASSERT_NO_FATAL_FAILURE(start_waiting(waiting));
    waiting.stop(SIGKILL);
    EXPECT_TRUE(file_exists(t_ / "flags/task.01"));

    configure("NOWAIT\n");
    RunResult next = run();
    EXPECT_EQ(next.exit_code, 255) << next.err;
    std::vector<std::string> texts = log_texts(read_file(t_ / "tw.log"));
    EXPECT_TRUE(has_message(texts, "Task flag " + dos(t_ / "flags") + "\\TASK.01 of an ended run taken over: "));
    EXPECT_EQ(texts.back(), END);
    // binkd's flag and the node's mail stay as they were.
    EXPECT_EQ(read_file(t_ / "dst/00010004.bsy"), "26020\n");
    EXPECT_EQ(read_file(t_ / "src/00010004.req"), "more\n");
    EXPECT_TRUE(list_dir(t_ / "flags").empty());
}

TEST_F(UnattendedTest, FlagsOfOtherProgramsAndOfLivingRunsAreNeverTouched) {
    struct Case {
        const char* what;
        std::string content;
        bool locked;  // held by a living process
    };
    const Case cases[] = {
        {"binkd's, holding its session's pid", "26020\n", false},
        {"crashmail's, empty", "", false},
        {"another task number's", std::string("02\n\0", 4), false},
        {"this task's, held by a living run", OWN_TEXT, true},
    };
    for (const Case& c : cases) {
        for (const char* where : {"src/00010002.bsy", "dst/00010002.bsy"}) {
            SCOPED_TRACE(std::string(c.what) + " in " + where);
            write_file(t_ / where, c.content);
            struct stat before {};
            ASSERT_EQ(stat((t_ / where).c_str(), &before), 0);
            DosFile holder;
            if (c.locked) {
                DosResult<DosFile> f = dos_open(t_ / where, DOS_O_RDWR, DOS_SHARE_DENYNONE);
                ASSERT_TRUE(f.ok());
                ASSERT_EQ(dos_lock(f.value()), DosError::none);
                holder = std::move(f.value());
            }
            std::remove((t_ / "tw.log").c_str());
            RunResult r = run();
            EXPECT_EQ(r.exit_code, 255) << r.err;
            std::vector<std::string> texts = log_texts(read_file(t_ / "tw.log"));
            EXPECT_TRUE(has_message(texts, "Busy 00010002.OUT")) << r.err;
            EXPECT_FALSE(has_message(texts, "Busy flag")) << r.err;
            EXPECT_EQ(read_file(t_ / where), c.content);
            struct stat after {};
            ASSERT_EQ(stat((t_ / where).c_str(), &after), 0);
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
            EXPECT_EQ(read_file(t_ / "src/00010002.out"), packet_of({"new-1", "new-2"}));
            std::remove((t_ / where).c_str());
        }
    }
}

// Runs the program with standard error on a pipe whose reader has gone.
int run_with_closed_stderr(const std::string& cwd) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    close(fds[0]);
    pid_t pid = fork();
    if (pid == 0) {
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        dup2(fds[1], 2);
        if (chdir(cwd.c_str()) != 0) _exit(127);
        execl(TARNWICK_BIN, TARNWICK_BIN, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

TEST_F(UnattendedTest, AClosedConsolePipeStopsNothing) {
    EXPECT_EQ(run_with_closed_stderr(t_.path()), 0);
    std::vector<std::string> texts = log_texts(read_file(t_ / "tw.log"));
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.front(), START);
    EXPECT_EQ(texts.back(), END);
    expect_all_moved();
}

TEST_F(UnattendedTest, SigtermDuringAPassFinishesTheFileAtHandAndEnds) {
    // The stop comes while the packet is appended: it is finished, the
    // request waits for the next run.
    RunResult r = run("term:1:write:dst/00010002.out");
    EXPECT_EQ(r.exit_code, 255) << r.err;
    std::vector<std::string> texts = log_texts(read_file(t_ / "tw.log"));
    ASSERT_GE(texts.size(), 3u);
    EXPECT_EQ(texts[texts.size() - 2], INTERRUPTED);
    EXPECT_EQ(texts.back(), END);
    PacketCheck p = check_packet(read_file(t_ / "dst/00010002.out"));
    EXPECT_EQ(p.subjects, (std::vector<std::string>{"old-1", "new-1", "new-2"}));
    EXPECT_EQ(list_dir(t_ / "src"), std::vector<std::string>{"00010003.req"});
    EXPECT_TRUE(leftovers(t_ / "src").empty());
    EXPECT_TRUE(leftovers(t_ / "dst").empty());
    EXPECT_TRUE(list_dir(t_ / "flags").empty());

    // A stop that comes with the last file ends with 0: nothing is left.
    std::remove((t_ / "tw.log").c_str());
    r = run("term:1:write:dst/00010003.req");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    texts = log_texts(read_file(t_ / "tw.log"));
    EXPECT_FALSE(has_message(texts, INTERRUPTED));
    EXPECT_EQ(texts.back(), END);
    expect_all_moved();
}

TEST_F(UnattendedTest, SigtermDuringAWaitEndsTheRunCleanly) {
    peers::Background waiting;
    ASSERT_NO_FATAL_FAILURE(start_waiting(waiting));
    EXPECT_EQ(waiting.stop(SIGTERM), 255);
    std::vector<std::string> texts = log_texts(read_file(t_ / "tw.log"));
    ASSERT_GE(texts.size(), 2u);
    EXPECT_EQ(texts[texts.size() - 2], INTERRUPTED);
    EXPECT_EQ(texts.back(), END);
    EXPECT_TRUE(list_dir(t_ / "flags").empty());
    EXPECT_EQ(list_dir(t_ / "src"), std::vector<std::string>{"00010004.req"});
    EXPECT_EQ(read_file(t_ / "dst/00010004.bsy"), "26020\n");
    EXPECT_TRUE(leftovers(t_ / "src").empty());
}

TEST(ConfigurationName, ThatIsNoRegularFileIsNeverOpened) {
    TempDir t;
    ASSERT_EQ(mkfifo((t / "pipe.cfg").c_str(), 0644), 0);
    for (const std::string& name : {t / "pipe.cfg", std::string("/dev/null"), std::string("/dev/zero")}) {
        RunResult r = run_tarnwick({name}, t.path(), {}, 20);
        EXPECT_FALSE(r.timed_out) << name;
        EXPECT_EQ(r.exit_code, 255) << name;
        std::vector<std::string> texts = log_texts(r.err);
        ASSERT_EQ(texts.size(), 2u) << r.err;
        EXPECT_EQ(texts[0], "Config file " + dos(name) + " is not a file.");
        EXPECT_EQ(texts[1], "Unable to open configuration file: TARNWICK.CFG");
    }
    // The default name too.
    ASSERT_EQ(mkfifo((t / "tarnwick.cfg").c_str(), 0644), 0);
    RunResult r = run_tarnwick({}, t.path(), {}, 20);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(log_texts(r.err), std::vector<std::string>{"Config file TARNWICK.CFG is not a file."});
}

}  // namespace
