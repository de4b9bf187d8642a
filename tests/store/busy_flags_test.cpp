// Busy flags: atomic creation, the lock each flag holds, the take-over of
// what ended runs left, the two flags of a node, the busy report.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "platform/dos.h"
#include "platform/fault/dos_fault.h"
#include "store/busy_flags.h"
#include "store/flag_text.h"
#include "support/outbound_fixture.h"

namespace {

class BusyFlagsTest : public OutboundTest {
protected:
    std::string dflag() const { return entry.destination + "00010002.BSY"; }
};

// Whether another open file than one's own holds the lock of the file at
// host path (asked through a file of its own, read-only).
bool locked(const std::string& host_path) {
    DosResult<DosFile> f = dos_open(host_path, DOS_O_RDONLY, DOS_SHARE_DENYNONE);
    if (!f.ok()) return false;
    DosResult<bool> held = dos_lock_held(f.value());
    return held.ok() && held.value();
}

// A living holder of a flag: its own open file with the lock taken, as a
// living run holds it.
struct Holder {
    explicit Holder(const std::string& host_path) {
        DosResult<DosFile> f = dos_open(host_path, DOS_O_RDWR, DOS_SHARE_DENYNONE);
        if (f.ok() && dos_lock(f.value()) == DosError::none) file = std::move(f.value());
    }
    DosFile file;
};

TEST(BusyFlagPath, ReplacesTheExtension) {
    EXPECT_EQ(busy_flag_path("\\OUT\\", "00010002.CLO"), std::optional<std::string>("\\OUT\\00010002.BSY"));
    EXPECT_EQ(busy_flag_path("\\OUT\\", "NODOT"), std::optional<std::string>("\\OUT\\NODOT.BSY"));
    std::string long_dir = "\\" + std::string(131, 'A') + "\\";
    EXPECT_FALSE(busy_flag_path(long_dir, "00010002.CLO"));  // 133 + 12 > 143
}

// Both ways of making a flag: an unnamed file given its name, and the
// temporary renamed onto it where the file system has no unnamed files.
class FlagWayTest : public BusyFlagsTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        BusyFlagsTest::SetUp();
        fault_set_no_unnamed(GetParam());
    }
};

TEST_P(FlagWayTest, MakesALowerCaseLockedFlagAndLeavesNoTemporary) {
    std::optional<FlagFile> flag = create_flag(h_->run, dflag());
    ASSERT_TRUE(flag);
    EXPECT_TRUE(flag->file().is_open());
    EXPECT_EQ(list_dir(dst_dir()), std::vector<std::string>{"00010002.bsy"});
    EXPECT_EQ(read_file(dst("00010002.bsy")), own_flag_text(0));
    EXPECT_TRUE(locked(dst("00010002.bsy")));
    // The flag goes with its owner.
    flag.reset();
    EXPECT_TRUE(list_dir(dst_dir()).empty());
    EXPECT_EQ(log(), "");
}

TEST_P(FlagWayTest, WritesTheTaskNumberIntoTheFlagAndKeepsItAtItsStart) {
    h_->settings.task_number = 10;
    std::optional<FlagFile> flag = create_flag(h_->run, dflag());
    ASSERT_TRUE(flag);
    EXPECT_EQ(read_file(dst("00010002.bsy")), own_flag_text(10));
    EXPECT_EQ(list_dir(dst_dir()).size(), 1u);
    EXPECT_EQ(dos_seek(flag->file(), 0, DOS_SEEK_CUR).value(), 0);
}

TEST_P(FlagWayTest, ALivingRunsFlagIsBusyAndAnEndedRunsIsTakenOver) {
    h_->settings.task_number = 1;
    const std::string own("01\n\0", 4);
    write_file(dst("00010002.bsy"), own);
    {
        Holder living(dst("00010002.bsy"));
        ASSERT_TRUE(living.file.is_open());
        EXPECT_FALSE(create_flag(h_->run, dflag()));
        EXPECT_EQ(log(), "");
    }
    std::optional<FlagFile> flag = create_flag(h_->run, dflag());
    ASSERT_TRUE(flag);
    EXPECT_TRUE(locked(dst("00010002.bsy")));
    // The older run's text replaced by this run's.
    EXPECT_EQ(read_file(dst("00010002.bsy")), own_flag_text(1));
    EXPECT_EQ(dos_seek(flag->file(), 0, DOS_SEEK_CUR).value(), 0);
    EXPECT_NE(log().find("TRWK Busy flag " + dflag() + " of an ended run taken over"), std::string::npos) << log();
    flag.reset();
    EXPECT_TRUE(list_dir(dst_dir()).empty());
}

TEST_P(FlagWayTest, AFlagOfAnotherProgramOrTaskIsNeverTouched) {
    struct Case {
        int task;
        std::string content;
    };
    const Case cases[] = {
        {1, "26020\n"},                  // binkd: its session's pid
        {1, ""},                         // crashmail: empty
        {0, ""},                         // empty, and this run makes empty flags too
        {1, std::string("02\n\0", 4)},  // another task number's
        {1, std::string("01\n", 3)},     // not the whole text
        {1, std::string("01\n\0x", 5)},
    };
    for (const Case& c : cases) {
        h_->settings.task_number = c.task;
        write_file(dst("00010002.bsy"), c.content);
        EXPECT_FALSE(create_flag(h_->run, dflag())) << c.task << " " << c.content;
        EXPECT_EQ(read_file(dst("00010002.bsy")), c.content);
        EXPECT_FALSE(locked(dst("00010002.bsy")));
    }
    EXPECT_EQ(list_dir(dst_dir()), std::vector<std::string>{"00010002.bsy"});
    EXPECT_EQ(log(), "");
}

TEST_P(FlagWayTest, ANamedPipeUnderAFlagsNameIsBusyAndNeverOpened) {
    h_->settings.task_number = 1;
    ASSERT_EQ(mkfifo(dst("00010002.bsy").c_str(), 0644), 0);
    EXPECT_FALSE(create_flag(h_->run, dflag()));
    EXPECT_EQ(inspect_flag(dflag(), false).holder, FlagHolder::foreign);
    EXPECT_EQ(list_dir(dst_dir()), std::vector<std::string>{"00010002.bsy"});
    EXPECT_EQ(log(), "");
}

INSTANTIATE_TEST_SUITE_P(Ways, FlagWayTest, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? std::string("Temporary") : std::string("Unnamed"); });

TEST_F(BusyFlagsTest, ATaskFlagOfAnEndedRunIsTakenOverWhateverItHolds) {
    h_->settings.task_number = 10;
    const std::string start = "  24 Dec 02:10:00 TRWK Start Tarnwick version 1.20\n";
    const std::string task = entry.destination + "TASK.0a";
    write_file(dst("task.0a"), start);
    {
        Holder living(dst("task.0a"));
        EXPECT_FALSE(create_flag(h_->run, task, FlagRole::task));
        EXPECT_EQ(read_file(dst("task.0a")), start);
    }
    std::optional<FlagFile> flag = create_flag(h_->run, task, FlagRole::task);
    ASSERT_TRUE(flag);
    // The new owner's text, its Start line to follow.
    EXPECT_EQ(read_file(dst("task.0a")), own_flag_text(10));
    EXPECT_EQ(dos_seek(flag->file(), 0, DOS_SEEK_CUR).value(), static_cast<int32_t>(own_flag_text(10).size()));
    EXPECT_NE(log().find("TRWK Task flag " + task + " of an ended run taken over: " + start.substr(0, start.size() - 1)),
              std::string::npos)
        << log();
}

TEST_F(BusyFlagsTest, AnExistingFlagInAnyCaseIsBusy) {
    write_file(dst("00010002.BSY"), "binkd");
    EXPECT_FALSE(create_flag(h_->run, dflag()));
    EXPECT_EQ(list_dir(dst_dir()), std::vector<std::string>{"00010002.BSY"});
    EXPECT_EQ(read_file(dst("00010002.BSY")), "binkd");
}

TEST_F(BusyFlagsTest, ALeftOverTemporaryIsRemovedWhenItsRunHasEnded) {
    write_file(dst("tarnwick.00"), "");
    // Unnamed flags never need it: it stays where it is.
    {
        std::optional<FlagFile> flag = create_flag(h_->run, dflag());
        ASSERT_TRUE(flag);
        EXPECT_EQ(list_dir(dst_dir()), (std::vector<std::string>{"00010002.bsy", "tarnwick.00"}));
    }
    // A living run's temporary refuses the flag with a line naming it.
    fault_set_no_unnamed(true);
    {
        Holder living(dst("tarnwick.00"));
        EXPECT_FALSE(create_flag(h_->run, dflag()));
        EXPECT_NE(log().find("File exists " + entry.destination + "TARNWICK.00"), std::string::npos) << log();
        EXPECT_EQ(list_dir(dst_dir()), std::vector<std::string>{"tarnwick.00"});
    }
    // An ended run's is removed, with a line, and the flag is made.
    std::optional<FlagFile> flag = create_flag(h_->run, dflag());
    ASSERT_TRUE(flag);
    EXPECT_NE(log().find("TRWK Flag temporary " + entry.destination + "TARNWICK.00 of an ended run removed"),
              std::string::npos)
        << log();
    EXPECT_EQ(list_dir(dst_dir()), std::vector<std::string>{"00010002.bsy"});
}

TEST_F(BusyFlagsTest, ARefusedNamingLeavesNothing) {
    struct Case {
        bool unnamed;
        FaultOp op;
        DosError error;
    };
    for (const Case& c : {Case{true, FaultOp::Link, DosError::exists}, Case{false, FaultOp::Rename, DosError::exists},
                          Case{false, FaultOp::Rename, DosError::access}}) {
        fault_clear();
        fault_set_no_unnamed(!c.unnamed);
        fault_arm(fail_plan(c.op, 1, dos_error_number(c.error)));
        EXPECT_FALSE(create_flag(h_->run, dflag()));
        EXPECT_TRUE(list_dir(dst_dir()).empty());
    }
    EXPECT_EQ(log(), "");
}

TEST_F(BusyFlagsTest, AFlagThatCannotBeLockedIsNotMade) {
    for (bool unnamed : {true, false}) {
        fault_clear();
        fault_set_no_unnamed(!unnamed);
        fault_arm(fail_plan(FaultOp::Lock, 1, dos_error_number(DosError::unknown)));
        EXPECT_FALSE(create_flag(h_->run, dflag()));
        EXPECT_TRUE(list_dir(dst_dir()).empty());
    }
    EXPECT_NE(log().find("TRWK Unable to lock " + dflag()), std::string::npos) << log();
    EXPECT_NE(log().find("TRWK Unable to lock " + entry.destination + "TARNWICK.00"), std::string::npos) << log();
}

TEST_F(BusyFlagsTest, AFlagSomeoneElsePutInItsPlaceStays) {
    std::optional<FlagFile> flag = create_flag(h_->run, dflag());
    ASSERT_TRUE(flag);
    // binkd's kill-old-bsy took the flag away and made its own.
    std::remove(dst("00010002.bsy").c_str());
    write_file(dst("00010002.bsy"), "26020\n");
    flag.reset();
    EXPECT_EQ(read_file(dst("00010002.bsy")), "26020\n");
}

TEST_F(BusyFlagsTest, ClaimTakesBothFlagsAndClosesThem) {
    {
        Claim claim = claim_node(h_->run, entry, NodeName(1, 2), "00010002.CLO");
        ASSERT_TRUE(claim.held);
        EXPECT_EQ(list_dir(dst_dir()), std::vector<std::string>{"00010002.bsy"});
        EXPECT_EQ(list_dir(src_dir()), std::vector<std::string>{"00010002.bsy"});
        EXPECT_EQ(log(), "");
    }
    // Both flags go with the claim.
    EXPECT_TRUE(list_dir(dst_dir()).empty());
    EXPECT_TRUE(list_dir(src_dir()).empty());
}

// The claim ends the node's journal before its flags go: when the undo of
// what was not committed fails, both flags stay over the damaged file, with
// the journal for the next run, though nobody asked the journal how it
// ended; once the undo succeeds they go.
TEST_F(BusyFlagsTest, AClaimKeepsItsFlagsOverAFileItsJournalCouldNotPutBack) {
    for (bool undo_fails : {true, false}) {
        SCOPED_TRACE(undo_fails ? "undo fails" : "undo succeeds");
        std::unique_ptr<FileJob> job = h_->job(entry, "00010002.CLO");
        {
            Claim claim = claim_node(h_->run, entry, NodeName(1, 2), "00010002.CLO");
            ASSERT_TRUE(claim.held);
            claim.held->tie(job->journal);  // as the scan's job does
            ASSERT_EQ(job->journal.begin(entry.destination, "00010002.CLO"), DosError::none);
            ASSERT_EQ(job->journal.created(entry.destination + "00010002.CLO"), DosError::none);
            write_file(dst("00010002.clo"), "half written");
            if (undo_fails) fault_arm(fail_plan(FaultOp::Delete, 1, dos_error_number(DosError::access), ".clo", true));
        }
        fault_clear();
        std::vector<std::string> left = list_dir(dst_dir());
        if (undo_fails) {
            EXPECT_EQ(left, (std::vector<std::string>{"00010002.bsy", "00010002.clo", "00010002.twj"}));
            EXPECT_EQ(list_dir(src_dir()), std::vector<std::string>{"00010002.bsy"});
            EXPECT_NE(log().find("Unable to undo changes recorded in"), std::string::npos) << log();
            remove_strays();
            std::remove(dst("00010002.twj").c_str());
            std::remove(dst("00010002.clo").c_str());
        } else {
            EXPECT_TRUE(left.empty()) << left.size();
            EXPECT_TRUE(list_dir(src_dir()).empty());
        }
    }
}

struct BusyCase {
    const char* what;
    bool dest_flag;       // held by someone else in the destination
    bool source_flag;     // held by someone else in the source
    bool same_folders;    // the entry copies a folder onto itself
};

void PrintTo(const BusyCase& c, std::ostream* os) {
    *os << c.what;
}

class ClaimBusyTest : public BusyFlagsTest, public ::testing::WithParamInterface<BusyCase> {};

TEST_P(ClaimBusyTest, LeavesNothingOfItsOwnAndReportsOnce) {
    const BusyCase& c = GetParam();
    if (c.dest_flag) write_file(dst("00010002.BSY"), "x");
    if (c.source_flag) write_file(src("00010002.Bsy"), "x");
    CopyEntry claimed = entry;
    if (c.same_folders) claimed.source = entry.destination;
    auto before_dst = list_dir(dst_dir());
    auto before_src = list_dir(src_dir());
    for (int pass = 0; pass < 2; ++pass) {
        Claim claim = claim_node(h_->run, claimed, NodeName(1, 2), "00010002.CLO");
        EXPECT_FALSE(claim.held) << "pass " << pass;
        EXPECT_EQ(claim.refused, Outcome::pending) << "pass " << pass;
    }
    EXPECT_EQ(list_dir(dst_dir()), before_dst);
    EXPECT_EQ(list_dir(src_dir()), before_src);
    std::string text = log();
    std::string busy = "TRWK Busy 00010002.CLO -> DST              2:1/2\n";
    EXPECT_NE(text.find(busy), std::string::npos) << text;
    EXPECT_EQ(text.find(busy), text.rfind(busy)) << "reported twice: " << text;
}

INSTANTIATE_TEST_SUITE_P(Cases, ClaimBusyTest,
                         ::testing::Values(BusyCase{"destination", true, false, false},
                                           BusyCase{"source", false, true, false},
                                           BusyCase{"same folders", false, false, true}),
                         [](const auto& p) {
                             std::string n = p.param.what;
                             for (char& ch : n) if (ch == ' ') ch = '_';
                             return n;
                         });

// The pid of a process that has ended (a child already reaped).
int32_t ended_pid() {
    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return static_cast<int32_t>(child);
}

// The text another run of this program left in a flag (a token not this run's).
std::string left_text(int32_t pid, int task, const std::string& host = flag_host_name()) {
    return flag_text(pid, task, host, "0123456789abcdef");
}

// The flags a killed run kept in both outbounds are taken up by the next run
// of this program whatever the task numbers of either (TASK unset and TASK 0
// are both no task number), with their journal's recovery, and removed.
TEST_F(BusyFlagsTest, KeptFlagsOfAnEndedRunAreTakenUpWhateverTheTaskNumbers) {
    int taken = 0;
    for (int run_task : {0, 1}) {
        for (int flag_task : {0, 1, 7}) {
            SCOPED_TRACE("run of task " + std::to_string(run_task) + ", flags of task " + std::to_string(flag_task));
            h_->settings.task_number = run_task;
            write_file(dst("00010002.bsy"), left_text(ended_pid(), flag_task));
            write_file(src("00010002.bsy"), left_text(ended_pid(), flag_task));
            release_stale_flags(h_->run, entry);
            EXPECT_TRUE(list_dir(dst_dir()).empty());
            EXPECT_TRUE(list_dir(src_dir()).empty());
            taken += 2;
        }
    }
    int lines = 0;
    const std::string text = log();
    for (std::size_t at = text.find("of an ended run taken over"); at != std::string::npos;
         at = text.find("of an ended run taken over", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, taken) << text;
}

// A flag the start of the run found held by a living run is not read again
// in the first pass (its node is busy), and once the pass is over (the run
// empties what the start found) a later pass judges it anew: its maker has
// ended meanwhile, so it is taken over and the node claimed. A mailer's flag,
// told by its size, is busy without a read.
TEST_F(BusyFlagsTest, AFlagFoundHeldAtTheStartIsJudgedAnewByALaterPass) {
    write_file(dst("00010002.bsy"), left_text(ended_pid(), 0));
    write_file(dst("00010003.bsy"), "26020\n");
    auto holder = std::make_unique<Holder>(dst("00010002.bsy"));
    ASSERT_TRUE(holder->file.is_open());
    release_stale_flags(h_->run, entry);
    EXPECT_EQ(list_dir(dst_dir()), (std::vector<std::string>{"00010002.bsy", "00010003.bsy"}));

    holder.reset();  // its run ends
    Claim first = claim_node(h_->run, entry, NodeName(1, 2), "00010002.CLO");
    EXPECT_FALSE(first.held);
    EXPECT_EQ(first.refused, Outcome::pending);
    EXPECT_EQ(log().find("taken over"), std::string::npos) << log();

    h_->run.flags_held_at_start.clear();
    Claim later = claim_node(h_->run, entry, NodeName(1, 2), "00010002.CLO");
    EXPECT_TRUE(later.held);
    EXPECT_NE(log().find("Busy flag " + entry.destination + "00010002.BSY of an ended run taken over"),
              std::string::npos)
        << log();
    later.held.reset();
    Claim mailer = claim_node(h_->run, entry, NodeName(1, 3), "00010003.CLO");
    EXPECT_FALSE(mailer.held);
    EXPECT_EQ(list_dir(dst_dir()), std::vector<std::string>{"00010003.bsy"});
    EXPECT_EQ(read_file(dst("00010003.bsy")), "26020\n");
}

// Where locks are this kernel's only (FUSE: sshfs, bindfs), a free lock says
// nothing of another machine's run: a flag is taken over only when it names
// this machine and a pid that runs no more; another machine's flag, a living
// pid's and another program's stay as they are. What inspect_flag (the
// status report) says agrees.
TEST_F(BusyFlagsTest, WhereLocksAreThisKernelsOnlyOnlyADeadPidOfThisHostIsTakenOver) {
    fault_set_file_system_type(0x65735546u);  // FUSE
    h_->settings.task_number = 1;
    const int32_t dead = ended_pid();
    const int32_t alive = static_cast<int32_t>(::getppid());
    struct Case {
        const char* what;
        std::string text;
        bool hold;
        bool taken;
        FlagHolder shown;
    } cases[] = {
        {"this host, its pid ended", left_text(dead, 0), false, true, FlagHolder::stale},
        {"this host, task 1, its pid ended", left_text(dead, 1), false, true, FlagHolder::stale},
        {"this host, its pid alive", left_text(alive, 1), false, false, FlagHolder::living},
        {"this host, pid ended, its lock held here", left_text(dead, 1), true, false, FlagHolder::living},
        {"another host, pid ended here", left_text(dead, 1, "elsewhere"), false, false, FlagHolder::living},
        {"an older run's text of this task", std::string("01\n\0", 4), false, true, FlagHolder::stale},
        {"binkd's dead pid", std::to_string(dead) + "\n", false, false, FlagHolder::foreign},
        {"empty", "", false, false, FlagHolder::foreign},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(dst("00010002.bsy"), c.text);
        std::optional<Holder> holder;
        if (c.hold) holder.emplace(dst("00010002.bsy"));
        FlagInfo info = inspect_flag(dflag(), false);
        EXPECT_EQ(info.holder, c.shown);
        std::optional<FlagFile> flag = create_flag(h_->run, dflag());
        EXPECT_EQ(flag.has_value(), c.taken);
        if (c.taken) {
            EXPECT_EQ(read_file(dst("00010002.bsy")), own_flag_text(1));
            flag.reset();
            EXPECT_TRUE(list_dir(dst_dir()).empty());
        } else {
            EXPECT_EQ(read_file(dst("00010002.bsy")), c.text);
        }
        holder.reset();
        std::remove(dst("00010002.bsy").c_str());
    }
    FlagInfo other;
    write_file(dst("00010002.bsy"), left_text(dead, 1, "elsewhere"));
    other = inspect_flag(dflag(), false);
    EXPECT_TRUE(other.other_host);
    EXPECT_EQ(other.text.host, "elsewhere");
    EXPECT_EQ(other.pid_running, -1);  // not asked: another machine's pid
    write_file(dst("00010002.bsy"), std::to_string(dead) + "\n");
    EXPECT_EQ(inspect_flag(dflag(), false).pid_running, 0);
}

// A flag temporary left with this program's text is judged as its flag
// would be: where locks are this kernel's only, another machine's stays, one
// of this machine whose pid is gone is removed.
TEST_F(BusyFlagsTest, ALeftTemporaryWithThisProgramsTextIsJudgedByItsHostAndPid) {
    fault_set_file_system_type(0x65735546u);  // FUSE
    const int32_t dead = ended_pid();
    struct Case {
        const char* what;
        std::string text;
        bool removed;
    } cases[] = {
        {"this host, pid ended", left_text(dead, 0), true},
        {"another host", left_text(dead, 0, "elsewhere"), false},
        {"this host, pid alive", left_text(static_cast<int32_t>(::getppid()), 0), false},
        {"an older run's empty temporary", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(dst("tarnwick.00"), c.text);
        EXPECT_EQ(remove_stale_temporary(h_->run, dflag()), c.removed);
        EXPECT_EQ(file_exists(dst("tarnwick.00")), !c.removed);
        std::remove(dst("tarnwick.00").c_str());
    }
}

// Where a linked name is another inode than the held file (sshfs: the held
// file then counts no link), the flag is known as this run's by its text and
// removed at the end; a flag someone made in its place stays, this
// program's text of another run too.
TEST_F(BusyFlagsTest, AFlagWhoseNameIsAnotherInodeIsRemovedWhileItHoldsThisRunsText) {
    struct Case {
        const char* what;
        bool same_text;
        bool removed;
    } cases[] = {{"this run's text", true, true}, {"another run's text", false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<FlagFile> flag = create_flag(h_->run, dflag());
        ASSERT_TRUE(flag);
        const std::string text = c.same_text ? read_file(dst("00010002.bsy")) : left_text(own_pid(), 0);
        std::remove(dst("00010002.bsy").c_str());
        write_file(dst("00010002.bsy"), text);
        flag.reset();
        EXPECT_EQ(list_dir(dst_dir()).empty(), c.removed);
        std::remove(dst("00010002.bsy").c_str());
    }
}

TEST_F(BusyFlagsTest, BusyIsReportedOncePerNamePerRun) {
    // names compare exactly: the lower-case one is reported as well
    for (const char* name : {"00010002.CLO", "00010002.CLO", "00010002.clo", "00010003.CUT"}) {
        note_busy(h_->run, entry, NodeName::parse(name).value(), name);
    }
    std::string text = log();
    int lines = 0;
    for (std::size_t at = text.find("Busy "); at != std::string::npos; at = text.find("Busy ", at + 1)) ++lines;
    EXPECT_EQ(lines, 3) << text;
}

}  // namespace
