// A kept file's bytes given by the caller that has just read them: the
// journal records them without reading the file again, and an undo, in the
// run or by the next run's recovery, puts back exactly those bytes.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "platform/dos.h"
#include "platform/fault/dos_fault.h"
#include "store/journal.h"
#include "support/outbound_fixture.h"
#include "support/run_harness.h"
#include "support/test_support.h"

namespace {

const std::string OLD = std::string(58, 'H') + "MSG1" + std::string(2, '\0');

// Runs fn in a child that ends without a commit or any clean-up, as a
// killed run does.
template <typename Fn>
void in_killed_child(Fn fn) {
    pid_t pid = fork();
    if (pid == 0) {
        fn();
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
}

class KeptBytesTest : public ::testing::Test {
protected:
    void SetUp() override {
        fault_clear();
        h_.settings.share_mode = 64;
        dir_ = out_.path() + "/";
        write_file(out_ / "00010002.out", OLD);
    }
    void TearDown() override {
        (void)journal_.abandon();
        fault_clear();
    }

    // Keeps the packet's end marker with the bytes given (not read: every
    // read and length of the file fails meanwhile), then writes over it.
    void keep_given_and_append(Journal& j) {
        std::string pkt = dir_ + "00010002.OUT";
        DosResult<DosFile> f = dos_open(pkt, DOS_O_BINARY | DOS_O_RDWR, 64);
        ASSERT_TRUE(f.ok());
        const int32_t length = static_cast<int32_t>(OLD.size());
        fault_arm(fail_plan(FaultOp::Read, 1, -1, "", true));
        fault_arm(fail_plan(FaultOp::Length, 1, -1, "", true));
        ASSERT_EQ(j.keep(pkt, f.value(), length - 2, length, std::string_view(OLD).substr(OLD.size() - 2)),
                  DosError::none);
        fault_clear();
        std::string more = "MSG2" + std::string(2, '\0');
        ASSERT_TRUE(dos_write_at(f.value(), length - 2, more.data(), static_cast<int32_t>(more.size())).ok());
        (void)f.value().close();
    }

    TempDir out_;
    std::string dir_;
    RunHarness h_;
    Journal journal_{h_.run};
};

TEST_F(KeptBytesTest, AnUndoPutsBackTheBytesGiven) {
    ASSERT_EQ(journal_.begin(dir_, "00010002.OUT"), DosError::none);
    keep_given_and_append(journal_);
    EXPECT_NE(read_file(out_ / "00010002.out"), OLD);
    EXPECT_EQ(journal_.undo(0), DosError::none);
    EXPECT_EQ(read_file(out_ / "00010002.out"), OLD);
}

TEST_F(KeptBytesTest, TheNextRunsRecoveryPutsBackTheBytesGiven) {
    in_killed_child([this] {
        (void)journal_.begin(dir_, "00010002.OUT");
        keep_given_and_append(journal_);
    });
    EXPECT_EQ(journal_recover(h_.run, dir_, "00010002.OUT", "2:1/2"), DosError::none);
    EXPECT_EQ(read_file(out_ / "00010002.out"), OLD);
}

}  // namespace
