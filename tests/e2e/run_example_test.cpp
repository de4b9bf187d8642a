// The shipped example: copied into a temporary folder and run as the example
// script runs it, it moves all of the tosser's mail into the mailer's outbound.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/log_line.h"
#include "support/test_support.h"

namespace {

TEST(RunExampleTest, ShippedExampleMovesEverything) {
    TempDir t;
    const std::string example = std::string(TARNWICK_SOURCE_DIR) + "/example";
    for (const char* part : {"TARNWICK.CFG", "tosser", "outb"}) {
        std::filesystem::copy(example + "/" + part, t / part, std::filesystem::copy_options::recursive);
    }
    long old_packet = file_size(t / "outb/00010002.out");
    long new_packet = file_size(t / "tosser/00010002.out");

    RunResult r = run_tarnwick({}, t.path());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(list_dir(t / "tosser").empty());
    EXPECT_EQ(list_dir(t / "outb"), (std::vector<std::string>{"00010002.clo", "00010002.out", "00010002.req"}));
    // The tosser's messages behind the mailer's: its header dropped, the old end overwritten.
    EXPECT_EQ(file_size(t / "outb/00010002.out"), old_packet - 2 + new_packet - 58);
    EXPECT_EQ(read_file(t / "outb/00010002.clo"), read_file(example + "/tosser/00010002.clo"));
    EXPECT_EQ(read_file(t / "outb/00010002.req"), read_file(example + "/tosser/00010002.req"));
    std::vector<std::string> texts = log_texts(read_file(t / "tarnwick.log"));
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.front(), "Start Tarnwick version 1.20");
    EXPECT_EQ(texts.back(), "End Tarnwick version 1.20");
}

}  // namespace
