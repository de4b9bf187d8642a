// The rollback journal: in-process undo, savepoints, commit, and recovery of
// the journal a killed run left behind.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "store/journal.h"
#include "platform/dos.h"
#include "platform/fault/dos_fault.h"
#include "store/settings.h"
#include "support/run_harness.h"
#include "support/test_support.h"

namespace {

class JournalTest : public ::testing::Test {
protected:
    void SetUp() override {
        fault_clear();
        h_.settings.share_mode = 64;
        dir_ = out_.path() + "/";
        write_file(out_ / "00010002.out", std::string(58, 'H') + "MSG1" + std::string(2, '\0'));
        write_file(out_ / "00010002.hlo", "/a/b\n");
        write_file(out_ / "00010002.mo0", "");
    }
    void TearDown() override {
        (void)journal_.abandon();
        fault_clear();
    }

    // An open file of the outbound, for the changes a test makes by hand.
    DosFile open_file(const std::string& path, unsigned flags = DOS_O_BINARY | DOS_O_RDWR) {
        DosResult<DosFile> f = dos_open(path, flags, 64);
        EXPECT_TRUE(f.ok()) << path;
        return std::move(f.value());
    }

    // Makes the changes of a typical operation, each recorded first in j.
    void change_everything(Journal& j) {
        std::string pkt = dir_ + "00010002.OUT";
        DosFile h = open_file(pkt);
        ASSERT_TRUE(h.is_open());
        DosResult<int32_t> len = dos_length(h);
        ASSERT_TRUE(len.ok());
        ASSERT_EQ(j.keep(pkt, h, len.value() - 2), DosError::none);
        (void)dos_seek(h, len.value() - 2, DOS_SEEK_SET);
        std::string more = "MSG2MSG3" + std::string(2, '\0');
        (void)dos_write(h, more.data(), static_cast<int32_t>(more.size()));
        (void)h.close();

        std::string from = dir_ + "00010002.HLO", to = dir_ + "00010002.CLO";
        ASSERT_EQ(j.renamed(from, to), DosError::none);
        ASSERT_EQ(dos_rename(from, to), DosError::none);

        std::string empty = dir_ + "00010002.MO0";
        ASSERT_EQ(j.removed_empty(empty), DosError::none);
        ASSERT_EQ(dos_delete(empty), DosError::none);

        std::string fresh = dir_ + "00010002.MO1";
        ASSERT_EQ(j.created(fresh), DosError::none);
        h = open_file(fresh, DOS_O_BINARY | DOS_O_RDWR | DOS_O_CREAT);
        (void)dos_write(h, "PK", 2);
    }
    void change_everything() { change_everything(journal_); }

    void expect_original() {
        EXPECT_EQ(read_file(out_ / "00010002.out"), std::string(58, 'H') + "MSG1" + std::string(2, '\0'));
        EXPECT_EQ(read_file(out_ / "00010002.hlo"), "/a/b\n");
        EXPECT_EQ(list_dir(out_.path()), (std::vector<std::string>{"00010002.hlo", "00010002.mo0", "00010002.out"}));
    }

    DosError recover(const std::string& file_name) {
        return journal_recover(h_.run, dir_, file_name, "2:1/2");
    }

    TempDir out_;
    std::string dir_;
    RunHarness h_;
    Journal journal_{h_.run};
};

TEST_F(JournalTest, FailureUndoesEveryChangeNewestFirst) {
    ASSERT_EQ(journal_.begin(dir_, "00010002.OUT"), DosError::none);
    change_everything();
    EXPECT_TRUE(file_exists(out_ / "00010002.twj"));
    EXPECT_EQ(journal_.undo(0), DosError::none);
    (void)journal_.abandon();
    expect_original();
}

TEST_F(JournalTest, WithoutABeginChangesAreStillUndoneInProcess) {
    change_everything();
    EXPECT_EQ(journal_.undo(0), DosError::none);
    expect_original();
}

TEST_F(JournalTest, CommitKeepsTheChangesAndRemovesTheJournal) {
    ASSERT_EQ(journal_.begin(dir_, "00010002.OUT"), DosError::none);
    change_everything();
    EXPECT_EQ(journal_.commit(), DosError::none);
    (void)journal_.abandon();
    EXPECT_EQ(list_dir(out_.path()), (std::vector<std::string>{"00010002.clo", "00010002.mo1", "00010002.out"}));
    EXPECT_EQ(file_size(out_ / "00010002.out"), 58 + 4 + 8 + 2);
}

TEST_F(JournalTest, SavepointUndoesOnlyWhatCameAfterIt) {
    ASSERT_EQ(journal_.begin(dir_, "00010002.OUT"), DosError::none);
    std::string from = dir_ + "00010002.HLO", to = dir_ + "00010002.CLO";
    ASSERT_EQ(journal_.renamed(from, to), DosError::none);
    ASSERT_EQ(dos_rename(from, to), DosError::none);
    int mark = journal_.mark();
    std::string fresh = dir_ + "00010002.MO1";
    ASSERT_EQ(journal_.created(fresh), DosError::none);
    write_file(out_ / "00010002.mo1", "x");
    EXPECT_EQ(journal_.undo(mark), DosError::none);
    EXPECT_FALSE(file_exists(out_ / "00010002.mo1"));
    EXPECT_TRUE(file_exists(out_ / "00010002.clo"));
    EXPECT_EQ(journal_.commit(), DosError::none);
    EXPECT_TRUE(file_exists(out_ / "00010002.clo"));
    EXPECT_FALSE(file_exists(out_ / "00010002.twj"));
}

// Runs fn in a child that ends abruptly, as a killed run does.
template <typename Fn>
void in_killed_child(Fn fn) {
    pid_t pid = fork();
    if (pid == 0) {
        fn();
        _exit(0);  // no commit, no end of the journal, no clean-up
    }
    int status = 0;
    waitpid(pid, &status, 0);
}

TEST_F(JournalTest, RecoveryRollsBackWhatAKilledRunLeft) {
    in_killed_child([this] {
        (void)journal_.begin(dir_, "00010002.OUT");
        change_everything();
    });
    ASSERT_TRUE(file_exists(out_ / "00010002.twj"));
    testing::internal::CaptureStderr();
    EXPECT_EQ(recover("00010002.CLO"), DosError::none);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Interrupted run undone for 2:1/2"), std::string::npos) << err;
    EXPECT_EQ(err[0], '!');
    expect_original();
    // No journal: nothing to do.
    EXPECT_EQ(recover("00010002.CLO"), DosError::none);
}

// A journal an older program left ("TWJ1": undo records only, no claim, no
// commit record) is rolled back as it always was.
TEST_F(JournalTest, AJournalOfTheOlderFormatIsRolledBack) {
    in_killed_child([this] {
        (void)journal_.begin(dir_, "00010002.OUT");
        change_everything();
    });
    std::string j = read_file(out_ / "00010002.twj");
    ASSERT_EQ(j.substr(0, 4), "TWJ2");
    write_file(out_ / "00010002.twj", "TWJ1" + j.substr(4));
    testing::internal::CaptureStderr();
    EXPECT_EQ(recover("00010002.OUT"), DosError::none);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Interrupted run undone for 2:1/2"), std::string::npos) << err;
    expect_original();
}

// A journal with its commit record is rolled forward: the claimed source
// still there is deleted, the destination keeps every change.
TEST_F(JournalTest, ACommittedJournalIsRolledForward) {
    TempDir src;
    write_file(src / "00010002.out", "source");
    std::string claimed;
    in_killed_child([&] {
        (void)journal_.begin(dir_, "00010002.OUT");
        (void)journal_.claim(src / "00010002.out", claimed, true);
        change_everything();
        // Killed right after the commit record, before the claim's delete.
        FaultPlan p;
        p.op = FaultOp::Delete;
        p.pattern = "00010002.ou$";
        p.crash = true;
        fault_arm(p);
        (void)journal_.commit();
    });
    std::string after = read_file(out_ / "00010002.out");
    ASSERT_TRUE(file_exists(src / "00010002.ou$"));
    ASSERT_TRUE(file_exists(out_ / "00010002.twj"));
    testing::internal::CaptureStderr();
    EXPECT_EQ(recover("00010002.OUT"), DosError::none);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Interrupted run finished for 2:1/2"), std::string::npos) << err;
    EXPECT_TRUE(list_dir(src.path()).empty());
    EXPECT_FALSE(file_exists(out_ / "00010002.twj"));
    EXPECT_EQ(read_file(out_ / "00010002.out"), after);
}

TEST_F(JournalTest, RecoveryAfterAPartialUndoStillReachesTheOriginal) {
    in_killed_child([this] {
        (void)journal_.begin(dir_, "00010002.OUT");
        change_everything();
        (void)journal_.undo(2);  // the created and deleted bundles are put back
        std::string pkt = dir_ + "00010002.OUT";
        DosFile h = open_file(pkt);
        (void)journal_.keep(pkt, h, dos_length(h).value() - 2);
        (void)dos_seek(h, 0, DOS_SEEK_END);
        (void)dos_write(h, "MORE", 4);
    });
    EXPECT_EQ(recover("00010002.OUT"), DosError::none);
    expect_original();
}

// A run killed while it rolled back leaves the journal behind once more: the
// next recovery meets files already removed or renamed back, and must still
// reach the original.
TEST_F(JournalTest, RecoveryKilledHalfWayIsRepeatedByTheNext) {
    in_killed_child([this] {
        (void)journal_.begin(dir_, "00010002.OUT");
        std::string fresh = dir_ + "00010002.MO1";
        (void)journal_.created(fresh);
        DosFile h = open_file(fresh, DOS_O_BINARY | DOS_O_RDWR | DOS_O_CREAT);
        (void)journal_.keep(fresh, h, 0);
        (void)dos_write(h, "PK", 2);
        (void)h.close();
        std::string from = dir_ + "00010002.HLO", to = dir_ + "00010002.CLO";
        (void)journal_.renamed(from, to);
        (void)dos_rename(from, to);
        h = open_file(to);
        (void)journal_.keep(to, h, 5);
        (void)dos_seek(h, 5, DOS_SEEK_SET);
        (void)dos_write(h, "/c/d\n", 5);
    });
    std::string journal = read_file(out_ / "00010002.twj");
    ASSERT_FALSE(journal.empty());
    testing::internal::CaptureStderr();
    EXPECT_EQ(recover("00010002.OUT"), DosError::none);
    // Killed after every undo but before the journal was removed.
    write_file(out_ / "00010002.twj", journal);
    EXPECT_EQ(recover("00010002.OUT"), DosError::none);
    testing::internal::GetCapturedStderr();
    expect_original();
}

TEST_F(JournalTest, ACutLastRecordIsIgnoredAndGarbageLeavesTheNodeAlone) {
    in_killed_child([this] {
        (void)journal_.begin(dir_, "00010002.OUT");
        change_everything();
    });
    std::string j = read_file(out_ / "00010002.twj");
    // The last record cut short: its change (the created bundle) counts as
    // never made, so the bundle must be removed by hand; everything else
    // rolls back.
    write_file(out_ / "00010002.twj", j.substr(0, j.size() - 3));
    EXPECT_EQ(recover("00010002.OUT"), DosError::none);
    EXPECT_TRUE(file_exists(out_ / "00010002.mo1"));
    EXPECT_EQ(read_file(out_ / "00010002.out"), std::string(58, 'H') + "MSG1" + std::string(2, '\0'));

    // A damaged record before the last one: the journal cannot be trusted.
    std::string damaged = j;
    damaged[8] ^= 0x20;  // inside the first record's path
    write_file(out_ / "00010002.twj", damaged);
    write_file(out_ / "00010002.out", "changed");
    testing::internal::CaptureStderr();
    EXPECT_NE(recover("00010002.OUT"), DosError::none);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Unable to read journal"), std::string::npos) << err;
    EXPECT_TRUE(file_exists(out_ / "00010002.twj"));
    EXPECT_EQ(read_file(out_ / "00010002.out"), "changed");

    write_file(out_ / "00010002.twj", "NOTAJOURNAL");
    testing::internal::CaptureStderr();
    EXPECT_NE(recover("00010002.OUT"), DosError::none);
    testing::internal::GetCapturedStderr();
}

TEST_F(JournalTest, AJournalThatCannotBeWrittenRefusesTheChange) {
    ASSERT_EQ(journal_.begin(dir_, "00010002.OUT"), DosError::none);
    FaultPlan p;
    p.op = FaultOp::Write;
    p.short_bytes = 0;
    p.pattern = ".twj";
    p.persistent = true;
    fault_arm(p);
    std::string fresh = dir_ + "00010002.MO1";
    testing::internal::CaptureStderr();
    EXPECT_NE(journal_.created(fresh), DosError::none);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Unable to write journal"), std::string::npos) << err;
    fault_clear();
    (void)journal_.abandon();
    EXPECT_FALSE(file_exists(out_ / "00010002.twj"));
}

// A claimed bundle whose name a tosser took meanwhile goes back as its
// claim's return says: under the first free of its names, its line appended
// to the list first, on a line of its own. Without a return it cannot go
// back: the undo fails and names the claim. The same in-process and in the
// recovery of a killed run.
TEST_F(JournalTest, AClaimWhoseNameWasTakenGoesBackAsItsReturnSays) {
    for (bool killed : {false, true}) {
        for (bool with_return : {true, false}) {
            SCOPED_TRACE(std::string(killed ? "recovered" : "in-process") + (with_return ? "" : ", no return"));
            TempDir src;
            write_file(src / "list.txt", "/old/line");  // no line end at its end
            write_file(src / "0001000a.mo0", "bundle");
            write_file(src / "0001000a.mo1", "taken too");
            ClaimReturn back;
            if (with_return) {
                back.list = src / "list.txt";
                for (const char* n : {"0001000a.mo1", "0001000a.mo2", "0001000a.mo3"}) {
                    back.ways.push_back({src / n, "#" + (src / n) + "\n"});
                }
            }
            Journal j(h_.run);
            auto claim_and_take = [&] {
                ASSERT_EQ(j.begin(dir_, "0001000A.FLO"), DosError::none);
                std::string claimed;
                ASSERT_EQ(j.claim(src / "0001000a.mo0", claimed, false, back), DosError::none);
                EXPECT_EQ(claimed, src / "0001000a.$00");  // the name on the disk
                write_file(src / "0001000a.mo0", "new bundle");  // the tosser's
            };
            testing::internal::CaptureStderr();
            DosError undone = DosError::none;
            if (killed) {
                in_killed_child([&] { claim_and_take(); });
                undone = journal_recover(h_.run, dir_, "0001000A.FLO", "2:1/10");
            } else {
                claim_and_take();
                undone = j.undo(0);
            }
            std::string err = testing::internal::GetCapturedStderr();
            (void)j.abandon();
            EXPECT_EQ(read_file(src / "0001000a.mo0"), "new bundle");
            if (with_return) {
                EXPECT_EQ(undone, DosError::none) << err;
                EXPECT_EQ(read_file(src / "0001000a.mo2"), "bundle");
                EXPECT_EQ(read_file(src / "list.txt"), "/old/line\n#" + (src / "0001000a.mo2") + "\n");
                EXPECT_FALSE(file_exists(out_ / "0001000a.twj"));
            } else {
                EXPECT_NE(undone, DosError::none);
                EXPECT_EQ(read_file(src / "0001000a.$00"), "bundle");
                EXPECT_EQ(read_file(src / "list.txt"), "/old/line");
                EXPECT_TRUE(file_exists(out_ / "0001000a.twj")) << "the records stay for the next run";
                std::remove((out_ / "0001000a.twj").c_str());
            }
        }
    }
}

// A claimed bundle whose undo fails for a moment (a refusal the file system
// gives once) keeps the claim of the flow file its return lists: the next
// recovery, after a tosser took the bundle's name meanwhile, still has the
// list for the bundle's line and puts both back. Were the flow file renamed
// back by the failed undo, the bundle would have no way back, for good. The
// first failure in-process, and in the recovery of a killed run.
TEST_F(JournalTest, AFailedBundleUndoKeepsTheClaimOfTheListItsReturnNeeds) {
    for (bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "failed in a recovery" : "failed in-process");
        TempDir src;
        const std::string flow = src / "0001000a.flo", bundle = src / "0001000a.mo0";
        write_file(flow, "#" + bundle + "\n");
        write_file(bundle, "bundle");
        Journal j(h_.run);
        auto claim_both = [&] {
            ASSERT_EQ(j.begin(dir_, "0001000A.FLO"), DosError::none);
            std::string flow_claim, bundle_claim;
            ASSERT_EQ(j.claim(flow, flow_claim, true), DosError::none);
            ASSERT_EQ(flow_claim, src / "0001000a.fl$");
            ClaimReturn back;
            back.list = flow_claim;
            for (const char* n : {"0001000a.mo1", "0001000a.mo2"}) {
                back.ways.push_back({src / n, "#" + (src / n) + "\n"});
            }
            ASSERT_EQ(j.claim(bundle, bundle_claim, false, back), DosError::none);
            ASSERT_EQ(bundle_claim, src / "0001000a.$00");
        };
        // The bundle's rename back refused once, then the tosser takes its
        // name.
        FaultPlan refuse;
        refuse.op = FaultOp::Rename;
        refuse.pattern = "0001000a.mo0";
        refuse.error = 13;  // access denied
        testing::internal::CaptureStderr();
        if (killed) {
            in_killed_child([&] { claim_both(); });
            fault_arm(refuse);
            EXPECT_NE(journal_recover(h_.run, dir_, "0001000A.FLO", "2:1/10"), DosError::none);
        } else {
            claim_both();
            fault_arm(refuse);
            EXPECT_NE(j.undo(0), DosError::none);
            EXPECT_FALSE(j.abandon().whole());
        }
        fault_clear();
        EXPECT_TRUE(file_exists(src / "0001000a.fl$")) << "the list of the bundle's return stays claimed";
        EXPECT_TRUE(file_exists(src / "0001000a.$00"));
        write_file(bundle, "new bundle");
        DosError second = journal_recover(h_.run, dir_, "0001000A.FLO", "2:1/10");
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(second, DosError::none) << err;
        EXPECT_EQ(list_dir(src.path()), (std::vector<std::string>{"0001000a.flo", "0001000a.mo0", "0001000a.mo1"}))
            << err;
        EXPECT_EQ(read_file(src / "0001000a.mo1"), "bundle");
        EXPECT_EQ(read_file(bundle), "new bundle");
        EXPECT_EQ(read_file(flow), "#" + bundle + "\n#" + (src / "0001000a.mo1") + "\n");
        EXPECT_FALSE(file_exists(out_ / "0001000a.twj")) << err;
        std::remove((out_ / "0001000a.twj").c_str());
    }
}

// A packet claimed under a bundle claim name, because a stranger holds its
// own claim name, whose name a tosser took meanwhile goes back under that
// name in the other letter case (the scan moves both spellings); the
// stranger stays as it is.
TEST_F(JournalTest, AClaimBesideAStrangerGoesBackUnderTheOtherCase) {
    TempDir src;
    const std::string packet = std::string(58, 'P') + "OLD" + std::string(2, '\0');
    write_file(src / "00010002.out", packet);
    write_file(src / "00010002.ou$", "a stranger's note\n");
    h_.run.strangers.insert(src / "00010002.ou$");
    Journal j(h_.run);
    ASSERT_EQ(j.begin(dir_, "00010002.OUT"), DosError::none);
    std::string claimed;
    ASSERT_EQ(j.claim(src / "00010002.out", claimed, true), DosError::none);
    EXPECT_EQ(claimed, src / "00010002.$00");
    write_file(src / "00010002.out", "the tosser's new packet");
    EXPECT_EQ(j.undo(0), DosError::none);
    (void)j.abandon();
    EXPECT_EQ(list_dir(src.path()), (std::vector<std::string>{"00010002.OUT", "00010002.ou$", "00010002.out"}));
    EXPECT_EQ(read_file(src / "00010002.OUT"), packet);
    EXPECT_EQ(read_file(src / "00010002.ou$"), "a stranger's note\n");
    EXPECT_FALSE(file_exists(out_ / "00010002.twj"));
}

// Where the file system has no no-replace rename, a file goes from one name
// to the other by link and unlink, and a run killed between the two leaves
// it under both. The recovery that meets both names keeps one of them when
// they hold the same bytes (one file: merged once), and both when they
// differ (a tosser's new file: both are mail). For an outbound file's
// claim, a bundle's claim and a flavour's rename.
TEST_F(JournalTest, OneFileLeftUnderTwoNamesKeepsOne) {
    struct Case {
        const char* what;
        bool bundle;    // a bundle's claim, else an outbound file's
        bool flavour;   // a destination rename instead of a claim
    };
    const Case cases[] = {{"packet claim", false, false}, {"bundle claim", true, false}, {"flavour rename", false, true}};
    for (const Case& c : cases) {
        for (bool same : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (same ? ", one file" : ", two files"));
            TempDir src;
            std::string name = c.bundle ? "0001000a.mo0" : "00010002.out";
            write_file(src / name, "the claimed mail");
            std::string left, kept;  // the name being left, the name gone back to
            in_killed_child([&] {
                if (c.flavour) {
                    (void)journal_.begin(dir_, "00010002.HLO");
                    (void)journal_.renamed(dir_ + "00010002.HLO", dir_ + "00010002.CLO");
                    // The rename's link made, its unlink never.
                    (void)::link((out_ / "00010002.hlo").c_str(), (out_ / "00010002.clo").c_str());
                    return;
                }
                (void)journal_.begin(dir_, c.bundle ? "0001000A.FLO" : "00010002.OUT");
                std::string claimed;
                ClaimReturn back;
                back.list = src / "list.txt";
                back.ways.push_back({src / "0001000a.mo1", "#" + (src / "0001000a.mo1") + "\n"});
                (void)journal_.claim(src / name, claimed, !c.bundle, back);
                // Killed in the way back, between its link and its unlink.
                (void)::link(claimed.c_str(), (src / name).c_str());
            });
            if (c.flavour) {
                left = out_ / "00010002.clo";
                kept = out_ / "00010002.hlo";
            } else {
                write_file(src / "list.txt", "");
                left = src / (c.bundle ? "0001000a.$00" : "00010002.ou$");
                kept = src / name;
            }
            ASSERT_TRUE(file_exists(left));
            if (!same) {
                std::remove(kept.c_str());
                write_file(kept, "a tosser's new file");
            }
            testing::internal::CaptureStderr();
            EXPECT_EQ(recover(c.bundle ? "0001000A.FLO" : "00010002.OUT"), DosError::none);
            std::string err = testing::internal::GetCapturedStderr();
            EXPECT_FALSE(file_exists(out_ / "00010002.twj")) << err;
            EXPECT_FALSE(file_exists(out_ / "0001000a.twj")) << err;
            if (same) {
                EXPECT_FALSE(file_exists(left)) << err;
                EXPECT_TRUE(file_exists(kept));
                EXPECT_FALSE(file_exists(src / "0001000a.mo1")) << "a bundle doubled";
            } else if (c.bundle) {
                // Two bundles: the claim goes back under the return's name.
                EXPECT_EQ(read_file(src / "0001000a.mo1"), "the claimed mail");
                EXPECT_EQ(read_file(kept), "a tosser's new file");
            } else {
                EXPECT_TRUE(file_exists(left));
                EXPECT_EQ(read_file(kept), "a tosser's new file");
            }
            std::remove((out_ / "00010002.clo").c_str());
        }
    }

    // A bundle's way back under another name cut between its link and its
    // unlink: the next undo finds the claim under that way's name already,
    // keeps it there once and goes no further way.
    TempDir src;
    write_file(src / "list.txt", "");
    write_file(src / "0001000a.mo0", "the claimed bundle");
    ClaimReturn back;
    back.list = src / "list.txt";
    for (const char* n : {"0001000a.mo1", "0001000a.mo2"}) back.ways.push_back({src / n, "#" + (src / n) + "\n"});
    in_killed_child([&] {
        (void)journal_.begin(dir_, "0001000A.FLO");
        std::string claimed;
        (void)journal_.claim(src / "0001000a.mo0", claimed, false, back);
        write_file(src / "0001000a.mo0", "a tosser's new bundle");
        write_file(src / "list.txt", "#" + (src / "0001000a.mo1") + "\n");  // the way's line, first
        (void)::link(claimed.c_str(), (src / "0001000a.mo1").c_str());
    });
    testing::internal::CaptureStderr();
    EXPECT_EQ(recover("0001000A.FLO"), DosError::none);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(list_dir(src.path()), (std::vector<std::string>{"0001000a.mo0", "0001000a.mo1", "list.txt"})) << err;
    EXPECT_EQ(read_file(src / "0001000a.mo1"), "the claimed bundle");
    EXPECT_EQ(read_file(src / "list.txt"), "#" + (src / "0001000a.mo1") + "\n");
}

// A network file system's cache may say a file is missing that another
// machine has just made. The journal then makes it only if it is still
// missing: found after all, it is opened as the file it is, and neither the
// undo nor the merge behind it can take its bytes.
TEST_F(JournalTest, AFileACacheCalledMissingIsOpenedAsItIs) {
    ASSERT_EQ(journal_.begin(dir_, "00010002.REQ"), DosError::none);
    write_file(out_ / "00010002.req", "FILES from the other machine\r\n");
    FaultPlan stale;
    stale.op = FaultOp::Status;
    stale.pattern = "00010002.req";
    stale.error = dos_error_number(DosError::no_file);
    fault_arm(stale);
    bool created = true;
    DosResult<DosFile> f = journal_.open_update(dir_ + "00010002.REQ", &created, nullptr);
    fault_clear();
    ASSERT_TRUE(f.ok());
    EXPECT_FALSE(created);
    EXPECT_EQ(journal_.mark(), 0) << "no record of a creation";
    (void)f.value().close();
    EXPECT_EQ(journal_.undo(0), DosError::none);
    EXPECT_EQ(read_file(out_ / "00010002.req"), "FILES from the other machine\r\n");
}

// A full disk is an error of its own, whichever way the journal meets it: a
// record written short, or the journal refused its creation. Nothing of the
// journal stays, and the change is refused.
TEST_F(JournalTest, AFullDiskRefusesTheChangeWithItsOwnError) {
    struct Case {
        const char* what;
        FaultPlan plan;
        std::string line;
    };
    FaultPlan short_write;
    short_write.op = FaultOp::Write;
    short_write.short_bytes = 3;
    short_write.pattern = ".twj";
    FaultPlan refused_create;
    refused_create.op = FaultOp::Open;
    refused_create.error = dos_error_number(DosError::disk_full);
    refused_create.pattern = ".twj";
    for (const Case& c : {Case{"short record", short_write, "Unable to write journal " + dir_},
                          Case{"create refused", refused_create, "No space left on device " + dir_}}) {
        SCOPED_TRACE(c.what);
        fault_clear();
        Journal j(h_.run);
        ASSERT_EQ(j.begin(dir_, "00010002.OUT"), DosError::none);
        fault_arm(c.plan);
        testing::internal::CaptureStderr();
        EXPECT_EQ(j.created(dir_ + "00010002.MO1"), DosError::disk_full);
        std::string err = testing::internal::GetCapturedStderr();
        // The console shows the line's first columns.
        EXPECT_NE(err.find(c.line.substr(0, 40)), std::string::npos) << err;
        fault_clear();
        EXPECT_TRUE(j.abandon().whole());
        expect_original();
    }
}

}  // namespace
