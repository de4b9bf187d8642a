// The start-up: reading the configuration file line by line, completing the
// settings, the task flag with its Start line, and DESQview's detection; the
// waiting passes under a fake DESQview.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "multitask/desqview.h"
#include "run/log.h"
#include "run/dos_fault.h"
#include "run/program_run.h"
#include "run/settings.h"
#include "run_fixture.h"
#include "support/test_support.h"

namespace {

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
        dv_set_port(IntPort{});
        dv_version = 0;
        dv_api_object = 0;
        RunTest::TearDown();
    }

    // Runs start_up on a configuration file with this text; its result, with
    // the texts of the messages in *texts.
    int start_with(const std::string& config, std::vector<std::string>* texts = nullptr) {
        write_file(dir_ / "tw.cfg", config);
        std::string arg0 = "tarnwick", arg1 = dir_ / "tw.cfg";
        char* argv[] = {arg0.data(), arg1.data(), nullptr};
        int result = 0;
        testing::internal::CaptureStdout();
        std::vector<std::string> got = console_messages([&] { result = start_up(2, argv); });
        banner_ = testing::internal::GetCapturedStdout();
        if (texts != nullptr) *texts = got;
        return result;
    }

    TempDir dir_;
    std::string copy_;
    std::string banner_;
};

TEST_F(StartUpTest, ReadyWithCopyAndCompletedSettings) {
    std::vector<std::string> texts;
    EXPECT_EQ(start_with("NOOUT\r\n" + copy_ + "TASK 10\r\n", &texts), 0);
    EXPECT_EQ(texts, std::vector<std::string>{"Start Tarnwick version 1.20"});
    EXPECT_EQ(settings.copy_count, 1);
    EXPECT_EQ(settings.no_out, 1);
    EXPECT_EQ(settings.share_mode, 64);
    // A task number without a flag directory still names this instance's files.
    EXPECT_STREQ(settings.task_ext, ".0a");
    EXPECT_STREQ(settings.flag_dir, "");
    EXPECT_EQ(settings.dv_present, 0);
    EXPECT_EQ(banner_.rfind("\nTarnwick version 1.20", 0), 0u);
}

TEST_F(StartUpTest, LinesEndingInCarriageReturnLineFeedReadAsLines) {
    std::string crlf_copy = copy_.substr(0, copy_.size() - 1) + "\r\n";
    std::vector<std::string> texts;
    EXPECT_EQ(start_with("Frob\r\n" + crlf_copy, &texts), 0);
    // The echoed line ends where the line ended, without a carriage return.
    EXPECT_EQ(texts, (std::vector<std::string>{"Unknown statement: Frob", "Start Tarnwick version 1.20"}));
    EXPECT_EQ(settings.copy_table[0].destination, dos_form(dir_.path() + "/dst/"));
}

TEST_F(StartUpTest, LongLineArrivesInPiecesOf1023) {
    // 1023 characters fill the first piece; NORENAME starts the next one.
    std::string line = "NOOUT" + std::string(1018, ' ') + "NORENAME\n";
    std::vector<std::string> texts;
    EXPECT_EQ(start_with(copy_ + line, &texts), 0);
    EXPECT_EQ(texts, std::vector<std::string>{"Start Tarnwick version 1.20"});
    EXPECT_EQ(settings.no_out, 1);
    EXPECT_EQ(settings.rename_flavours, 0);
}

TEST_F(StartUpTest, SharingModeKeepsAChoiceAndDefaultsToDenyNone) {
    EXPECT_EQ(start_with(copy_ + "COMPATIBLE\n"), 0);
    EXPECT_EQ(settings.share_mode, 0);
    reset_settings();
    EXPECT_EQ(start_with("NOWAIT\n"), 2);
    EXPECT_EQ(settings.share_mode, 64);
}

TEST_F(StartUpTest, TaskFlagHoldsTheStartLine) {
    std::vector<std::string> texts;
    EXPECT_EQ(start_with("FLAGS " + dir_.path() + "/flags\nTASK 10\n" + copy_, &texts), 0);
    EXPECT_EQ(settings.flag_dir, dos_form(dir_.path() + "/flags/TASK") + ".0a");
    EXPECT_EQ(list_dir(dir_ / "flags"), std::vector<std::string>{"task.0a"});
    std::string start = read_file(dir_ / "flags/task.0a");
    EXPECT_EQ(start, last_log_line());
    EXPECT_EQ(start.substr(LOG_HEAD), "Start Tarnwick version 1.20\n");
    EXPECT_EQ(flag_handle, -1);
}

TEST_F(StartUpTest, HeldTaskFlagEndsTheStartUpBeforeStart) {
    write_file(dir_ / "flags/task.0a", "theirs");
    std::vector<std::string> texts;
    EXPECT_EQ(start_with("FLAGS " + dir_.path() + "/flags\nTASK 10\n" + copy_, &texts), 1);
    EXPECT_TRUE(texts.empty());
    EXPECT_STREQ(settings.flag_dir, "");
    EXPECT_EQ(read_file(dir_ / "flags/task.0a"), "theirs");
}

TEST_F(StartUpTest, TaskNumberZeroTakesNoFlag) {
    EXPECT_EQ(start_with("FLAGS " + dir_.path() + "/flags\n" + copy_), 0);
    EXPECT_STREQ(settings.flag_dir, "");
    EXPECT_STREQ(settings.task_ext, ".00");
    EXPECT_TRUE(list_dir(dir_ / "flags").empty());
}

// A DESQview that answers detection with version 2.01 and nothing else.
void version_201(void*, int intno, IntRegs& regs, std::vector<uint16_t>&) {
    if (intno == 0x21 && regs.ax == 0x2B01) regs.bx = 0x0201;
}

TEST_F(StartUpTest, DesqviewDetectedLast) {
    dv_set_port(IntPort{version_201, nullptr});
    EXPECT_EQ(start_with(copy_), 0);
    EXPECT_EQ(settings.dv_present, -1);
    EXPECT_EQ(dv_version, 0x0201);
}

// A DESQview of version 2.01 that hands out handles, counts the timers of
// the waiting passes and, during the wait of one chosen timer, has a key
// typed; it notes the end stream.
struct KeyAtPause {
    int timers = 0;
    int key_at = 0;
    bool ended = false;
    uint16_t next = 1;

    static void answer(void* ctx, int intno, IntRegs& regs, std::vector<uint16_t>& stack) {
        auto* dv = static_cast<KeyAtPause*>(ctx);
        if (intno == 0x21) {
            regs.bx = 0x0201;
            return;
        }
        if ((regs.ax >> 8) != 0x12) return;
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

TEST_F(StartUpTest, KeyDuringTheWaitEndsTheRunAtTheNextPassBoundary) {
    write_file(dir_ / "src/00010002.req", "FILES\n");
    write_file(dir_ / "src/00010002.bsy", "");
    write_file(dir_ / "tw.cfg", "WAIT\n" + copy_);
    KeyAtPause dv;
    dv.key_at = 2;
    dv_set_port(IntPort{KeyAtPause::answer, &dv});
    // Keys typed before the waiting began are read and dropped.
    fault_feed_keys("ab");

    std::string arg0 = "tarnwick", arg1 = dir_ / "tw.cfg";
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    int code = 0;
    testing::internal::CaptureStdout();
    std::vector<std::string> texts = console_messages([&] { code = run_program(2, argv); });
    testing::internal::GetCapturedStdout();

    EXPECT_EQ(code, 255);
    ASSERT_EQ(texts.size(), 5u);
    EXPECT_EQ(texts[0], "Start Tarnwick version 1.20");
    EXPECT_EQ(texts[1].rfind("Busy 00010002.REQ", 0), 0u);
    EXPECT_EQ(texts[2], "Waiting for busy nodes.  Any key aborts.");
    EXPECT_EQ(texts[3], "Program interrupted.  Mail is still pending.");
    EXPECT_EQ(texts[4], "End Tarnwick version 1.20");
    // One timer per waiting pass, and the interface left at the end.
    EXPECT_EQ(dv.timers, 2);
    EXPECT_TRUE(dv.ended);
    EXPECT_EQ(dv_api_object, 0u);
    EXPECT_EQ(read_file(dir_ / "src/00010002.req"), "FILES\n");
}

TEST_F(StartUpTest, PassThatMovesEverythingEndsWithZeroAfterWaiting) {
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
    dv_set_port(IntPort{FreeAtPause::answer, &dv});

    std::string arg0 = "tarnwick", arg1 = dir_ / "tw.cfg";
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    int code = -1;
    testing::internal::CaptureStdout();
    std::vector<std::string> texts = console_messages([&] { code = run_program(2, argv); });
    testing::internal::GetCapturedStdout();

    EXPECT_EQ(code, 0);
    EXPECT_EQ(dv.timers, 2);
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), "End Tarnwick version 1.20");
    EXPECT_TRUE(list_dir(dir_ / "src").empty());
    EXPECT_EQ(read_file(dir_ / "dst/00010002.req"), "FILES\n");
}

}  // namespace
