// The command line through the built program: unknown long options refused
// before anything is read, the design's one-hyphen and slash flags as they
// were, and --check finding each planted fault of a configuration with its
// line while the tree stays as it was.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "support/ftn_files.h"
#include "support/log_line.h"
#include "support/test_support.h"

namespace {

// Every entry below dir: its bytes, inode, mode and time of last change.
std::map<std::string, std::string> tree(const std::string& dir) {
    std::map<std::string, std::string> t;
    // Walks the folder depth first: a subfolder's entries come back from the recursive call under
    // names relative to it and get its name in front, so the key of a waiting file reads
    // "src/139c0002.flo".
    for (const std::string& name : list_dir(dir)) {
        std::string path = dir + "/" + name;
        struct stat st {};
        // lstat stamps a symbolic link itself, not what it points to. An entry that cannot be
        // examined gets no key, so it shows up as a difference if it was there in the other
        // snapshot.
        if (lstat(path.c_str(), &st) != 0) continue;
        // Equal bytes are not enough: a file rewritten in place gets a new time, and one replaced
        // by a rename brings another inode. Access time is left out, so merely reading a file does
        // not count as a change.
        std::string stamp = std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
                            std::to_string(st.st_ino) + " " + std::to_string(st.st_mode);
        if (S_ISDIR(st.st_mode)) {
            // The slash keeps a folder's key apart from a file's. A folder's time moves when an
            // entry is made or removed in it, so even a temporary file already deleted again
            // inside a subfolder changes the snapshot.
            t[name + "/"] = stamp;
            for (const auto& [n, v] : tree(path)) t[name + "/" + n] = v;
        } else {
            t[name] = stamp + " " + read_file(path);
        }
    }
    return t;
}

// A host path in the program's DOS form: upper case, backslashes.
std::string dos(const std::string& path) {
    std::string d;
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char may hold. "/tmp/ab" becomes "\TMP\AB".
    for (char c : path) d += c == '/' ? '\\' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return d;
}

// Replaces every "{T}" by the folder and every "{D}" by its DOS form.
std::string expand(std::string text, const std::string& t) {
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"{T}", t}, {"{D}", dos(t)}}) {
        // The search goes on behind the inserted value, so a value that held the key itself could
        // not make the loop endless. With the folder /tmp/ab, "{T}/src" becomes "/tmp/ab/src" and
        // "{D}\SRC" becomes "\TMP\AB\SRC".
        for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
            text.replace(at, key.size(), value);
        }
    }
    return text;
}

// A folder with mail waiting in its source, and a configuration that would
// move it.
class CommandLine : public testing::Test {
protected:
    void SetUp() override {
        for (const char* d : {"src", "dst", "flags"}) make_dir(t_ / d);
        write_file(t_ / "src/139c0002.flo", "/srv/files/a.tic\n");
        write_file(t_ / "src/139c0002.out", packet_of({"hello"}));
        write_file(t_ / "tarnwick.cfg", expand(CLEAN, t_.path()));
    }
    // The log lies in the test's own folder, so the mere existence of tw.log tells the tests
    // whether a run or a check opened it.
    static constexpr const char* CLEAN =
        "; moves what the tosser left\nLOG {T}/tw.log\nNOWAIT\nTASK 1\nFLAGS {T}/flags\nCOPY 2 {T}/src {T}/dst\n";
    TempDir t_;
};

// Each case must end with code 2, its one line on standard error, an empty standard output and an
// unchanged tree. The waiting mail and the valid configuration from SetUp matter here: a run that
// did start would move something.
TEST_F(CommandLine, AnUnknownLongOptionIsRefusedBeforeAnythingIsRead) {
    struct Case {
        std::vector<std::string> args;
        std::string line;  // standard error, whole
    };
    const std::string help = "; tarnwick --help lists the options\n";
    // Where several arguments are given, the line names the offending one, even behind a valid
    // option such as --help or --status. The values 0 and 255 lie just outside the accepted 1 to
    // 254. In the --config case the slash operator binds before the plus, so the path is built
    // first and then appended.
    std::vector<Case> cases = {
        {{"--dry-run"}, "tarnwick: unknown option --dry-run" + help},
        {{"--config=" + t_ / "tarnwick.cfg"}, "tarnwick: unknown option --config=" + t_ / "tarnwick.cfg" + help},
        {{"--verbose", "/N"}, "tarnwick: unknown option --verbose" + help},
        {{"--statuss"}, "tarnwick: unknown option --statuss" + help},
        {{"--status", "--format=xml"}, "tarnwick: unknown option --format=xml" + help},
        {{"--output=x.prom"}, "tarnwick: --output=x.prom belongs with --status" + help},
        {{"--"}, "tarnwick: unknown option --" + help},
        {{"--help", "--bogus"}, "tarnwick: unknown option --bogus" + help},
        {{"--format=tsv"}, "tarnwick: --format=tsv belongs with --status" + help},
        {{"--failure-exit=0"}, "tarnwick: --failure-exit=0: the code is a number from 1 to 254" + help},
        {{"--failure-exit=255"}, "tarnwick: --failure-exit=255: the code is a number from 1 to 254" + help},
        {{"--check", "--failure-exit=3"}, "tarnwick: --failure-exit=3 belongs to a run" + help},
        {{"--check", "--status"}, "tarnwick: one of --help, --version, --status and --check at a time" + help},
    };
    // One snapshot serves all the cases, since no refusal may change the tree; a case that did
    // would make the later ones fail as well.
    auto before = tree(t_.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        RunResult r = run_tarnwick(c.args, t_.path());
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.err, c.line);
        EXPECT_EQ(r.out, "") << "no banner: the run never began";
        EXPECT_EQ(tree(t_.path()), before) << "nothing read or moved";
        EXPECT_FALSE(file_exists(t_ / "tw.log"));
    }
}

TEST_F(CommandLine, OneHyphenAndSlashFlagsAreStillIgnoredWithTheirLineAndTheRunGoesOn) {
    for (const std::string flag : {"-x", "/X"}) {
        SCOPED_TRACE(flag);
        // The first round moves this file away, so it is written anew for the second flag. The
        // packet from SetUp is not renewed and waits only in the first round.
        write_file(t_ / "src/139c0002.flo", "/srv/files/a.tic\n");
        RunResult r = run_tarnwick({flag}, t_.path());
        EXPECT_EQ(r.exit_code, 0) << r.err;
        std::vector<std::string> texts = log_texts(r.err);
        // Stops the test here when nothing was logged, because the next line reads the first
        // element.
        ASSERT_FALSE(texts.empty());
        EXPECT_EQ(texts[0], "Invalid flag ignored: " + flag);
        EXPECT_FALSE(file_exists(t_ / "src/139c0002.flo"));
        // Looks for the entry instead of comparing the whole file, because in the second round the
        // destination already holds the flow file that the first one moved.
        EXPECT_NE(read_file(t_ / "dst/139c0002.flo").find("a.tic"), std::string::npos);
    }
}

TEST_F(CommandLine, CheckOfACleanConfigurationEndsZeroAndChangesNothing) {
    auto before = tree(t_.path());
    RunResult r = run_tarnwick({"--check", t_ / "tarnwick.cfg"}, t_.path());
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, t_ / "tarnwick.cfg" + ": no problem found\n");
    EXPECT_EQ(r.err, "");
    // The default name, found in any case in the working folder, and flags.
    r = run_tarnwick({"--check", "/N"}, t_.path());
    EXPECT_EQ(r.exit_code, 0) << r.out;
    // With only a flag given, the report uses the default name in upper case, although the file on
    // disk is called tarnwick.cfg.
    EXPECT_EQ(r.out, "TARNWICK.CFG: no problem found\n");
    EXPECT_EQ(tree(t_.path()), before);
    EXPECT_FALSE(file_exists(t_ / "tw.log"));
}

TEST_F(CommandLine, CheckFindsEachPlantedFaultWithItsLine) {
    // The extra folder serves as a log path that is a folder and as a second source or
    // destination; the plain file below stands where a COPY expects a folder.
    make_dir(t_ / "other");
    write_file(t_ / "file", "");
    // A folder of 131 characters: with its final backslash it leaves 11 of
    // the 143 a path may have for the 12 of a name inside it.
    std::string long_dir = t_.path() + "/";
    // Pads to exactly 131 characters: a path of 20 with its slash gets 111 more. The count is
    // unsigned, so the temporary folder's path with its slash must not be longer than 131.
    long_dir += std::string(131 - long_dir.size(), 'x');
    make_dir(long_dir);
    struct Case {
        const char* what;
        // Left empty, no configuration is written at all.
        std::string config;  // {T}: the folder
        // A first argument without a leading slash is taken as the name of a configuration, and
        // the loop below then adds none of its own.
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        int exit_code;
        // Compared with the end of a line, so "cfg:6: ..." matches whatever path the report puts
        // before it.
        std::string finding;  // one line of the report, {T} and {D} filled in
    };
    const std::string head = "LOG {T}/tw.log\nNOWAIT\nTASK 1\nFLAGS {T}/flags\n";
    const std::string copy = "COPY 2 {T}/src {T}/dst\n";
    // Cases with another LOG cut the first line off the head and put theirs in its place, which
    // keeps the numbering. Refused opens are injected through TARNWICK_FAULTS, with error 13
    // reported as "Permission denied". The overlong line has 1102 characters against the limit of
    // 1023. Code 1 stands for findings in a configuration that was read, 2 for one that could not
    // be opened.
    std::vector<Case> cases = {
        {"unknown statement", head + copy + "Frobnicate 100%\n", {}, {}, 1, "cfg:6: Unknown statement: Frobnicate 100%"},
        {"bad statement", head + copy + "MaxSize 0\n", {}, {}, 1, "cfg:6: Invalid maxsize statement: MaxSize 0"},
        {"conflict", "WAIT\n" + head + copy, {}, {}, 1, "cfg:3: WAIT previously requested.  NOWAIT ignored."},
        {"folder missing", head + "COPY 2 {T}/nope {T}/dst\n", {}, {}, 1, "cfg:5: Path {D}\\NOPE does not exist."},
        {"not a folder", head + "COPY 2 {T}/src {T}/file\n", {}, {}, 1,
         "cfg:5: {D}\\FILE does not specify a directory."},
        {"no COPY accepted", head + "COPY 2 {T}/src\n", {}, {}, 1, "cfg: No COPY statement accepted.  Nothing to do."},
        {"destination not writable", head + copy, {}, {{"TARNWICK_FAULTS", "open:1:13:persist:dst/tarnwick."}}, 1,
         "cfg:5: Folder {D}\\DST\\ is not writable (Permission denied)"},
        {"flag folder not writable", head + copy, {}, {{"TARNWICK_FAULTS", "open:1:13:persist:flags/tarnwick."}}, 1,
         "cfg: Folder {D}\\FLAGS\\ is not writable (Permission denied)"},
        {"too long for the names inside", head + "COPY 2 " + long_dir + " {T}/dst\n", {}, {}, 1,
         "cfg:5: Folder " + dos(long_dir) + "\\ is too long for the names made inside it (131 characters at most)"},
        {"log in a missing folder", "LOG {T}/nodir/tw.log\n" + head.substr(head.find('\n') + 1) + copy, {}, {}, 1,
         "cfg:1: Bad log statement: LOG {T}/nodir/tw.log (No such file or directory)"},
        {"log not writable", head + copy, {}, {{"TARNWICK_FAULTS", "open:1:13:persist:tw.log"}}, 1,
         "cfg:1: Bad log statement: LOG {T}/tw.log (Permission denied)"},
        {"log is a folder", "LOG {T}/other\n" + head.substr(head.find('\n') + 1) + copy, {}, {}, 1,
         "cfg:1: Bad log statement: LOG {T}/other (Is a directory)"},
        {"a second log", head + copy + "LOG {T}/second.log\n", {}, {}, 1, "cfg:6: More than one log: LOG {T}/second.log"},
        {"one destination under two zones", head + copy + "COPY 3 {T}/other {T}/DST/\n", {}, {}, 1,
         "cfg:6: Destination {D}\\DST\\ also takes zone 2 (line 5): the zones' nodes mix there"},
        {"one source twice", head + copy + "COPY 2 {T}/src {T}/other\n", {}, {}, 1,
         "cfg:6: Source {D}\\SRC\\ is read by line 5 already: this COPY finds it emptied"},
        {"source is the destination", head + "COPY 2 {T}/src {T}/src\n", {}, {}, 1,
         "cfg:5: Source and destination {D}\\SRC\\ are one folder"},
        {"task read as 0", "LOG {T}/tw.log\nNOWAIT\nTask one\nFLAGS {T}/flags\n" + copy, {}, {}, 1,
         "cfg:3: ONE read as 0: Task one"},
        {"wait cut short", head + copy + "Wait 2m\n", {"/W"}, {}, 1, "cfg:6: 2M read as 2: Wait 2m"},
        {"maxsize cut short", head + copy + "MAXSIZE 1M\n", {}, {}, 1, "cfg:6: 1M read as 1: MAXSIZE 1M"},
        {"zone cut short", head + "COPY 2:5020 {T}/src {T}/dst\n", {}, {}, 1,
         "cfg:5: 2:5020 read as 2: COPY 2:5020 {T}/src {T}/dst"},
        {"a line in pieces", head + copy + "; " + std::string(1100, 'x') + "\n", {}, {}, 1,
         "cfg:6: Line longer than 1023 characters, read as several statements"},
        {"named configuration missing", head + copy, {"{T}/nothere.cfg"}, {}, 2,
         "nothere.cfg: A run would read TARNWICK.CFG of its working folder instead"},
        {"no configuration", "", {"/N"}, {}, 2, "TARNWICK.CFG: Unable to open configuration file: TARNWICK.CFG"},
        {"unknown flag", head + copy, {"/X"}, {}, 1, "cfg: Invalid flag ignored: /X"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both names go first, or a configuration left by the case before could be found by
        // default. Removing a file that is not there does no harm.
        std::remove((t_ / "tarnwick.cfg").c_str());
        std::remove((t_ / "my.cfg").c_str());
        // Normally the case's text becomes my.cfg and is named on the command line. When the case
        // names a file itself, the text becomes tarnwick.cfg, the default that a run would fall
        // back to and that the finding must mention.
        if (!c.config.empty()) write_file(t_ / (c.args.empty() || c.args[0][0] == '/' ? "my.cfg" : "tarnwick.cfg"),
                                          expand(c.config, t_.path()));
        std::vector<std::string> args = {"--check"};
        for (const std::string& a : c.args) args.push_back(expand(a, t_.path()));
        bool named = c.args.empty() || c.args[0][0] == '/';
        if (named && !c.config.empty()) args.push_back(t_ / "my.cfg");
        // Taken anew for each case, after its configuration is written, since that file differs
        // from case to case.
        auto before = tree(t_.path());
        RunResult r = run_tarnwick(args, t_.path(), c.env);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
        std::string want = expand(c.finding, t_.path());
        bool found = false;
        // The length is tested before the subtraction, which would wrap for a line shorter than
        // the wanted text. Other findings may stand beside the wanted one.
        for (const std::string& line : raw_lines(r.out)) {
            // The report names the configuration as it was given.
            if (line.size() >= want.size() && line.compare(line.size() - want.size(), want.size(), want) == 0) {
                found = true;
            }
        }
        EXPECT_TRUE(found) << "wanted a line ending in: " << want << "\n" << r.out;
        EXPECT_EQ(tree(t_.path()), before) << r.out;
        EXPECT_FALSE(file_exists(t_ / "tw.log"));
        // The configurations ask for TASK 1, so a check that behaved like a run would show by this
        // flag.
        EXPECT_FALSE(file_exists(t_ / "flags/task.01"));
    }
}

}  // namespace

namespace {

// --failure-exit: a failure's code wins over a busy node met in the same pass,
// so that a service manager hears of the failure; a busy node alone keeps 255.
TEST_F(CommandLine, AFailureExitCodeIsGivenEvenBesideABusyNode) {
    struct Case {
        const char* what;
        bool busy_node;     // binkd holds another node
        bool failed_write;  // the packet's append fails
        int code;
    } cases[] = {
        {"busy node only", true, false, 255},
        {"failure only", false, true, 3},
        {"failure and busy node", true, true, 3},
        {"neither", false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both folders are emptied so that a busy flag or a packet kept back by one case cannot
        // decide the next one's code. This also removes the flow file from SetUp.
        for (const std::string& n : list_dir(t_ / "dst")) std::remove((t_ / "dst/" + n).c_str());
        for (const std::string& n : list_dir(t_ / "src")) std::remove((t_ / "src/" + n).c_str());
        write_file(t_ / "src/139c0002.out", packet_of({"hello"}));
        // The first node has a packet on both sides, so its move has to append, which is where the
        // write can fail. The second node has one only in the source.
        write_file(t_ / "dst/139c0002.out", packet_of({"there"}));
        write_file(t_ / "src/139c0003.out", packet_of({"other"}));
        // The busy flag belongs to the second node and the failing write to the first, so in the
        // combined case two different nodes compete for the exit code.
        if (c.busy_node) write_file(t_ / "dst/139c0003.bsy", "12345\n");
        std::map<std::string, std::string> env;
        // The fault is limited to the first node's destination path, which leaves the other node's
        // files alone.
        if (c.failed_write) env["TARNWICK_FAULTS"] = "write:1:short=7:persist:dst/139c0002";
        RunResult r = run_tarnwick({"--failure-exit=3", "tarnwick.cfg"}, t_.path(), env);
        // Traced for the combined case: the busy node alone would give 255, the failed append
        // gives the 3 asked for, and 3 must win.
        EXPECT_EQ(r.exit_code, c.code) << r.err;
        // Whatever the code, nothing is lost: the failed packet stays in the source.
        if (c.failed_write) {
            EXPECT_TRUE(file_exists(t_ / "src/139c0002.out"));
        }
    }
}

}  // namespace
