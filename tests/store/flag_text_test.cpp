// The flag texts: the bytes every flag of this program holds, read back with
// the older runs' texts and other programs', and the rule that says when a
// flag's maker has ended for sure.
#include <gtest/gtest.h>

#include <string>

#include "store/flag_text.h"

namespace {

// Each row feeds bytes to parse_flag_text and states the fields it must return. The first three
// rows take their bytes from flag_text, so they are round trips; the others are written out by
// hand, so that a mistake shared by writer and parser cannot hide.
TEST(FlagText, TheBytesOfAFlagAndWhatTheyReadBackAs) {
    struct Case {
        const char* what;
        // Older task texts contain a NUL, so those rows give their length: std::string("0a\n\0",
        // 4) keeps four bytes, where a conversion from the bare literal would stop at three.
        std::string bytes;
        FlagTextKind kind;
        // Set for own and pid_only rows and 0 otherwise. A text refused at its second line, such
        // as "123\nbinkd 01 box t\n", must not let the 123 already seen leak out.
        int32_t pid;
        // Two lower-case hex digits in the text: "0a" reads as 10 and "ff" as 255. 0 means no task
        // number.
        int task;
        const char* host;
        const char* token;
        // What follows this program's line, such as a task flag's Start line. Compared for own
        // rows only.
        const char* rest;
    } cases[] = {
        {"a busy flag without a task", flag_text(12345, 0, "myhost", "3f9a0c12d4e5b6a7"), FlagTextKind::own, 12345, 0,
         "myhost", "3f9a0c12d4e5b6a7", ""},
        {"task 255", flag_text(7, 255, "h", "00000000000000ff"), FlagTextKind::own, 7, 255, "h", "00000000000000ff",
         ""},
        {"a task flag: its Start line behind", flag_text(99, 1, "box", "aa") + "  25 Dec 11:00:00 TRWK Start\n",
         FlagTextKind::own, 99, 1, "box", "aa", "  25 Dec 11:00:00 TRWK Start\n"},
        {"plain pid, as another writer may put it", "42\ntarnwick 0a box t\n", FlagTextKind::own, 42, 10, "box", "t",
         ""},
        {"an older run's task text", std::string("0a\n\0", 4), FlagTextKind::task_text, 0, 10, "", "", ""},
        {"an older run's task text of task 255", std::string("ff\n\0", 4), FlagTextKind::task_text, 0, 255, "", "",
         ""},
        {"an older run without a task, or a tosser", "", FlagTextKind::empty, 0, 0, "", "", ""},
        {"binkd's pid", "26020\n", FlagTextKind::pid_only, 26020, 0, "", "", ""},
        {"ifcico's padded pid", "     26020\n", FlagTextKind::pid_only, 26020, 0, "", "", ""},
        {"a pid without a line end", "26020", FlagTextKind::pid_only, 26020, 0, "", "", ""},
        {"task 0's text is no task text", std::string("00\n\0", 4), FlagTextKind::other, 0, 0, "", "", ""},
        {"upper-case hex is not this program's", std::string("0A\n\0", 4), FlagTextKind::other, 0, 0, "", "", ""},
        {"an older task flag's Start line", "  24 Dec 02:10:00 TRWK Start Tarnwick version 1.20\n",
         FlagTextKind::other, 0, 0, "", "", ""},
        {"another program's second line", "123\nbinkd 01 box t\n", FlagTextKind::other, 0, 0, "", "", ""},
        {"a program line cut short", "123\ntarnwick 01 box t", FlagTextKind::other, 0, 0, "", "", ""},
        {"a program line without a token", "123\ntarnwick 01 box\n", FlagTextKind::other, 0, 0, "", "", ""},
        {"bad task digits", "123\ntarnwick 1g box t\n", FlagTextKind::other, 0, 0, "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FlagText t = parse_flag_text(c.bytes);
        EXPECT_EQ(t.kind, c.kind);
        EXPECT_EQ(t.pid, c.pid);
        EXPECT_EQ(t.task_number, c.task);
        EXPECT_EQ(t.host, c.host);
        EXPECT_EQ(t.token, c.token);
        if (c.kind == FlagTextKind::own) {
            EXPECT_EQ(t.rest, c.rest);
        }
        // A flag that may be taken over is never judged by its size alone.
        if (c.kind == FlagTextKind::own || c.kind == FlagTextKind::task_text) {
            // A false here would have the flag passed over as another program's without a read, so
            // the flag of an ended run would stay busy for good.
            EXPECT_TRUE(busy_flag_size_may_be_ours(static_cast<int64_t>(c.bytes.size())));
        }
    }
    // The exact bytes: the pid as ifcico writes its own, then the line.
    EXPECT_EQ(flag_text(12345, 1, "myhost", "3f9a0c12d4e5b6a7"), "     12345\ntarnwick 01 myhost 3f9a0c12d4e5b6a7\n");
}

// A busy flag of a size no text of ours has is another program's without
// being read: the mailers' pids and an empty flag; the shortest text this
// program could have written is read.
TEST(FlagText, AMailersFlagIsToldByItsSize) {
    // One character each for pid, host and token gives 2 bytes for the first line and 16 for the
    // second, 18 in all. So 18 may be ours and 17 may not.
    const std::string shortest = "1\ntarnwick 00 h t\n";
    // The limits below mean something only if this text really parses as one of ours, hence the
    // assert.
    ASSERT_EQ(parse_flag_text(shortest).kind, FlagTextKind::own);
    EXPECT_TRUE(busy_flag_size_may_be_ours(static_cast<int64_t>(shortest.size())));
    EXPECT_FALSE(busy_flag_size_may_be_ours(static_cast<int64_t>(shortest.size()) - 1));
    // Sizes 0, 6, 11 and 11. The largest 32-bit pid has ten digits, so with its line end it still
    // stays below 18.
    for (const std::string& mailer : {std::string(), std::string("26020\n"), std::string("     26020\n"),
                                      std::string("2147483647\n")}) {
        SCOPED_TRACE(mailer);
        EXPECT_FALSE(busy_flag_size_may_be_ours(static_cast<int64_t>(mailer.size())));
    }
    // The one accepted size below 18. It only means that the content must be read: a three-digit
    // pid with its line end is 4 bytes too.
    EXPECT_TRUE(busy_flag_size_may_be_ours(4));  // an older run's task text
    // There is no upper limit, since other text may follow the program's line.
    EXPECT_TRUE(busy_flag_size_may_be_ours(INT32_MAX));
}

TEST(FlagText, ThisRunsTextNamesItsPidHostAndToken) {
    // 200 has a letter in hex (c8), so this round trip also covers the digits above 9.
    FlagText t = parse_flag_text(own_flag_text(200));
    ASSERT_EQ(t.kind, FlagTextKind::own);
    EXPECT_EQ(t.pid, own_pid());
    EXPECT_EQ(t.task_number, 200);
    EXPECT_EQ(t.host, flag_host_name());
    EXPECT_EQ(t.token, run_token());
    // The token tells two runs apart even where pid and host agree, so its form is fixed: 16
    // lower-case hex digits.
    EXPECT_EQ(run_token().size(), 16u);
    EXPECT_EQ(run_token().find_first_not_of("0123456789abcdef"), std::string::npos);
    // Blanks separate the fields and a line end closes the line, so a host name containing either,
    // or an empty one, would make this run's own flag unreadable to the parser.
    EXPECT_EQ(flag_host_name().find_first_of(" \t\n"), std::string::npos);
    EXPECT_FALSE(flag_host_name().empty());
}

// An unknown type must count as not kept: a free lock then proves nothing by itself, and a flag is
// left alone rather than taken from a living run on another machine.
TEST(FlagText, LocksAreKeptForEveryoneOnLocalDisksAndNfsOnly) {
    struct Case {
        const char* what;
        uint32_t type;
        bool kept;
    } cases[] = {
        {"ext4", 0xEF53u, true},         {"xfs", 0x58465342u, true},    {"btrfs", 0x9123683Eu, true},
        {"tmpfs", 0x01021994u, true},    {"nfs", 0x6969u, true},        {"fuse (sshfs, bindfs)", 0x65735546u, false},
        {"cifs", 0xFF534D42u, false},    {"smb2", 0xFE534D42u, false},  {"unknown", 0x12345678u, false},
    };
    for (const Case& c : cases) EXPECT_EQ(locks_kept_for_everyone(c.type), c.kept) << c.what;
}

// A held lock always means no. With a free lock, this program's text counts as ended if locks are
// shared, or else if the host is this one and its pid has ended. An older task text needs the
// asking run's own task number instead, and an older task flag needs only the free lock.
TEST(FlagText, AFlagsMakerHasEndedOnlyWhereThatCanBeKnown) {
    const FlagText own = parse_flag_text(flag_text(4242, 3, "here", "t"));
    const FlagText old_task = parse_flag_text(std::string("03\n\0", 4));
    const FlagText old_start = parse_flag_text("  24 Dec 02:10:00 TRWK Start Tarnwick version 1.20\n");
    // Used in both roles: as a task flag with a free lock its maker has ended, as a busy flag it
    // belongs to another program.
    const FlagText empty = parse_flag_text("");
    const FlagText binkd = parse_flag_text("26020\n");
    struct Case {
        const char* what;
        bool task_flag;
        const FlagText* text;
        // A pid means something only on its own machine, so pid_ended without same_host must not
        // count.
        bool lock_free, locks_shared, same_host, pid_ended;
        // The asking run's number. It matters for older task texts: "03" is taken over by task 3,
        // not by 1 or 0. This program's newer text ignores it.
        int own_task;
        bool ended;
    } cases[] = {
        // This program's text, of any task number.
        {"ours, lock free, local disk", false, &own, true, true, true, false, 0, true},
        {"ours of another task, lock free, local disk", false, &own, true, true, true, false, 1, true},
        {"ours, lock held", false, &own, false, true, true, true, 3, false},
        {"ours from another host, lock free, local locks kept for all", false, &own, true, true, false, false, 3, true},
        {"ours, FUSE, this host, pid ended", false, &own, true, false, true, true, 0, true},
        {"ours, FUSE, this host, pid alive", false, &own, true, false, true, false, 3, false},
        {"ours, FUSE, another host", false, &own, true, false, false, false, 3, false},
        {"ours, FUSE, another host, its pid unknown here", false, &own, true, false, false, true, 3, false},
        {"our task flag, FUSE, another host", true, &own, true, false, false, false, 3, false},
        {"our task flag, FUSE, this host, pid ended", true, &own, true, false, true, true, 3, true},
        // Older runs' texts: their lock, as before.
        {"old task text of this task, free", false, &old_task, true, false, false, false, 3, true},
        {"old task text of another task", false, &old_task, true, true, false, false, 1, false},
        {"old task text without a task", false, &old_task, true, true, false, false, 0, false},
        {"old task text, lock held", false, &old_task, false, true, false, false, 3, false},
        {"old task flag's Start line, free", true, &old_start, true, false, false, false, 3, true},
        {"old task flag, held", true, &old_start, false, true, false, false, 3, false},
        {"an empty task flag, free", true, &empty, true, true, false, false, 3, true},
        // Other programs' flags: never.
        {"empty busy flag", false, &empty, true, true, true, true, 0, false},
        {"binkd's pid", false, &binkd, true, true, true, true, 0, false},
        {"a Start line as a busy flag", false, &old_start, true, true, true, true, 0, false},
    };
    for (const Case& c : cases) {
        // Built afresh for each row, so no fact carries over from the row before.
        FlagFacts f;
        f.task_flag = c.task_flag;
        f.text = *c.text;
        f.lock_free = c.lock_free;
        f.locks_shared = c.locks_shared;
        f.same_host = c.same_host;
        f.pid_ended = c.pid_ended;
        f.own_task_number = c.own_task;
        EXPECT_EQ(maker_has_ended(f), c.ended) << c.what;
    }
}

}  // namespace
