// Refusals through the built program: COPY folders without room for the
// names made inside them, console lines whole where no screen reads them,
// and lasting refusals of the file system (a read-only folder) told apart
// from a node another program holds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/ftn_files.h"
#include "support/log_line.h"
#include "support/test_support.h"

namespace {

bool has_line(const std::vector<std::string>& texts, const std::string& want) {
    for (const std::string& t : texts) {
        if (t == want) return true;
    }
    return false;
}

// A COPY folder leaves room for an 8.3 name of 12 characters behind its
// final backslash within the 143 a path may have: 130 characters as
// written. Each length from 130 to 143 in the source and in the
// destination: refused above 130 with the statement's message, nothing
// moved; accepted at 130 and the packet moved.
TEST(CopyFolderLength, RefusedAboveTheRoomForItsNamesAcceptedAtIt) {
    TempDir t;
    const std::string base = t.path() + "/";
    ASSERT_LT(base.size() + 2, 130u) << "the temporary folder's path is too long for this test";
    const std::string packet = packet_of({"hello"});
    for (std::size_t length = 130; length <= 143; ++length) {
        for (bool long_source : {true, false}) {
            SCOPED_TRACE(std::to_string(length) + (long_source ? " source" : " destination"));
            const std::string run = base + std::to_string(length) + (long_source ? "s" : "d");
            make_dir(run);
            std::string long_dir = run + "/";
            long_dir += std::string(length - long_dir.size(), 'x');
            ASSERT_EQ(long_dir.size(), length);
            make_dir(long_dir);
            const std::string src = long_source ? long_dir : run + "/src";
            const std::string dst = long_source ? run + "/dst" : long_dir;
            make_dir(src);
            make_dir(dst);
            write_file(src + "/00010002.out", packet);
            const std::string statement = "COPY 1 " + src + " " + dst;
            write_file(run + "/tarnwick.cfg", "LOG " + run + "/tw.log\nNOWAIT\n" + statement + "\n");
            RunResult r = run_tarnwick({run + "/tarnwick.cfg"}, run);
            std::vector<std::string> texts = log_texts(read_file(run + "/tw.log"));
            bool refused = has_line(texts, "Bad copy statement: " + statement);
            if (length <= 130) {
                EXPECT_FALSE(refused) << read_file(run + "/tw.log");
                EXPECT_EQ(r.exit_code, 0) << r.err;
                EXPECT_FALSE(file_exists(src + "/00010002.out"));
                EXPECT_EQ(read_file(dst + "/00010002.out"), packet);
            } else {
                EXPECT_TRUE(refused) << read_file(run + "/tw.log");
                EXPECT_TRUE(has_line(texts, "No COPY statement accepted.  Nothing to do.")) << read_file(run + "/tw.log");
                EXPECT_EQ(r.exit_code, 255) << r.err;
                EXPECT_EQ(read_file(src + "/00010002.out"), packet);
                EXPECT_EQ(list_dir(dst), std::vector<std::string>{}) << long_dir;
            }
        }
    }
}

}  // namespace
