// Configuration statements: keyword matching, every statement's effect and
// message, the earlier choice that stays, and the directory check.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "platform/dos.h"
#include "store/settings.h"
#include "run/statements.h"
#include "run_fixture.h"
#include "support/test_support.h"

namespace {

// {D} stands for the test's folder as written, {DD} for its DOS form.
std::string g_dir;

// Both loops search again from the start after each replacement, so they end only because the
// folder's path does not itself contain a token. "{D}" does not occur inside "{DD}", so neither
// loop touches the other's token. The result depends on g_dir, which SetUpTestSuite fills before
// the first test runs.
std::string expand(std::string s) {
    for (std::size_t at; (at = s.find("{DD}")) != std::string::npos;) s.replace(at, 4, dos_form(g_dir));
    for (std::size_t at; (at = s.find("{D}")) != std::string::npos;) s.replace(at, 3, g_dir);
    return s;
}

// Applies each line as the configuration file gives it, line end included.
void apply_lines(Settings& settings, RunLog& log, const std::vector<std::string>& lines) {
    // All lines go to the same settings record and log, so a later line meets what the earlier
    // ones left behind; the cases about an earlier choice depend on this.
    for (const std::string& l : lines) apply_statement(settings, log, expand(l) + "\n");
}

// One row of a statement table. run_cases applies the lines to a fresh record and compares the
// logged texts as a whole, so an empty messages list demands that nothing reached the log file. A
// message that goes to the console alone does not show up here.
struct Case {
    const char* title;
    // Sets fields directly, the way an earlier choice would have left them, without passing
    // through a statement or causing a message.
    std::function<void(Settings&)> before;       // choices made earlier (flags); may be empty
    std::vector<std::string> lines;
    // Tokens in these texts are expanded as in the lines, so an expected echo can repeat the
    // statement exactly as the row writes it.
    std::vector<std::string> messages;           // whole texts, in order
    std::function<void(const Settings&)> check;  // may be empty
};

// Proves that a refused or ignored statement left no trace. It compares with a newly built record
// instead of literals, so a changed default needs no edit here. The copy table is compared by its
// size only, and the state of the log is not looked at.
void expect_defaults_but_log(const Settings& settings) {
    Settings fresh;
    EXPECT_EQ(settings.wait_mode, fresh.wait_mode);
    EXPECT_EQ(settings.wait_seconds, fresh.wait_seconds);
    EXPECT_EQ(settings.share_mode, fresh.share_mode);
    EXPECT_EQ(settings.no_out, fresh.no_out);
    EXPECT_EQ(settings.rename_flavours, fresh.rename_flavours);
    EXPECT_EQ(settings.log_level, fresh.log_level);
    EXPECT_EQ(settings.task_number, fresh.task_number);
    EXPECT_EQ(settings.copy_table.size(), fresh.copy_table.size());
    EXPECT_EQ(settings.flag_dir, "");
    EXPECT_EQ(settings.bundle_limit, fresh.bundle_limit);
    EXPECT_EQ(settings.bundle_hard_limit, fresh.bundle_hard_limit);
    EXPECT_EQ(settings.bundle_min_part, fresh.bundle_min_part);
}

// The folder is made once and shared by the suite's tests, so a test that creates files or folders
// makes a TempDir of its own. Settings and log, by contrast, are new for each test.
class StatementTest : public RunTest {
protected:
    // Runs before the suite's first test, which is what lets expand and the check functions use
    // g_dir. The tree offers two valid folders, one of them in mixed case to exercise the DOS
    // form, and a plain file for the "not a directory" refusals.
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        g_dir = dir_->path();
        make_dir(*dir_ / "a");
        make_dir(*dir_ / "Mixed");
        write_file(*dir_ / "f.txt", "x");
    }
    // The folder object has to outlive the last test that names a path in it, so it is released
    // here and not in a per-test TearDown.
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    // Drives a table through reset, earlier choices, statements, log comparison and field checks,
    // in that order. logged_messages gives the log a file before the lines run, so the table suits
    // statements other than LOG, which needs a log that has no file yet.
    void run_cases(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.title);
            // Must come before the earlier choices are applied, since it puts the defaults back;
            // without it a value set by one row would decide how the next row's statement is
            // treated.
            reset();
            if (c.before) c.before(settings);
            std::vector<std::string> got = logged_messages(log, [&] { apply_lines(settings, log, c.lines); });
            std::vector<std::string> want;
            for (const std::string& m : c.messages) want.push_back(expand(m));
            // A mismatch is recorded without stopping, so the field check and the remaining rows
            // still run, and the trace title tells which row failed.
            EXPECT_EQ(got, want);
            if (c.check) c.check(settings);
        }
    }

    static TempDir* dir_;
};

TempDir* StatementTest::dir_ = nullptr;

// Most rows hide a statement behind the comment sign that would change a field if it were carried
// out: "%WAIT 5" would set wait_seconds to 5, and the COPY line would add a table entry.
TEST_F(StatementTest, CommentsAndEmptyLinesAreIgnoredSilently) {
    run_cases({
        {"empty", {}, {""}, {}, expect_defaults_but_log},
        {"separators only", {}, {" \t\v\f\r "}, {}, expect_defaults_but_log},
        {"semicolon", {}, {"; COPY 2 {D}/a {D}/a"}, {}, expect_defaults_but_log},
        {"semicolon after blanks", {}, {"   ;NOWAIT"}, {}, expect_defaults_but_log},
        {"percent", {}, {"%WAIT 5"}, {}, expect_defaults_but_log},
        {"percent after a tab", {}, {"\t% NOOUT"}, {}, expect_defaults_but_log},
    });
}

// Letter case does not matter. Long keywords match on their first five letters, so FLAGSDIR counts
// as FLAGS and NoOutbound as NOOUT, while four letters such as NOWA are too few. The short ones,
// WAIT, COPY, LOG and TASK, must match exactly, so WAITING is unknown although its first four
// letters fit. An unknown statement is echoed as written: two leading blanks follow the message's
// own blank, and "%s" must come through as plain text.
TEST_F(StatementTest, KeywordsMatchOnFiveLettersOrExactly) {
    run_cases({
        {"compat", {}, {"compat"}, {}, [](const Settings& s) { EXPECT_EQ(s.share_mode, 0); }},
        {"Shared_Mode", {}, {"Shared_Mode"}, {}, [](const Settings& s) { EXPECT_EQ(s.share_mode, 64); }},
        {"LogLevel", {}, {"LogLevel 3"}, {}, [](const Settings& s) { EXPECT_EQ(s.log_level, 3); }},
        {"LOGLE", {}, {"LOGLE 2"}, {}, [](const Settings& s) { EXPECT_EQ(s.log_level, 2); }},
        {"FLAGSDIR", {}, {"FLAGSDIR {D}/a"}, {},
         [](const Settings& s) { EXPECT_EQ(s.flag_dir, dos_form(g_dir + "/a/")); }},
        {"NoRen", {}, {"NoRen"}, {}, [](const Settings& s) { EXPECT_FALSE(s.rename_flavours); }},
        {"NOWAI", {}, {"NOWAI"}, {}, [](const Settings& s) { EXPECT_EQ(s.wait_mode, WaitMode::nowait); }},
        {"NoOutbound", {}, {"NoOutbound"}, {}, [](const Settings& s) { EXPECT_TRUE(s.no_out); }},
        {"maxsiZE", {}, {"maxsiZE 1"}, {}, [](const Settings& s) { EXPECT_EQ(s.bundle_limit, 1024); }},
        {"wait in lower case", {}, {"wait 5"}, {}, [](const Settings& s) { EXPECT_EQ(s.wait_seconds, 5); }},
        {"Task", {}, {"Task 7"}, {}, [](const Settings& s) { EXPECT_EQ(s.task_number, 7); }},
        {"leading blanks", {}, {"   NOOUT"}, {}, [](const Settings& s) { EXPECT_TRUE(s.no_out); }},
        {"WAITING", {}, {"WAITING 5"}, {"Unknown statement: WAITING 5"}, expect_defaults_but_log},
        {"COPYS", {}, {"COPYS 2 a b"}, {"Unknown statement: COPYS 2 a b"}, expect_defaults_but_log},
        {"LOGS", {}, {"LOGS x.log"}, {"Unknown statement: LOGS x.log"}, expect_defaults_but_log},
        {"LOGL", {}, {"LOGL 3"}, {"Unknown statement: LOGL 3"}, expect_defaults_but_log},
        {"NOWA", {}, {"NoWa"}, {"Unknown statement: NoWa"}, expect_defaults_but_log},
        {"as written, blanks and percent kept", {}, {"  Frob 100%s\tx"}, {"Unknown statement:   Frob 100%s\tx"},
         expect_defaults_but_log},
    });
}

// The first choice between waiting and not waiting wins, whether a flag or a statement made it,
// and the loser is reported with its whole token in capitals. Repeating the same choice is silent,
// and a repeated WAIT still replaces the seconds. Zero stands for no limit, so a negative count
// becomes 0, and a count too large for 32 bits is held at 2147483647 instead of wrapping.
TEST_F(StatementTest, WaitAndNowaitKeepTheEarlierChoice) {
    auto wait_flag = [](Settings& s) { s.wait_mode = WaitMode::wait; };
    auto nowait_flag = [](Settings& s) { s.wait_mode = WaitMode::nowait; };
    run_cases({
        {"WAIT 300", {}, {"WAIT 300"}, {}, [](const Settings& s) {
             EXPECT_EQ(s.wait_mode, WaitMode::wait);
             EXPECT_EQ(s.wait_seconds, 300);
         }},
        {"bare WAIT replaces the seconds", {}, {"WAIT 300", "WAIT"}, {}, [](const Settings& s) {
             EXPECT_EQ(s.wait_mode, WaitMode::wait);
             EXPECT_EQ(s.wait_seconds, 0);
         }},
        {"negative seconds mean no limit", {}, {"WAIT -5"}, {},
         [](const Settings& s) { EXPECT_EQ(s.wait_seconds, 0); }},
        {"seconds beyond 32 bits stay the largest limit", {}, {"WAIT 99999999999"}, {},
         [](const Settings& s) { EXPECT_EQ(s.wait_seconds, 2147483647); }},
        {"NOWAIT after the W flag", wait_flag, {"NOWAIT"}, {"WAIT previously requested.  NOWAIT ignored."},
         [](const Settings& s) { EXPECT_EQ(s.wait_mode, WaitMode::wait); }},
        {"NOWAIT after WAIT shows its own token", {}, {"WAIT 10", "nowaiting"},
         {"WAIT previously requested.  NOWAITING ignored."}, [](const Settings& s) {
             EXPECT_EQ(s.wait_mode, WaitMode::wait);
             EXPECT_EQ(s.wait_seconds, 10);
         }},
        {"WAIT after the N flag", nowait_flag, {"WAIT 10"}, {"NOWAIT previously requested.  WAIT ignored."},
         [](const Settings& s) {
             EXPECT_EQ(s.wait_mode, WaitMode::nowait);
             // The refused WAIT must not leave its 10 behind: the seconds are dropped together
             // with the mode.
             EXPECT_EQ(s.wait_seconds, 0);
         }},
        {"NOWAIT twice", {}, {"NOWAIT", "NOWAIT"}, {},
         [](const Settings& s) { EXPECT_EQ(s.wait_mode, WaitMode::nowait); }},
    });
}

// The mode is 0 for COMPATIBLE and 64 for SHARED. Either statement is accepted on a fresh record
// but refused after the other, so the default must be neither of these values; a default of 0
// would make a first SHARED look like a conflict.
TEST_F(StatementTest, CompatibleAndSharedKeepTheEarlierChoice) {
    run_cases({
        {"COMPATIBLE", {}, {"COMPATIBLE"}, {}, [](const Settings& s) { EXPECT_EQ(s.share_mode, 0); }},
        {"SHARED", {}, {"SHARED"}, {}, [](const Settings& s) { EXPECT_EQ(s.share_mode, 64); }},
        {"SHARED after COMPATIBLE", {}, {"COMPATIBLE", "shared"}, {"COMPATIBLE previously requested.  SHARED ignored."},
         [](const Settings& s) { EXPECT_EQ(s.share_mode, 0); }},
        {"SHARED after the C flag", [](Settings& s) { s.share_mode = 0; }, {"SHARED"},
         {"COMPATIBLE previously requested.  SHARED ignored."}, [](const Settings& s) { EXPECT_EQ(s.share_mode, 0); }},
        {"COMPATIBLE after the S flag", [](Settings& s) { s.share_mode = 64; }, {"Compatible"},
         {"SHARED previously requested.  COMPATIBLE ignored."}, [](const Settings& s) { EXPECT_EQ(s.share_mode, 64); }},
    });
}

// An entry is added only when the zone and both folders pass. The source is checked first, and its
// failure ends the check, so a bad destination behind it gets no message. A folder problem gives
// two messages, the path's own and then the statement's echo. Zone 70000 must be refused and not
// cut down to 16 bits, which would give 4464.
TEST_F(StatementTest, CopyFillsTheTableOrSaysWhyNot) {
    auto nothing_added = [](const Settings& s) { EXPECT_TRUE(s.copy_table.empty()); };
    run_cases({
        {"two folders", {}, {"COPY 2 {D}/a {D}/Mixed/"}, {}, [](const Settings& s) {
             // A failed ASSERT leaves only this lambda, which is enough to keep the index below
             // from reaching into an empty table.
             ASSERT_EQ(s.copy_table.size(), 1u);
             EXPECT_EQ(s.copy_table[0].zone, 2);
             EXPECT_EQ(s.copy_table[0].source, dos_form(g_dir + "/a/"));
             EXPECT_EQ(s.copy_table[0].destination, dos_form(g_dir + "/Mixed/"));
         }},
        {"zone -1 is zone 65535", {}, {"COPY -1 {D}/a {D}/a"}, {}, [](const Settings& s) {
             ASSERT_EQ(s.copy_table.size(), 1u);
             // The cast compares the 16-bit pattern, so the check holds whether the field is
             // signed, with -1, or unsigned, with 65535.
             EXPECT_EQ(static_cast<uint16_t>(s.copy_table[0].zone), 65535);
         }},
        {"no arguments", {}, {"COPY"}, {"Bad copy statement: COPY"}, nothing_added},
        {"zone only", {}, {"COPY 2"}, {"Bad copy statement: COPY 2"}, nothing_added},
        {"no destination", {}, {"copy 2 {D}/a"}, {"Bad copy statement: copy 2 {D}/a"}, nothing_added},
        {"zone beyond 16 bits", {}, {"COPY 70000 {D}/a {D}/a"}, {"Bad copy statement: COPY 70000 {D}/a {D}/a"},
         nothing_added},
        {"missing source", {}, {"Copy 2 {D}/nope {D}/a"},
         {"Path {DD}\\NOPE does not exist.", "Bad copy statement: Copy 2 {D}/nope {D}/a"}, nothing_added},
        {"destination is a file", {}, {"COPY 2 {D}/a {D}/f.txt"},
         {"{DD}\\F.TXT does not specify a directory.", "Bad copy statement: COPY 2 {D}/a {D}/f.txt"}, nothing_added},
        {"a rejected source spares the destination check", {}, {"COPY 2 {D}/nope {D}/nope2"},
         {"Path {DD}\\NOPE does not exist.", "Bad copy statement: COPY 2 {D}/nope {D}/nope2"}, nothing_added},
        {"percent in a path is shown unchanged", {}, {"COPY 2 {D}/100%s {D}/a"},
         {"Path {DD}\\100%S does not exist.", "Bad copy statement: COPY 2 {D}/100%s {D}/a"}, nothing_added},
        {"a bad statement's slot is reused", {}, {"COPY 5 {D}/a {D}/nope", "COPY 7 {D}/Mixed {D}/a"},
         {"Path {DD}\\NOPE does not exist.", "Bad copy statement: COPY 5 {D}/a {D}/nope"}, [](const Settings& s) {
             // The first line got as far as a valid source before its destination failed. A size
             // of 1 with zone 7 in front shows that nothing of zone 5 was kept.
             ASSERT_EQ(s.copy_table.size(), 1u);
             EXPECT_EQ(s.copy_table[0].zone, 7);
             EXPECT_EQ(s.copy_table[0].source, dos_form(g_dir + "/Mixed/"));
         }},
    });
}

// Fills every slot with the same valid statement, which also shows that duplicates are accepted,
// and then adds one more. That last line is well formed, so only the full table can be the reason
// for its refusal, and its zone 9 must not overwrite the last slot.
TEST_F(StatementTest, CopyTableHoldsSixtyFourEntries) {
    std::vector<std::string> lines(COPY_SLOTS, "COPY 1 {D}/a {D}/Mixed");
    lines.push_back("COPY 9 {D}/Mixed {D}/a");
    std::vector<std::string> got = logged_messages(log, [&] { apply_lines(settings, log, lines); });
    EXPECT_EQ(got, std::vector<std::string>{expand("Bad copy statement: COPY 9 {D}/Mixed {D}/a")});
    EXPECT_EQ(settings.copy_table.size(), static_cast<std::size_t>(COPY_SLOTS));
    EXPECT_EQ(settings.copy_table[COPY_SLOTS - 1].zone, 1);
}

// A folder whose written form has exactly len characters.
std::string folder_of_length(const std::string& base, std::size_t len) {
    // The length counts the base and the slash, so len must be at least one more than the base's
    // length; the subtraction below is unsigned and would wrap for less. With a base of 20
    // characters and a len of 130, 109 letters are added.
    std::string path = base + "/";
    path += std::string(len - path.size(), 'd');
    make_dir(path);
    return path;
}

// The folder, its final backslash and the longest file name may come to 143 characters together:
// 130 + 1 + 12 is 143 and fits, 131 + 1 + 12 is 144 and does not. Source and destination are tried
// separately, each beside a short valid folder, so the refusal can only come from the long one.
TEST_F(StatementTest, PathsThatDoNotFitAreRefusedByTheStatement) {
    TempDir t;
    // A copy folder leaves room for an 8.3 name (12 characters) behind its
    // final backslash.
    std::string fits = folder_of_length(t.path(), 130);      // 131 with its final backslash
    std::string no_room = folder_of_length(t.path(), 131);   // 132: no room for a 12-character name
    std::string too_long = folder_of_length(t.path(), 143);  // no room for the backslash
    // This folder is not created. Its refusal brings no "does not exist" text, which shows that
    // the length alone decides.
    std::string huge = t.path() + "/" + std::string(200, 'h');
    std::string a = g_dir + "/a";

    std::vector<std::string> got = logged_messages(log, [&] {
        apply_lines(settings, log,
                    {"COPY 1 " + fits + " " + a, "COPY 2 " + too_long + " " + a, "COPY 3 " + a + " " + huge,
                     "FLAGS " + huge, "COPY 4 " + no_room + " " + a, "COPY 5 " + a + " " + no_room});
    });
    // The statement with the fitting folder is missing from this list because it succeeds
    // silently. Each of the others gives its echo and no separate path message.
    EXPECT_EQ(got, (std::vector<std::string>{
                       "Bad copy statement: COPY 2 " + too_long + " " + a,
                       "Bad copy statement: COPY 3 " + a + " " + huge,
                       "Invalid flags statement: FLAGS " + huge,
                       "Bad copy statement: COPY 4 " + no_room + " " + a,
                       "Bad copy statement: COPY 5 " + a + " " + no_room,
                   }));
    ASSERT_EQ(settings.copy_table.size(), 1u);
    // 130 characters as written plus the backslash that is added to the stored form.
    EXPECT_EQ(settings.copy_table[0].source.size(), 131u);
    EXPECT_EQ(settings.flag_dir, "");
}

// The same total of 143 applies with a name of 11 characters, so a flag folder may be one
// character longer than a copy folder: 131 + 1 + 11 fits, 132 + 1 + 11 does not. The refused
// folder has to come first, because an accepted one would turn the second FLAGS into a "More than
// one FlagDir" case.
TEST_F(StatementTest, FlagDirectoryLeavesRoomForTheFlagTemporary) {
    TempDir t;
    // TARNWICK.xx, the longest name made there, has 11 characters.
    std::string room = folder_of_length(t.path(), 131);      // 132 with the backslash
    std::string no_room = folder_of_length(t.path(), 132);
    std::vector<std::string> got = logged_messages(log, [&] { apply_lines(settings, log, {"FLAGS " + no_room}); });
    EXPECT_EQ(got, std::vector<std::string>{"Invalid flags statement: FLAGS " + no_room});
    EXPECT_EQ(settings.flag_dir, "");
    got = logged_messages(log, [&] { apply_lines(settings, log, {"FLAGS " + room}); });
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(settings.flag_dir, dos_form(room + "/"));
}

// A LOG that fails does not use up the choice, so the fourth line still opens its file, and only
// the fifth counts as one too many.
TEST_F(StatementTest, LogOpensTheFirstFileThatCanBeOpened) {
    TempDir t;
    std::string first = t / "First.Log";
    std::string huge = t.path() + "/" + std::string(200, 'h') + ".log";
    // The console is read here, not a log file lent by logged_messages: the log must start without
    // a file so that the statement itself opens one. Messages issued before that moment can be
    // seen on the console only.
    std::vector<std::string> console = console_messages([&] {
        apply_lines(settings, log, {"LOG", "LOG " + t.path() + "/nodir/x.log", "LOG " + huge, "LOG " + first,
                     "LOG " + t.path() + "/second.log"});
    });
    // Stops the test if no file was opened, since the rest reads that file. The log is then closed
    // before its contents are read back.
    ASSERT_TRUE(log.has_file());
    log.close_file();

    std::vector<std::string> want = {
        "Bad log statement: LOG",
        "Bad log statement: LOG " + t.path() + "/nodir/x.log (No such file or directory)",
        "Bad log statement: LOG " + huge + " (File name too long)",
        "More than one log: LOG " + t.path() + "/second.log",
    };
    // The sizes must agree before the loop, which indexes both lists by the same number.
    ASSERT_EQ(console.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(console[i], want[i]);
    // The new file's name is lower case on disk, and only the message issued
    // after it opened reached it, whole.
    EXPECT_EQ(list_dir(t.path()), std::vector<std::string>{"first.log"});
    EXPECT_EQ(message_texts(read_file(t / "first.log")), std::vector<std::string>{want[3]});
}

// A log written into the configuration would change the very file being read, so LOG has to
// recognise it under any name. A comparison of names would miss the second case, where a hard link
// gives the same file another name.
TEST_F(StatementTest, LogNamingTheConfigurationIsRefused) {
    TempDir t;
    const std::string cfg = t / "tarnwick.cfg";
    const std::string text = "LOG " + cfg + "\n";
    write_file(cfg, text);
    // Without the link the second statement would name an ordinary new file and prove nothing, so
    // a failure here ends the test.
    ASSERT_EQ(link(cfg.c_str(), (t / "other.cfg").c_str()), 0);
    // The refusal compares with this field, so it must be set before the statements are applied.
    settings.config_path = cfg;
    // By its own name, and by another name of the same file (same device
    // and inode); then a file of its own is still taken.
    std::vector<std::string> console = console_messages([&] {
        // The slash operator binds tighter than the plus, so each path is joined first and "LOG "
        // is put in front of the result.
        apply_lines(settings, log, {"LOG " + cfg, "LOG " + t / "other.cfg", "LOG " + t / "tw.log"});
    });
    ASSERT_TRUE(log.has_file());
    log.close_file();
    std::vector<std::string> want = {"Bad log statement: LOG " + cfg + " (the configuration file itself)",
                                     "Bad log statement: LOG " + t / "other.cfg" + " (the configuration file itself)"};
    ASSERT_EQ(console.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(console[i], want[i]);
    // Neither refused attempt may have emptied the file or appended a message to it.
    EXPECT_EQ(read_file(cfg), text);
}

// The given number is stored first, the message is routed by it, and only then does 6 replace it.
// That is why 7 gets its message into the file while 0 and -3 do not, although all three end at 6.
// 65537 is 65536 + 1, so a cut to 16 bits would pass it off as a valid 1.
TEST_F(StatementTest, LogLevelOutsideOneToSixBecomesSix) {
    const std::string msg = "Invalid log level, 6 assumed.";
    run_cases({
        {"1", {}, {"LOGLEVEL 1"}, {}, [](const Settings& s) { EXPECT_EQ(s.log_level, 1); }},
        {"6", {}, {"LOGLEVEL 6"}, {}, [](const Settings& s) { EXPECT_EQ(s.log_level, 6); }},
        {"missing", {}, {"LOGLEVEL"}, {msg}, [](const Settings& s) { EXPECT_EQ(s.log_level, 6); }},
        {"7 routes its message by 7", {}, {"LOGLEVEL 7"}, {msg}, [](const Settings& s) { EXPECT_EQ(s.log_level, 6); }},
        {"65537 is not 1", {}, {"LOGLEVEL 65537"}, {msg}, [](const Settings& s) { EXPECT_EQ(s.log_level, 6); }},
        // Routed by the 0 just stored: the message reaches the console only.
        {"0 keeps its message off the log file", {}, {"LOGLEVEL 0"}, {},
         [](const Settings& s) { EXPECT_EQ(s.log_level, 6); }},
        {"-3 likewise", {}, {"LOGLEVEL -3"}, {}, [](const Settings& s) { EXPECT_EQ(s.log_level, 6); }},
    });
}

// The first accepted folder stays and a later one is reported, but a rejected folder leaves the
// field empty, so the next statement can still set it. The stored form is the DOS path with a
// final backslash.
TEST_F(StatementTest, FlagsStatement) {
    run_cases({
        {"a folder", {}, {"FLAGS {D}/a"}, {},
         [](const Settings& s) { EXPECT_EQ(s.flag_dir, dos_form(g_dir + "/a/")); }},
        {"missing folder name", {}, {"FLAGS"}, {"Invalid flags statement: FLAGS"},
         [](const Settings& s) { EXPECT_EQ(s.flag_dir, ""); }},
        {"missing folder", {}, {"Flags {D}/nope"},
         {"Path {DD}\\NOPE does not exist.", "Invalid flags statement: Flags {D}/nope"},
         [](const Settings& s) { EXPECT_EQ(s.flag_dir, ""); }},
        {"a file", {}, {"FLAGS {D}/f.txt"},
         {"{DD}\\F.TXT does not specify a directory.", "Invalid flags statement: FLAGS {D}/f.txt"},
         [](const Settings& s) { EXPECT_EQ(s.flag_dir, ""); }},
        {"the first stays", {}, {"FLAGS {D}/a", "FLAGS {D}/Mixed"}, {"More than one FlagDir: FLAGS {D}/Mixed"},
         [](const Settings& s) { EXPECT_EQ(s.flag_dir, dos_form(g_dir + "/a/")); }},
        {"a rejected one leaves room for the next", {}, {"FLAGS {D}/nope", "FLAGS {D}/Mixed"},
         {"Path {DD}\\NOPE does not exist.", "Invalid flags statement: FLAGS {D}/nope"},
         [](const Settings& s) { EXPECT_EQ(s.flag_dir, dos_form(g_dir + "/Mixed/")); }},
    });
}

// Numbers from 0 to 255 are accepted, and 0 means that none is set, so a later TASK may still fill
// it. Once a number is set, further statements are dropped silently before their value is judged:
// TASK 300 gives no message after the flag, though TASK 256 does on a fresh record. 65546 is 65536
// + 10 and must not pass as 10.
TEST_F(StatementTest, TaskStatement) {
    // The number is captured by value because the returned check runs long after this call has
    // ended.
    auto task_is = [](int n) { return [n](const Settings& s) { EXPECT_EQ(s.task_number, n); }; };
    run_cases({
        {"10", {}, {"TASK 10"}, {}, task_is(10)},
        {"255", {}, {"TASK 255"}, {}, task_is(255)},
        {"0 leaves room for another", {}, {"TASK 0", "TASK 5"}, {}, task_is(5)},
        {"a set number stays", {}, {"TASK 3", "TASK 4"}, {}, task_is(3)},
        {"after the T flag every TASK is ignored", [](Settings& s) { s.task_number = 12; }, {"TASK 300", "TASK 4"}, {},
         task_is(12)},
        {"256", {}, {"TASK 256"}, {"Invalid task statement: TASK 256"}, task_is(0)},
        {"-1", {}, {"task -1"}, {"Invalid task statement: task -1"}, task_is(0)},
        {"missing", {}, {"TASK"}, {"Invalid task statement: TASK"}, task_is(0)},
        {"65546 is not 10", {}, {"TASK 65546"}, {"Invalid task statement: TASK 65546"}, task_is(0)},
    });
}

// The soft limit is the number times 1024, the hard limit a quarter more and the smallest part an
// eighth of it: 100 gives 102400, 128000 and 12800. The hard limit overflows first: 1677722 gives
// a soft limit of 1717987328, which fits, but a hard one of 2147484160, above 2147483647. Unlike
// the statements that keep an earlier choice, an invalid MAXSIZE puts all three back to their
// defaults.
TEST_F(StatementTest, MaxsizeSetsThreeLimitsOrRestoresThem) {
    auto limits = [](int32_t soft, int32_t hard, int32_t part) {
        return [=](const Settings& s) {
            EXPECT_EQ(s.bundle_limit, soft);
            EXPECT_EQ(s.bundle_hard_limit, hard);
            EXPECT_EQ(s.bundle_min_part, part);
        };
    };
    // Written as literals, so a changed default in the settings record shows up here, which the
    // comparison with a fresh record would not notice.
    auto defaults = limits(2147483647, 2147483647, 0);
    run_cases({
        {"100", {}, {"MAXSIZE 100"}, {}, limits(102400, 128000, 12800)},
        {"digits up to another character", {}, {"MAXSIZE 12k"}, {}, limits(12288, 15360, 1536)},
        {"the largest that fits", {}, {"MAXSIZE 1677721"}, {}, limits(1717986304, 2147482880, 214748288)},
        {"hard limit beyond 32 bits", {}, {"MAXSIZE 1677722"}, {"Invalid maxsize statement: MAXSIZE 1677722"},
         defaults},
        {"soft limit beyond 32 bits", {}, {"MAXSIZE 2097152"}, {"Invalid maxsize statement: MAXSIZE 2097152"},
         defaults},
        {"0", {}, {"MAXSIZE 0"}, {"Invalid maxsize statement: MAXSIZE 0"}, defaults},
        {"-1", {}, {"MAXSIZE -1"}, {"Invalid maxsize statement: MAXSIZE -1"}, defaults},
        {"missing", {}, {"MAXSIZE"}, {"Invalid maxsize statement: MAXSIZE"}, defaults},
        {"an invalid one undoes a valid one", {}, {"MAXSIZE 100", "MAXSIZE x"},
         {"Invalid maxsize statement: MAXSIZE x"}, defaults},
    });
}

// Neither switch takes an argument, and tokens behind the keyword are passed over without a
// message.
TEST_F(StatementTest, SwitchesWithoutArguments) {
    run_cases({
        {"NOOUT", {}, {"NOOUT"}, {}, [](const Settings& s) { EXPECT_TRUE(s.no_out); }},
        {"NORENAME", {}, {"NORENAME extra tokens"}, {}, [](const Settings& s) { EXPECT_FALSE(s.rename_flavours); }},
    });
}

// Calls check_directory directly, without a statement around it, so the texts hold only the path's
// own message and no echo.
class DirectoryTest : public RunTest {
protected:
    // The environment belongs to the whole process, so a drive mapping left set would reach the
    // tests that run later. This also runs when a test ends early on a failed ASSERT.
    void TearDown() override {
        unsetenv("TARNWICK_DRIVE_C");
        RunTest::TearDown();
    }

    // check_directory on path: its result, the path afterwards and the texts.
    bool check(const std::string& path, std::string* after, std::vector<std::string>* texts) {
        *after = path;
        // logged_messages returns only the texts, so the result is carried out of the lambda
        // through this variable, while check_directory rewrites the path in place.
        bool ok = false;
        *texts = logged_messages(log, [&] { ok = check_directory(log, *after); });
        return ok;
    }
};

// An accepted path ends in exactly one backslash. A refused one is left without it, as
// "C:\MISSING" shows, and the message quotes that same form. A drive root keeps its backslash even
// when refused, but a lone "\" shrinks to an empty path, hence the two blanks in its message.
TEST_F(DirectoryTest, NormalisesAndChecks) {
    TempDir t;
    // Mixed case on disk while the rows ask for "out", so the lookup has to find the folder
    // regardless of case.
    make_dir(t / "Out");
    write_file(t / "file", "");
    // Makes drive C stand for the test's folder, so "c:/out/" and the full host path reach the
    // same directory but keep their own prefix in the result.
    setenv("TARNWICK_DRIVE_C", t.path().c_str(), 1);
    struct DirCase {
        std::string path;
        bool ok;
        std::string after;
        std::vector<std::string> texts;
    };
    std::string dd = dos_form(t.path());
    std::vector<DirCase> cases = {
        {t.path() + "/out/", true, dd + "\\OUT\\", {}},
        {t.path() + "\\out", true, dd + "\\OUT\\", {}},
        {"c:/out/", true, "C:\\OUT\\", {}},
        {"c:", true, "C:\\", {}},
        {"C:\\", true, "C:\\", {}},
        {".", true, ".\\", {}},
        {"\\", false, "", {"Path  does not exist."}},
        {"q:\\", false, "Q:\\", {"Path Q:\\ does not exist."}},
        {"c:/missing/", false, "C:\\MISSING", {"Path C:\\MISSING does not exist."}},
        {t.path() + "/file", false, dd + "\\FILE", {dd + "\\FILE does not specify a directory."}},
    };
    for (const DirCase& c : cases) {
        SCOPED_TRACE(c.path);
        std::string after;
        std::vector<std::string> texts;
        // Has to run before the two comparisons below, because it fills both the path and the
        // texts they look at.
        EXPECT_EQ(check(c.path, &after, &texts), c.ok);
        EXPECT_EQ(after, c.after);
        EXPECT_EQ(texts, c.texts);
    }
}

}  // namespace
