// The start-up: reading the configuration file line by line, completing the
// settings, the task flag with its Start line, and DESQview's detection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "multitask/desqview.h"
#include "run/log.h"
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

}  // namespace
