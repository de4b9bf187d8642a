// The package's tarnwick.service run as systemd runs it (systemd is not the
// first process here, so a small runner in the test does it): the unit file
// is read, and its ExecStartPre=, ExecStart= and ExecStartPost= lines run in
// order as its User=, each needing exit code 0 but ExecStart=, which may end
// with one of SuccessExitStatus= too. A full disk fails the unit, a node
// another program holds busy does not, nor does a clean pass; a bad
// configuration fails it before anything is moved.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/ftn_files.h"
#include "support/test_support.h"

namespace {

// The [Service] lines of a unit that decide whether its start succeeded.
struct Unit {
    std::vector<std::string> pre, start, post;  // the command lines, prefixes kept
    std::set<int> success = {0};                // of ExecStart=
    std::string user;
};

Unit read_unit(const std::string& path) {
    Unit u;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::size_t eq = line.find('=');
        if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "ExecStartPre") u.pre.push_back(value);
        if (key == "ExecStart") u.start.push_back(value);
        if (key == "ExecStartPost") u.post.push_back(value);
        if (key == "User") u.user = value;
        if (key == "SuccessExitStatus") {
            std::istringstream codes(value);
            int code = 0;
            while (codes >> code) u.success.insert(code);
        }
    }
    return u;
}

struct UnitRun {
    bool failed = false;
    std::vector<int> codes;  // of each command run, in order
    std::string output;      // what they wrote, for the journal
};

// Runs the unit's start as systemd does: the commands in order, stopping at
// the first that fails; a "-" prefix makes a command's failure count as
// success. The program's path and the configuration's are the test's.
UnitRun start_unit(const Unit& u, const std::string& config, bool as_user) {
    UnitRun r;
    auto run_line = [&](std::string line, const std::set<int>& success) {
        bool ignore = !line.empty() && line[0] == '-';
        if (ignore) line.erase(0, 1);
        std::vector<std::string> argv;
        if (as_user) argv = {"setpriv", "--reuid=" + u.user, "--regid=" + u.user, "--init-groups"};
        std::istringstream words(line);
        std::string w;
        while (words >> w) {
            if (w == "/usr/bin/tarnwick") w = TARNWICK_BIN;
            if (w == "/etc/ftn/tarnwick.cfg") w = config;
            argv.push_back(w);
        }
        RunResult res = run_process(argv, "/", {}, 60);
        r.codes.push_back(res.exit_code);
        r.output += res.out + res.err;
        return ignore || success.count(res.exit_code) > 0;
    };
    for (const std::string& l : u.pre) {
        if (!run_line(l, {0})) return r.failed = true, r;
    }
    for (const std::string& l : u.start) {
        if (!run_line(l, u.success)) return r.failed = true, r;
    }
    for (const std::string& l : u.post) {
        if (!run_line(l, {0})) return r.failed = true, r;
    }
    return r;
}

class ServiceUnit : public testing::Test {
protected:
    void SetUp() override {
        unit_ = read_unit(std::string(TARNWICK_SOURCE_DIR) + "/debian/tarnwick.service");
        ASSERT_FALSE(unit_.start.empty());
        ASSERT_FALSE(unit_.user.empty());
        // As the unit's user where it exists and may reach the program.
        struct passwd* pw = getpwnam(unit_.user.c_str());
        if (pw != nullptr && geteuid() == 0 &&
            run_shell("setpriv --reuid=" + unit_.user + " --regid=" + unit_.user + " --init-groups test -x " +
                      TARNWICK_BIN).exit_code == 0) {
            as_user_ = true;
            uid_ = pw->pw_uid;
            gid_ = pw->pw_gid;
        } else {
            std::cout << "[ NOTE     ] the unit's commands run as this user, not as " << unit_.user << "\n";
        }
        for (const char* d : {"log", "flags", "spool"}) make_dir(t_ / d);
    }
    void TearDown() override {
        if (mounted_) (void)run_shell("umount '" + t_ / "spool" + "'");
    }
    // The folders the configuration names, and the configuration.
    void lay_out() {
        make_dir(t_ / "spool/src");
        make_dir(t_ / "spool/dst");
        write_file(t_ / "tarnwick.cfg", "LOG " + t_ / "log/tarnwick.log\nNOWAIT\nTASK 1\nFLAGS " + t_ / "flags" +
                                            "\nCOPY 2 " + t_ / "spool/src " + t_ / "spool/dst\n");
    }
    // Hands the tree to the unit's user (the files a tosser and binkd made
    // belong to it), then starts the unit.
    UnitRun start() {
        if (as_user_) {
            EXPECT_EQ(run_shell("chmod 755 '" + t_.path() + "' && chown -R " + std::to_string(uid_) + ":" +
                                std::to_string(gid_) + " '" + t_.path() + "'")
                          .exit_code,
                      0);
        }
        return start_unit(unit_, t_ / "tarnwick.cfg", as_user_);
    }

    Unit unit_;
    TempDir t_;
    bool as_user_ = false;
    bool mounted_ = false;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

TEST_F(ServiceUnit, ChecksTheConfigurationFirstAndMarksOnlyARealFailure) {
    ASSERT_EQ(unit_.pre.size(), 1u);
    EXPECT_NE(unit_.pre[0].find("--check"), std::string::npos);
    EXPECT_EQ(unit_.success.count(255), 1u) << "a busy node is routine";
}

TEST_F(ServiceUnit, ACleanPassSucceeds) {
    lay_out();
    write_file(t_ / "spool/src/139c0002.out", packet_of({"one"}));
    UnitRun r = start();
    EXPECT_FALSE(r.failed) << r.output;
    EXPECT_FALSE(file_exists(t_ / "spool/src/139c0002.out"));
}

TEST_F(ServiceUnit, ABusyNodeSucceeds) {
    lay_out();
    write_file(t_ / "spool/src/139c0002.out", packet_of({"one"}));
    write_file(t_ / "spool/dst/139c0002.bsy", "26020\n");  // binkd's session
    UnitRun r = start();
    EXPECT_FALSE(r.failed) << r.output;
    ASSERT_EQ(r.codes.size(), unit_.pre.size() + unit_.start.size() + unit_.post.size());
    EXPECT_EQ(r.codes.back(), 255) << r.output;
    EXPECT_TRUE(file_exists(t_ / "spool/src/139c0002.out")) << "left for the next run";
}

TEST_F(ServiceUnit, AFullDiskFails) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    RunResult m = run_shell("mount -t tmpfs -o size=512k tmpfs '" + t_ / "spool" + "' 2>&1");
    if (m.exit_code != 0) GTEST_SKIP() << "the machine refused the mount: " << m.out;
    mounted_ = true;
    lay_out();
    std::vector<std::string> many;
    for (int i = 0; i < 2000; ++i) many.push_back("message " + std::to_string(i));
    std::string big = packet_of(many);
    ASSERT_GT(big.size(), 100000u);
    write_file(t_ / "spool/dst/139c0002.out", packet_of({"old"}));
    write_file(t_ / "spool/src/139c0002.out", big);
    // Room for the flags and the journal, none for the packet's messages.
    ASSERT_EQ(run_shell("head -c 100000000 /dev/zero > '" + t_ / "spool/filler" + "' 2>/dev/null; rm -f '" +
                        t_ / "spool/filler" + "'; head -c $(( $(stat -f -c '%a*%S' '" + t_ / "spool" +
                        "') - 32768 )) /dev/zero > '" + t_ / "spool/filler" + "'")
                  .exit_code,
              0);
    UnitRun r = start();
    EXPECT_TRUE(r.failed) << r.output;
    EXPECT_EQ(r.codes.size(), unit_.pre.size() + unit_.start.size()) << "the check passed, the run failed";
    EXPECT_NE(read_file(t_ / "log/tarnwick.log").find("Unable to write output file"), std::string::npos) << r.output;
    EXPECT_EQ(read_file(t_ / "spool/src/139c0002.out"), big) << "the mail stays in the source";
    EXPECT_EQ(read_file(t_ / "spool/dst/139c0002.out"), packet_of({"old"}));
}

TEST_F(ServiceUnit, ABadConfigurationFailsBeforeAnythingIsMoved) {
    lay_out();
    write_file(t_ / "spool/src/139c0002.out", packet_of({"one"}));
    write_file(t_ / "tarnwick.cfg", read_file(t_ / "tarnwick.cfg") + "COPY 2 " + t_ / "spool/src\n");
    UnitRun r = start();
    EXPECT_TRUE(r.failed);
    EXPECT_EQ(r.codes, std::vector<int>{1}) << r.output;
    EXPECT_NE(r.output.find("Bad copy statement"), std::string::npos) << r.output;
    EXPECT_TRUE(file_exists(t_ / "spool/src/139c0002.out"));
}

}  // namespace
