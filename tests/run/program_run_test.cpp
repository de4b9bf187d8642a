// The start-up: reading the configuration file line by line, completing the
// settings, the task flag with its Start line, and DESQview's detection; the
// whole run waiting for a busy node, with keys typed on a terminal of the
// test's own and the node set free while it waits.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "multitask/desqview.h"
#include "platform/fault/dos_fault.h"
#include "run/log.h"
#include "run/program_run.h"
#include "store/busy_flags.h"
#include "store/settings.h"
#include "run_fixture.h"
#include "support/test_support.h"
#include "store/flag_text.h"

namespace {

const std::string START = "Start Tarnwick version 1.20";
const std::string END = "End Tarnwick version 1.20";
const std::string WAITING = "Waiting for busy nodes.  Any key aborts.";

class StartUpTest : public RunTest {
protected:
    void SetUp() override {
        RunTest::SetUp();
        make_dir(dir_ / "src");
        make_dir(dir_ / "dst");
        make_dir(dir_ / "flags");
        copy_ = "COPY 2 " + dir_.path() + "/src " + dir_.path() + "/dst\n";
    }
    void TearDown() override {
        task_flag_.reset();
        RunTest::TearDown();
    }

    // Runs start_up on a configuration file with this text; its result, with
    // the texts of the messages in *texts.
    StartUp start_with(const std::string& config, std::vector<std::string>* texts = nullptr) {
        write_file(dir_ / "tw.cfg", config);
        std::string arg0 = "tarnwick", arg1 = dir_ / "tw.cfg";
        char* argv[] = {arg0.data(), arg1.data(), nullptr};
        StartUp result = StartUp::no_configuration;
        testing::internal::CaptureStdout();
        std::vector<std::string> got =
            console_messages([&] { result = start_up(2, argv, settings, log, task_flag_); });
        banner_ = testing::internal::GetCapturedStdout();
        if (texts != nullptr) *texts = got;
        return result;
    }

    TempDir dir_;
    std::string copy_;
    std::string banner_;
    std::optional<FlagFile> task_flag_;  // removed before dir_ goes
};

TEST_F(StartUpTest, ReadyWithCopyAndCompletedSettings) {
    std::vector<std::string> texts;
    EXPECT_EQ(start_with("NOOUT\r\n" + copy_ + "TASK 10\r\n", &texts), StartUp::ready);
    EXPECT_EQ(texts, std::vector<std::string>{START});
    EXPECT_EQ(settings.copy_table.size(), 1u);
    EXPECT_TRUE(settings.no_out);
    EXPECT_EQ(settings.share_mode, 64);
    // A task number without a flag directory still names this instance's files.
    EXPECT_EQ(settings.task_ext(), ".0a");
    EXPECT_EQ(settings.flag_dir, "");
    EXPECT_FALSE(task_flag_.has_value());
    EXPECT_EQ(banner_.rfind("\nTarnwick version 1.20", 0), 0u);
}

TEST_F(StartUpTest, LinesEndingInCarriageReturnLineFeedReadAsLines) {
    std::string crlf_copy = copy_.substr(0, copy_.size() - 1) + "\r\n";
    std::vector<std::string> texts;
    EXPECT_EQ(start_with("Frob\r\n" + crlf_copy, &texts), StartUp::ready);
    // The echoed line ends where the line ended, without a carriage return.
    EXPECT_EQ(texts, (std::vector<std::string>{"Unknown statement: Frob", START}));
    ASSERT_EQ(settings.copy_table.size(), 1u);
    EXPECT_EQ(settings.copy_table[0].destination, dos_form(dir_.path() + "/dst/"));
}

TEST_F(StartUpTest, LongLineArrivesInPiecesOf1023) {
    // 1023 characters fill the first piece; NORENAME starts the next one.
    std::string line = "NOOUT" + std::string(1018, ' ') + "NORENAME\n";
    std::vector<std::string> texts;
    EXPECT_EQ(start_with(copy_ + line, &texts), StartUp::ready);
    EXPECT_EQ(texts, std::vector<std::string>{START});
    EXPECT_TRUE(settings.no_out);
    EXPECT_FALSE(settings.rename_flavours);
}

// The sharing statements only set a value the opens pass on; Linux ignores
// it, so this checks the setting (kept, deny-none by default), not an effect.
TEST_F(StartUpTest, SharingModeSettingIsKeptAndDefaultsToDenyNone) {
    EXPECT_EQ(start_with(copy_ + "COMPATIBLE\n"), StartUp::ready);
    EXPECT_EQ(settings.share_mode, 0);
    reset();
    EXPECT_EQ(start_with("NOWAIT\n"), StartUp::ready);
    EXPECT_EQ(settings.share_mode, 64);
}

TEST_F(StartUpTest, TaskFlagHoldsTheStartLine) {
    std::vector<std::string> texts;
    EXPECT_EQ(start_with("FLAGS " + dir_.path() + "/flags\nTASK 10\n" + copy_, &texts), StartUp::ready);
    EXPECT_EQ(settings.flag_dir, dos_form(dir_.path() + "/flags/"));
    ASSERT_TRUE(task_flag_.has_value());
    EXPECT_EQ(task_flag_->path(), dos_form(dir_.path() + "/flags/TASK") + ".0a");
    EXPECT_EQ(list_dir(dir_ / "flags"), std::vector<std::string>{"task.0a"});
    // This run's flag text (its pid, then "tarnwick", its task and host and
    // token), then the Start line.
    std::string start = read_file(dir_ / "flags/task.0a");
    ASSERT_EQ(start.compare(0, own_flag_text(10).size(), own_flag_text(10)), 0) << start;
    start.erase(0, own_flag_text(10).size());
    EXPECT_EQ(start, log.last_line());
    EXPECT_EQ(start.substr(LOG_HEAD), START + "\n");
    // The flag stays, its file open and holding the flag's lock.
    EXPECT_TRUE(task_flag_->file().is_open());
    {
        DosResult<DosFile> other = dos_open(dir_ / "flags/task.0a", DOS_O_RDWR, DOS_SHARE_DENYNONE);
        ASSERT_TRUE(other.ok());
        EXPECT_EQ(dos_lock(other.value()), DosError::access);
    }
    // Letting it go removes it.
    task_flag_.reset();
    EXPECT_TRUE(list_dir(dir_ / "flags").empty());
}

TEST_F(StartUpTest, HeldTaskFlagEndsTheStartUpBeforeStart) {
    write_file(dir_ / "flags/task.0a", "theirs");
    // A living run holds its flag's lock (through a file of its own).
    DosResult<DosFile> living = dos_open(dir_ / "flags/task.0a", DOS_O_RDWR, DOS_SHARE_DENYNONE);
    ASSERT_TRUE(living.ok());
    ASSERT_EQ(dos_lock(living.value()), DosError::none);
    std::vector<std::string> texts;
    EXPECT_EQ(start_with("FLAGS " + dir_.path() + "/flags\nTASK 10\n" + copy_, &texts), StartUp::task_flag_held);
    EXPECT_TRUE(texts.empty());
    EXPECT_FALSE(task_flag_.has_value());
    EXPECT_EQ(read_file(dir_ / "flags/task.0a"), "theirs");
}

TEST_F(StartUpTest, TaskFlagOfAnEndedRunIsTakenOverWithALine) {
    write_file(dir_ / "flags/task.0a", "  24 Dec 02:10:00 TRWK Start Tarnwick version 1.20\n");
    std::vector<std::string> texts;
    EXPECT_EQ(start_with("FLAGS " + dir_.path() + "/flags\nTASK 10\n" + copy_, &texts), StartUp::ready);
    ASSERT_EQ(texts.size(), 2u);
    // The console (a file here, no terminal) shows the message whole.
    EXPECT_EQ(texts[0], "Task flag " + dos_form(dir_.path() + "/flags/TASK") +
                            ".0a of an ended run taken over:   24 Dec 02:10:00 TRWK Start Tarnwick version 1.20");
    EXPECT_EQ(texts[1], START);
    EXPECT_EQ(read_file(dir_ / "flags/task.0a"), own_flag_text(10) + log.last_line());
}

TEST_F(StartUpTest, TaskNumberZeroTakesNoFlag) {
    EXPECT_EQ(start_with("FLAGS " + dir_.path() + "/flags\n" + copy_), StartUp::ready);
    EXPECT_FALSE(task_flag_.has_value());
    EXPECT_EQ(settings.task_ext(), ".00");
    EXPECT_TRUE(list_dir(dir_ / "flags").empty());
}

// A DESQview that answers detection with version 2.01 and nothing else.
void version_201(void*, int intno, IntRegs& regs, std::vector<uint16_t>&) {
    if (intno == 0x21 && regs.ax == 0x2B01) regs.bx = 0x0201;
}

TEST_F(StartUpTest, DesqviewFoundThroughItsPortAndAbsentWithout) {
    // The start-up itself asks nothing of DESQview.
    EXPECT_EQ(start_with(copy_), StartUp::ready);
    Desqview dv;
    dv.port = IntPort{version_201, nullptr};
    EXPECT_EQ(dv_init(dv), 0x0201);
    EXPECT_EQ(dv.version, 0x0201);
    // The link the run makes for itself has no port: no DESQview.
    Desqview none;
    EXPECT_EQ(dv_init(none), 0);
    EXPECT_EQ(none.version, 0);
    EXPECT_EQ(none.api_object, 0u);
}

// Standard input on a terminal of the test's own, in raw mode: what the test
// types arrives as keys.
class KeyTerminal {
public:
    KeyTerminal() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
        const char* name = ptsname(master_);
        if (name == nullptr) return;
        slave_ = open(name, O_RDWR | O_NOCTTY);
        if (slave_ < 0) return;
        termios t{};
        if (tcgetattr(slave_, &t) == 0) {
            cfmakeraw(&t);
            (void)tcsetattr(slave_, TCSANOW, &t);
        }
        saved_stdin_ = dup(0);
        if (saved_stdin_ >= 0) (void)dup2(slave_, 0);
    }
    ~KeyTerminal() {
        if (saved_stdin_ >= 0) {
            (void)dup2(saved_stdin_, 0);
            close(saved_stdin_);
        }
        if (slave_ >= 0) close(slave_);
        if (master_ >= 0) close(master_);
    }
    KeyTerminal(const KeyTerminal&) = delete;
    KeyTerminal& operator=(const KeyTerminal&) = delete;

    bool ready() const { return saved_stdin_ >= 0 && isatty(0) == 1; }
    void type(char key) const { (void)!write(master_, &key, 1); }

private:
    int master_ = -1;
    int slave_ = -1;
    int saved_stdin_ = -1;
};

// The whole run on a configuration with a log file and one busy request:
// the exit code and the message texts the console showed. While the run
// lasts, once its log file shows the waiting message, act is called, and
// again every few milliseconds until the run ends when repeat is set.
class WaitingRunTest : public StartUpTest {
protected:
    void SetUp() override {
        StartUpTest::SetUp();
        write_file(dir_ / "src/00010002.req", "FILES\n");
        write_file(dir_ / "src/00010002.bsy", "");
    }

    int run_waiting(const std::string& statements, const std::function<void()>& act, bool repeat,
                    std::vector<std::string>* texts) {
        const std::string log_path = dir_ / "tw.log";
        write_file(dir_ / "tw.cfg", "LOG " + log_path + "\n" + statements + copy_);
        std::string arg0 = "tarnwick", arg1 = dir_ / "tw.cfg";
        char* argv[] = {arg0.data(), arg1.data(), nullptr};

        std::atomic<bool> over{false};
        std::thread helper([&] {
            bool waiting = false;
            while (!over.load()) {
                if (!waiting) waiting = read_file(log_path).find(WAITING) != std::string::npos;
                if (waiting && act) {
                    act();
                    if (!repeat) return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        int code = -1;
        testing::internal::CaptureStdout();
        *texts = console_messages([&] { code = run_program(2, argv); });
        testing::internal::GetCapturedStdout();
        over.store(true);
        helper.join();
        return code;
    }
};

TEST_F(WaitingRunTest, KeysTypedBeforeTheWaitingDoNotEndIt) {
    // Test time: each pause between passes moves the clock by one second,
    // and the wait ends once its five seconds have gone.
    constexpr int32_t T0 = 1000000;
    fault_set_clock(T0);
    fault_feed_keys("ab");
    std::vector<std::string> texts;
    EXPECT_EQ(run_waiting("WAIT 5\n", {}, false, &texts), 255);
    ASSERT_EQ(texts.size(), 5u);
    EXPECT_EQ(texts[0], START);
    EXPECT_EQ(texts[1].rfind("Busy 00010002.REQ", 0), 0u);
    EXPECT_EQ(texts[2], WAITING);
    EXPECT_EQ(texts[3], "Wait time expired.  Mail is still pending.");
    EXPECT_EQ(texts[4], END);
    // One pause after each pass that left mail behind: five, then the
    // sixth pass found the time up.
    EXPECT_EQ(dos_time() - T0, 5);
    EXPECT_EQ(read_file(dir_ / "src/00010002.req"), "FILES\n");
}

TEST_F(WaitingRunTest, KeyDuringTheWaitEndsTheRunAtTheNextPassBoundary) {
    KeyTerminal keyboard;
    if (!keyboard.ready()) GTEST_SKIP() << "no terminal for the keys";
    // Keys typed before the waiting began are read and dropped; keys typed
    // while it waits end it.
    fault_feed_keys("ab");
    std::vector<std::string> texts;
    int code = run_waiting("WAIT 30\n", [&] { keyboard.type('k'); }, true, &texts);

    EXPECT_EQ(code, 255);
    ASSERT_EQ(texts.size(), 5u);
    EXPECT_EQ(texts[0], START);
    EXPECT_EQ(texts[1].rfind("Busy 00010002.REQ", 0), 0u);
    EXPECT_EQ(texts[2], WAITING);
    EXPECT_EQ(texts[3], "Program interrupted.  Mail is still pending.");
    EXPECT_EQ(texts[4], END);
    EXPECT_EQ(read_file(dir_ / "src/00010002.req"), "FILES\n");
}

TEST_F(WaitingRunTest, PassThatMovesEverythingEndsWithZeroAfterWaiting) {
    // The node is set free while the run waits.
    const std::string bsy = dir_ / "src/00010002.bsy";
    std::vector<std::string> texts;
    int code = run_waiting("WAIT 30\n", [&] { std::remove(bsy.c_str()); }, false, &texts);

    EXPECT_EQ(code, 0);
    ASSERT_GE(texts.size(), 4u);
    EXPECT_EQ(texts[0], START);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), WAITING), 1);
    EXPECT_EQ(texts.back(), END);
    EXPECT_TRUE(list_dir(dir_ / "src").empty());
    EXPECT_EQ(read_file(dir_ / "dst/00010002.req"), "FILES\n");
}

// A DESQview of version 2.01 that hands out handles, counts the timers of
// the waiting passes and, during the wait of one chosen timer, has a key
// typed; it notes the end stream and the freed interface object.
struct KeyAtPause {
    int timers = 0;
    int key_at = 0;
    bool ended = false;
    int freed = 0;
    uint16_t next = 1;

    static void answer(void* ctx, int intno, IntRegs& regs, std::vector<uint16_t>& stack) {
        auto* dv = static_cast<KeyAtPause*>(ctx);
        if (intno == 0x21) {
            regs.bx = 0x0201;
            return;
        }
        if ((regs.ax >> 8) != 0x12) return;
        if (regs.bx == 0x0200) ++dv->freed;
        stack.clear();
        if (regs.bx == 0x010B) ++dv->timers;
        if (regs.bx == 0x0400 && dv->timers == dv->key_at) fault_feed_keys("k");
        if (regs.bx == 0x0501 && regs.data != nullptr && regs.data[4] == 0xBC) dv->ended = true;
        if (regs.bx == 0x0001 || regs.bx == 0x0109 || regs.bx == 0x010B || regs.bx == 0x0400) {
            stack.push_back(0);
            stack.push_back(dv->next++);
        }
    }
};

TEST_F(StartUpTest, UnderDesqviewAKeyDuringTheWaitEndsTheRunAtTheNextPassBoundary) {
    write_file(dir_ / "src/00010002.req", "FILES\n");
    write_file(dir_ / "src/00010002.bsy", "");
    write_file(dir_ / "tw.cfg", "WAIT\n" + copy_);
    KeyAtPause dv;
    dv.key_at = 2;
    // Keys typed before the waiting began are read and dropped.
    fault_feed_keys("ab");

    std::string arg0 = "tarnwick", arg1 = dir_ / "tw.cfg";
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    int code = 0;
    testing::internal::CaptureStdout();
    std::vector<std::string> texts =
        console_messages([&] { code = run_program(2, argv, IntPort{KeyAtPause::answer, &dv}); });
    testing::internal::GetCapturedStdout();

    EXPECT_EQ(code, 255);
    ASSERT_EQ(texts.size(), 5u);
    EXPECT_EQ(texts[0], "Start Tarnwick version 1.20");
    EXPECT_EQ(texts[1].rfind("Busy 00010002.REQ", 0), 0u);
    EXPECT_EQ(texts[2], "Waiting for busy nodes.  Any key aborts.");
    EXPECT_EQ(texts[3], "Program interrupted.  Mail is still pending.");
    EXPECT_EQ(texts[4], "End Tarnwick version 1.20");
    // One timer per waiting pass (each freed), and the interface left at
    // the end with its object freed too.
    EXPECT_EQ(dv.timers, 2);
    EXPECT_TRUE(dv.ended);
    EXPECT_EQ(dv.freed, dv.timers + 1);
    EXPECT_EQ(read_file(dir_ / "src/00010002.req"), "FILES\n");
}

TEST_F(StartUpTest, UnderDesqviewAPassThatMovesEverythingEndsWithZeroAfterWaiting) {
    write_file(dir_ / "src/00010002.req", "FILES\n");
    write_file(dir_ / "src/00010002.bsy", "");
    write_file(dir_ / "tw.cfg", "WAIT 30\n" + copy_);
    // The node is set free during the second pause.
    struct FreeAtPause {
        int timers = 0;
        std::string bsy;
        static void answer(void* ctx, int intno, IntRegs& regs, std::vector<uint16_t>& stack) {
            auto* f = static_cast<FreeAtPause*>(ctx);
            if (intno == 0x21) regs.bx = 0x0150;
            if ((regs.ax >> 8) != 0x12) return;
            stack.clear();
            if (regs.bx == 0x010B) {
                ++f->timers;
                stack = {0, 7};
            }
            if (regs.bx == 0x0400 && f->timers == 2) std::remove(f->bsy.c_str());
        }
    } dv;
    dv.bsy = dir_ / "src/00010002.bsy";

    std::string arg0 = "tarnwick", arg1 = dir_ / "tw.cfg";
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    int code = -1;
    testing::internal::CaptureStdout();
    std::vector<std::string> texts =
        console_messages([&] { code = run_program(2, argv, IntPort{FreeAtPause::answer, &dv}); });
    testing::internal::GetCapturedStdout();

    EXPECT_EQ(code, 0);
    EXPECT_EQ(dv.timers, 2);
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), "End Tarnwick version 1.20");
    EXPECT_TRUE(list_dir(dir_ / "src").empty());
    EXPECT_EQ(read_file(dir_ / "dst/00010002.req"), "FILES\n");
}

}  // namespace
