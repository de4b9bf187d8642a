// The rollback journal: in-process undo, savepoints, commit, and recovery of
// the journal a killed run left behind.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "outbound/journal.h"
#include "run/dos.h"
#include "run/dos_fault.h"
#include "run/settings.h"
#include "support/test_support.h"

namespace {

// Drives the rollback journal over three small files in a temporary directory: a packet, a flow
// file and an empty bundle. Changes are recorded first and made afterwards, so that each can be
// taken back. Tests then end the run by undo, by commit or by killing a child process, after which
// recovery has just the .twj file on disk to work from. The journal functions take no handle and
// share one state within the process, so TearDown ends it for the next test.
class JournalTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_settings();
        fault_clear();
        // Has to follow reset_settings, which would otherwise discard it.
        settings.share_mode = 64;
        dir_ = out_.path() + "/";
        // The recovery message is checked for this address.
        std::snprintf(node_address, sizeof node_address, "2:1/2");
        // The packet is 58 + 4 + 2 = 64 bytes long; its last two zero bytes are the end that an
        // append overwrites.
        write_file(out_ / "00010002.out", std::string(58, 'H') + "MSG1" + std::string(2, '\0'));
        write_file(out_ / "00010002.hlo", "/a/b\n");
        // Left empty on purpose, as journal_removed_empty records a deletion without any content
        // to put back.
        write_file(out_ / "00010002.mo0", "");
    }
    void TearDown() override {
        // Also reached when an ASSERT leaves a test early. Many tests have ended the journal
        // already, so a second call must do no harm.
        journal_end();
        fault_clear();
        reset_settings();
    }

    // Makes the changes of a typical operation, each recorded first.
    void change_everything() {
        std::string pkt = dir_ + "00010002.OUT";
        int h = dos_open(pkt.c_str(), DOS_O_BINARY | DOS_O_RDWR, 64);
        ASSERT_GE(h, 0);
        int32_t len = dos_length(h);
        // Keeps the tail from offset 62, the two zero bytes about to be overwritten. Undo needs
        // both those bytes and the old length of 64, since the write below makes the file 72 bytes
        // long.
        ASSERT_EQ(journal_keep(pkt.c_str(), h, len - 2), 0);
        dos_seek(h, len - 2, DOS_SEEK_SET);
        std::string more = "MSG2MSG3" + std::string(2, '\0');
        dos_write(h, more.data(), static_cast<int32_t>(more.size()));
        dos_close(h);

        std::string from = dir_ + "00010002.HLO", to = dir_ + "00010002.CLO";
        // Recorded before the rename: a kill between the two leaves a record without a change,
        // which undo can pass over, whereas the other order would leave a change nobody knows of.
        ASSERT_EQ(journal_renamed(from.c_str(), to.c_str()), 0);
        ASSERT_EQ(dos_rename(from.c_str(), to.c_str()), 0);

        std::string empty = dir_ + "00010002.MO0";
        ASSERT_EQ(journal_removed_empty(empty.c_str()), 0);
        ASSERT_EQ(dos_delete(empty.c_str()), 0);

        std::string fresh = dir_ + "00010002.MO1";
        // The name is recorded while the file does not exist yet; undo removes the file again.
        ASSERT_EQ(journal_created(fresh.c_str()), 0);
        h = dos_open(fresh.c_str(), DOS_O_BINARY | DOS_O_RDWR | DOS_O_CREAT, 64);
        dos_write(h, "PK", 2);
        dos_close(h);
    }

    void expect_original() {
        EXPECT_EQ(read_file(out_ / "00010002.out"), std::string(58, 'H') + "MSG1" + std::string(2, '\0'));
        EXPECT_EQ(read_file(out_ / "00010002.hlo"), "/a/b\n");
        // The list is exact, so it also proves that the renamed file, the new bundle and the
        // journal itself are gone.
        EXPECT_EQ(list_dir(out_.path()), (std::vector<std::string>{"00010002.hlo", "00010002.mo0", "00010002.out"}));
    }

    TempDir out_;
    // Ends in a slash, so file names can be appended directly.
    std::string dir_;
};

TEST_F(JournalTest, FailureUndoesEveryChangeNewestFirst) {
    ASSERT_EQ(journal_begin(dir_.c_str(), "00010002.OUT"), 0);
    change_everything();
    EXPECT_TRUE(file_exists(out_ / "00010002.twj"));
    // Mark 0 lies before the first record, so all four changes are taken back.
    EXPECT_EQ(journal_undo(0), 0);
    journal_end();
    expect_original();
}

TEST_F(JournalTest, WithoutABeginChangesAreStillUndoneInProcess) {
    change_everything();
    // No journal file was begun, so undo has to work from the records held in the process.
    EXPECT_EQ(journal_undo(0), 0);
    expect_original();
}

TEST_F(JournalTest, CommitKeepsTheChangesAndRemovesTheJournal) {
    ASSERT_EQ(journal_begin(dir_.c_str(), "00010002.OUT"), 0);
    change_everything();
    EXPECT_EQ(journal_commit(), 0);
    journal_end();
    EXPECT_EQ(list_dir(out_.path()), (std::vector<std::string>{"00010002.clo", "00010002.mo1", "00010002.out"}));
    // The new packet is 62 old bytes, 8 bytes of messages and 2 zero bytes: 72.
    EXPECT_EQ(file_size(out_ / "00010002.out"), 58 + 4 + 8 + 2);
}

TEST_F(JournalTest, SavepointUndoesOnlyWhatCameAfterIt) {
    ASSERT_EQ(journal_begin(dir_.c_str(), "00010002.OUT"), 0);
    std::string from = dir_ + "00010002.HLO", to = dir_ + "00010002.CLO";
    ASSERT_EQ(journal_renamed(from.c_str(), to.c_str()), 0);
    ASSERT_EQ(dos_rename(from.c_str(), to.c_str()), 0);
    // Taken after the rename was recorded, so undoing to it takes back the new bundle and leaves
    // the rename.
    int mark = journal_mark();
    std::string fresh = dir_ + "00010002.MO1";
    ASSERT_EQ(journal_created(fresh.c_str()), 0);
    write_file(out_ / "00010002.mo1", "x");
    EXPECT_EQ(journal_undo(mark), 0);
    EXPECT_FALSE(file_exists(out_ / "00010002.mo1"));
    EXPECT_TRUE(file_exists(out_ / "00010002.clo"));
    EXPECT_EQ(journal_commit(), 0);
    EXPECT_TRUE(file_exists(out_ / "00010002.clo"));
    EXPECT_FALSE(file_exists(out_ / "00010002.twj"));
}

// Runs fn in a child that ends abruptly, as a killed run does.
template <typename Fn>
void in_killed_child(Fn fn) {
    // The child works on the same directory but on a copy of the memory. Its records in memory end
    // with it, and so do its failed assertions, so the parent has to judge by the files.
    pid_t pid = fork();
    if (pid == 0) {
        fn();
        _exit(0);  // no commit, no journal_end, no clean-up
    }
    int status = 0;
    // The parent must not look at the files before the child has finished with them.
    waitpid(pid, &status, 0);
}

TEST_F(JournalTest, RecoveryRollsBackWhatAKilledRunLeft) {
    in_killed_child([this] {
        journal_begin(dir_.c_str(), "00010002.OUT");
        change_everything();
    });
    ASSERT_TRUE(file_exists(out_ / "00010002.twj"));
    testing::internal::CaptureStderr();
    // The journal was begun for the .OUT name and is found here through .CLO: the part before the
    // dot, the node's, decides.
    EXPECT_EQ(journal_recover(dir_.c_str(), "00010002.CLO"), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Interrupted run undone for 2:1/2"), std::string::npos) << err;
    EXPECT_EQ(err[0], '!');
    expect_original();
    // No journal: nothing to do.
    EXPECT_EQ(journal_recover(dir_.c_str(), "00010002.CLO"), 0);
}

TEST_F(JournalTest, RecoveryAfterAPartialUndoStillReachesTheOriginal) {
    in_killed_child([this] {
        journal_begin(dir_.c_str(), "00010002.OUT");
        change_everything();
        // Four records were made; mark 2 keeps the packet's tail and the rename.
        journal_undo(2);  // the created and deleted bundles are put back
        std::string pkt = dir_ + "00010002.OUT";
        int h = dos_open(pkt.c_str(), DOS_O_BINARY | DOS_O_RDWR, 64);
        // The packet is still 72 bytes long, so this keeps the tail from 70, and the append takes
        // it to 76. Recovery has to go back through 72 to 64, which works only with the newest
        // record undone first.
        journal_keep(pkt.c_str(), h, dos_length(h) - 2);
        dos_seek(h, 0, DOS_SEEK_END);
        dos_write(h, "MORE", 4);
        dos_close(h);
    });
    EXPECT_EQ(journal_recover(dir_.c_str(), "00010002.OUT"), 0);
    expect_original();
}

// A run killed while it rolled back leaves the journal behind once more: the
// next recovery meets files already removed or renamed back, and must still
// reach the original.
TEST_F(JournalTest, RecoveryKilledHalfWayIsRepeatedByTheNext) {
    in_killed_child([this] {
        journal_begin(dir_.c_str(), "00010002.OUT");
        std::string fresh = dir_ + "00010002.MO1";
        journal_created(fresh.c_str());
        int h = dos_open(fresh.c_str(), DOS_O_BINARY | DOS_O_RDWR | DOS_O_CREAT, 64);
        // A second record for a file the journal already lists as created; undo cuts it to nothing
        // before removing it.
        journal_keep(fresh.c_str(), h, 0);
        dos_write(h, "PK", 2);
        dos_close(h);
        std::string from = dir_ + "00010002.HLO", to = dir_ + "00010002.CLO";
        journal_renamed(from.c_str(), to.c_str());
        dos_rename(from.c_str(), to.c_str());
        h = dos_open(to.c_str(), DOS_O_BINARY | DOS_O_RDWR, 64);
        // "/a/b\n" is 5 bytes, so nothing is kept but the length. This record names the .clo file
        // and must be undone before the rename is.
        journal_keep(to.c_str(), h, 5);
        dos_seek(h, 5, DOS_SEEK_SET);
        dos_write(h, "/c/d\n", 5);
        dos_close(h);
    });
    // Copied now, because a successful recovery removes the file.
    std::string journal = read_file(out_ / "00010002.twj");
    ASSERT_FALSE(journal.empty());
    testing::internal::CaptureStderr();
    EXPECT_EQ(journal_recover(dir_.c_str(), "00010002.OUT"), 0);
    // Killed after every undo but before the journal was removed.
    write_file(out_ / "00010002.twj", journal);
    // Every step now meets its work already done: the .clo name and the new bundle no longer
    // exist, which must not count as an error.
    EXPECT_EQ(journal_recover(dir_.c_str(), "00010002.OUT"), 0);
    testing::internal::GetCapturedStderr();
    expect_original();
}

TEST_F(JournalTest, ACutLastRecordIsIgnoredAndGarbageLeavesTheNodeAlone) {
    in_killed_child([this] {
        journal_begin(dir_.c_str(), "00010002.OUT");
        change_everything();
    });
    std::string j = read_file(out_ / "00010002.twj");
    // The last record cut short: its change (the created bundle) counts as
    // never made, so the bundle must be removed by hand; everything else
    // rolls back.
    write_file(out_ / "00010002.twj", j.substr(0, j.size() - 3));
    EXPECT_EQ(journal_recover(dir_.c_str(), "00010002.OUT"), 0);
    EXPECT_TRUE(file_exists(out_ / "00010002.mo1"));
    EXPECT_EQ(read_file(out_ / "00010002.out"), std::string(58, 'H') + "MSG1" + std::string(2, '\0'));

    // A damaged record before the last one: the journal cannot be trusted.
    std::string damaged = j;
    // One flipped bit leaves the length as it was and more records follow, so this cannot pass for
    // a record cut short by a kill.
    damaged[8] ^= 0x20;  // inside the first record's path
    write_file(out_ / "00010002.twj", damaged);
    // Makes even a partial rollback visible, since undoing the packet's record would alter this
    // text.
    write_file(out_ / "00010002.out", "changed");
    testing::internal::CaptureStderr();
    EXPECT_EQ(journal_recover(dir_.c_str(), "00010002.OUT"), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Unable to read journal"), std::string::npos) << err;
    // A refused journal stays in place, so the node's state is not forgotten.
    EXPECT_TRUE(file_exists(out_ / "00010002.twj"));
    EXPECT_EQ(read_file(out_ / "00010002.out"), "changed");

    write_file(out_ / "00010002.twj", "NOTAJOURNAL");
    testing::internal::CaptureStderr();
    EXPECT_EQ(journal_recover(dir_.c_str(), "00010002.OUT"), -1);
    // GoogleTest allows one stderr capture at a time, so it is ended here even though the text is
    // not used.
    testing::internal::GetCapturedStderr();
}

TEST_F(JournalTest, AJournalThatCannotBeWrittenRefusesTheChange) {
    // Begun before the fault is armed, so that the failure hits the writing of a record and not
    // the start.
    ASSERT_EQ(journal_begin(dir_.c_str(), "00010002.OUT"), 0);
    FaultPlan p;
    p.op = FaultOp::Write;
    p.short_bytes = 0;
    p.pattern = ".twj";
    // Holds for later writes as well, so trying again would not get the record out.
    p.persistent = true;
    fault_arm(p);
    std::string fresh = dir_ + "00010002.MO1";
    testing::internal::CaptureStderr();
    // On -1 the caller must not make the change, as nothing could take it back after a kill.
    EXPECT_EQ(journal_created(fresh.c_str()), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Unable to write journal"), std::string::npos) << err;
    fault_clear();
    journal_end();
    // No change was made, so no journal may remain for a later run to recover.
    EXPECT_FALSE(file_exists(out_ / "00010002.twj"));
}

}  // namespace
