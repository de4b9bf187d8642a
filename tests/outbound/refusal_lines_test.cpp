// The lines of a refused merge: the reason line before "Unable to open", one
// undo line per failure, and no "Unable to open" for a file the journal kept
// from being opened.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "outbound/flow_merge.h"
#include "outbound/packet_append.h"
#include "outbound/request_merge.h"
#include "platform/dos.h"
#include "platform/fault/dos_fault.h"
#include "support/outbound_fixture.h"
#include "support/packets.h"

namespace {

int count_of(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class RefusalLinesTest : public OutboundTest {
protected:
    Outcome run_merge(const std::string& name, const std::string& source,
                      const std::function<Outcome(FileJob&)>& merge) {
        write_file(src(lower(name)), source);
        open_source(name);
        Outcome r = journalled(name, merge);
        fault_clear();
        close_source();
        return r;
    }
    static std::string lower(std::string s) {
        for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    }
};

struct Kind {
    const char* name;  // the source file, DOS form
    std::string source;
    Outcome (*merge)(FileJob&);
    const char* unable;  // the caller's line for a destination it could not open
};

const Kind KINDS[] = {
    {"00010002.OUT", make_packet({{}, {}, {netmail("new")}}), append_packet, "Unable to open "},
    {"00010002.FLO", "/pub/file.tic\n", merge_flow_file, "Unable to open "},
    {"00010002.REQ", "FILES\n", merge_request_file, "Unable to open output file "},
};

TEST_F(RefusalLinesTest, AStatusCheckThatFailsGivesItsReasonFirst) {
    for (const Kind& k : KINDS) {
        SCOPED_TRACE(k.name);
        fresh_run();
        std::string dest = dst(lower(k.name));
        ASSERT_EQ(symlink(lower(k.name).c_str(), dest.c_str()), 0);  // a link to itself: a loop
        EXPECT_EQ(run_merge(k.name, k.source, k.merge), Outcome::failed);
        std::string path = std::string(entry.destination) + k.name;
        std::string text = log();
        std::size_t reason = text.find("TRWK Unknown error " + path + "\n");
        std::size_t unable = text.find(std::string("TRWK ") + k.unable + path + "\n");
        EXPECT_NE(reason, std::string::npos) << text;
        EXPECT_NE(unable, std::string::npos) << text;
        EXPECT_LT(reason, unable) << text;
        EXPECT_EQ(read_file(src(lower(k.name))), k.source);
        std::remove(dest.c_str());
        EXPECT_TRUE(list_dir(dst_dir()).empty());
    }
}

TEST_F(RefusalLinesTest, AJournalThatRefusesIsNoFailedOpen) {
    for (const Kind& k : KINDS) {
        SCOPED_TRACE(k.name);
        fresh_run();
        // The node's journal cannot be made: the new destination's creation
        // cannot be recorded, so it is never opened.
        FaultPlan plan;
        plan.op = FaultOp::Open;
        plan.pattern = ".twj";
        plan.persistent = true;
        fault_arm(plan);
        EXPECT_EQ(run_merge(k.name, k.source, k.merge), Outcome::pending);
        std::string text = log();
        EXPECT_NE(text.find("TRWK Permission denied " + std::string(entry.destination) + "00010002.TWJ\n"),
                  std::string::npos)
            << text;
        EXPECT_EQ(text.find("Unable to open"), std::string::npos) << text;
        EXPECT_EQ(read_file(src(lower(k.name))), k.source);
        EXPECT_TRUE(list_dir(dst_dir()).empty());
    }
}

TEST_F(RefusalLinesTest, AFailedUndoIsLoggedOnce) {
    const std::string dest = make_packet({{}, {}, {netmail("old", 3000)}});
    write_file(dst("00010002.out"), dest);
    // The write fails, then every later open of the destination (the undo's,
    // and again at the end of the job).
    fault_arm(short_plan(1, 10, "/dst/00010002.out"));
    FaultPlan reopen;
    reopen.op = FaultOp::Open;
    reopen.nth = 2;
    reopen.pattern = "/dst/00010002.out";
    reopen.persistent = true;
    reopen.error = -1;
    fault_arm(reopen);
    const std::string source = make_packet({{}, {}, {netmail("new", 5000)}});
    EXPECT_EQ(run_merge("00010002.OUT", source, append_packet), Outcome::failed);
    std::string text = log();
    EXPECT_EQ(count_of(text, "Unable to undo changes recorded in "), 1) << text;
    EXPECT_EQ(count_of(text, "Unable to write output file "), 1) << text;
    EXPECT_EQ(read_file(src("00010002.out")), source);
    // The records stay for the next run's recovery, which puts the packet back.
    EXPECT_TRUE(file_exists(dst("00010002.twj")) || file_exists(dst("00010002.TWJ"))) << testing::PrintToString(list_dir(dst_dir()));
}

}  // namespace
