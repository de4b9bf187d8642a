// Run as root (from root's crontab, by hand), the program gives every file
// and flag it makes the owner and group of the folder it makes it in, so
// that the tosser and the mailer, which run as that owner, can still append
// to, truncate and delete it; one line of the run says so. Run as anyone
// else, or as root whose chown is refused (a sandbox's system-call filter),
// it makes its files as before and says nothing of owners.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <vector>

#include "support/ftn_files.h"
#include "support/packets.h"
#include "support/peer_tools.h"
#include "support/test_support.h"

namespace {

const char* const OWNER_LINE = "Files made as root given to their folders' owners: ";

// The user the folders belong to: ftn where it exists (the mailer's and the
// tosser's user), else nobody.
struct Owner {
    std::string user, group;
    uid_t uid = 0;
    gid_t gid = 0;
};

bool find_owner(Owner* o) {
    for (const char* name : {"ftn", "nobody"}) {
        struct passwd* pw = getpwnam(name);
        if (pw == nullptr) continue;
        struct group* gr = getgrgid(pw->pw_gid);
        if (gr == nullptr) continue;
        o->user = name;
        o->group = gr->gr_name;
        o->uid = pw->pw_uid;
        o->gid = pw->pw_gid;
        return true;
    }
    return false;
}

struct Ids {
    uid_t uid = 0;
    gid_t gid = 0;
};

Ids ids_of(const std::string& path) {
    struct stat st{};
    if (lstat(path.c_str(), &st) != 0) return {static_cast<uid_t>(-1), static_cast<gid_t>(-1)};
    return {st.st_uid, st.st_gid};
}

int owner_lines(const std::string& log) {
    int n = 0;
    for (const std::string& line : text_lines(log)) n += line.find(OWNER_LINE) != std::string::npos ? 1 : 0;
    return n;
}

class RootOwner : public testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the test runs the program as root";
        if (!find_owner(&owner_)) GTEST_SKIP() << "neither ftn nor nobody exists";
        if (run_shell("setpriv --reuid=" + owner_.user + " --regid=" + std::to_string(owner_.gid) +
                      " --clear-groups test -x " + TARNWICK_BIN).exit_code != 0) {
            GTEST_SKIP() << owner_.user << " cannot run the built program";
        }
        ASSERT_EQ(chmod(t_.path().c_str(), 0755), 0);
        for (const char* d : {"src", "dst", "flags", "log"}) make_dir(t_ / d);
    }

    // The folders handed to the owner, then a configuration over them.
    void lay_out(const std::string& wait) {
        ASSERT_EQ(run_shell("chown -R " + std::to_string(owner_.uid) + ":" + std::to_string(owner_.gid) + " '" +
                            t_ / "src' '" + t_ / "dst' '" + t_ / "flags' '" + t_ / "log'")
                      .exit_code,
                  0);
        write_file(t_ / "tarnwick.cfg", "LOG " + t_ / "log/tarnwick.log\n" + wait + "\nTASK 1\nFLAGS " + t_ / "flags" +
                                            "\nCOPY 2 " + t_ / "src " + t_ / "dst\n");
    }

    // A shell command run as the owner.
    RunResult as_owner(const std::string& command) {
        return run_process({"setpriv", "--reuid=" + owner_.user, "--regid=" + std::to_string(owner_.gid),
                            "--clear-groups", "/bin/sh", "-c", command},
                           t_.path());
    }

    Owner owner_;
    TempDir t_;
};

// Mail for a node the destination does not know yet (its packet, flow file
// and request are made there), mail appended to a packet the mailer's side
// already has, and a node that another program holds busy, so that the run
// waits with its task flag held.
TEST_F(RootOwner, FilesAndFlagsMadeAsRootBelongToTheFolderOwner) {
    write_file(t_ / "src/139c0003.out", packet_of({"new for 3"}));
    write_file(t_ / "src/139c0003.flo", "^" + t_ / "src/nothing.txt\n");
    write_file(t_ / "src/139c0003.req", "FILES\n");
    write_file(t_ / "src/139c0002.out", packet_of({"more for 2"}));
    write_file(t_ / "dst/139c0002.out", packet_of({"old for 2"}));
    write_file(t_ / "src/139c0004.out", packet_of({"for busy 4"}));
    write_file(t_ / "dst/139c0004.bsy", "1\n");
    lay_out("WAIT 3");

    peers::Background run;
    ASSERT_TRUE(run.start({TARNWICK_BIN, t_ / "tarnwick.cfg"}, t_.path(), t_ / "run.out"));
    ASSERT_TRUE(peers::wait_for_file(t_ / "flags/task.01", 10000)) << read_file(t_ / "run.out");
    Ids task = ids_of(t_ / "flags/task.01");
    EXPECT_EQ(task.uid, owner_.uid) << "the task flag, while the run waits";
    EXPECT_EQ(task.gid, owner_.gid);
    EXPECT_EQ(run.wait(30000), 255) << read_file(t_ / "run.out");

    const std::string log = read_file(t_ / "log/tarnwick.log");
    EXPECT_EQ(list_dir(t_ / "src"), std::vector<std::string>{"139c0004.out"}) << log;
    EXPECT_EQ(list_dir(t_ / "dst"), (std::vector<std::string>{"139c0002.out", "139c0003.flo", "139c0003.out",
                                                              "139c0003.req", "139c0004.bsy"}))
        << log;
    for (const char* dir : {"dst", "flags", "log"}) {
        for (const std::string& name : list_dir(t_ / dir)) {
            Ids ids = ids_of(t_ / (std::string(dir) + "/" + name));
            EXPECT_EQ(ids.uid, owner_.uid) << dir << "/" << name;
            EXPECT_EQ(ids.gid, owner_.gid) << dir << "/" << name;
        }
    }
    EXPECT_EQ(owner_lines(log), 1) << log;
    EXPECT_NE(log.find(OWNER_LINE + owner_.user + ":" + owner_.group + "\n"), std::string::npos) << log;

    // The tosser and the mailer, as the owner, keep full use of what the run
    // made: a packet appended to, a flow line added, a request emptied.
    write_file(t_ / "more.pkt", "more");
    RunResult use = as_owner("cat '" + t_ / "more.pkt' >> '" + t_ / "dst/139c0003.out' && echo '" + t_ /
                             "src/other.txt' >> '" + t_ / "dst/139c0003.flo' && : > '" + t_ / "dst/139c0003.req'");
    EXPECT_EQ(use.exit_code, 0) << use.err;
}

// crashmail, as the owner, adds its netmail for a node to the packet the
// run made as root, and its echomail's attach line to the flow file.
TEST_F(RootOwner, CrashmailAppendsToThePacketAndFlowFileARootRunMade) {
    if (!have_program("crashmail")) GTEST_SKIP() << "crashmail not installed (tests/run-all.sh installs it)";
    write_file(t_ / "src/139c0003.out", packet_of({"moved as root"}));
    write_file(t_ / "src/139c0003.flo", t_ / "cm/keep.txt\n");
    lay_out("NOWAIT");
    RunResult run = run_tarnwick({t_ / "tarnwick.cfg"}, t_.path());
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(ids_of(t_ / "dst/139c0003.out").uid, owner_.uid);

    // crashmail as 2:5020/1 tosses netmail and echomail from 2:5020/9 for
    // 2:5020/3 into the destination, as a tosser writing straight into the
    // mailer's outbound does.
    const std::string cm = t_ / "cm";
    for (const char* d : {"inb", "tmp", "msg/net", "msg/bad", "msg/echo"}) make_dir(cm + "/" + d);
    Packet inbound;
    inbound.orig = {2, 5020, 9};
    inbound.dest = {2, 5020, 1};
    PacketMessage net = netmail("crashmail netmail");
    net.orig_node = 9;
    net.dest_node = 3;
    net.text = "\x01INTL 2:5020/3 2:5020/9\r\x01MSGID: 2:5020/9 00007001\r" + net.text;
    PacketMessage echo = netmail("crashmail echomail");
    echo.orig_node = 9;
    echo.dest_node = 1;
    echo.to = "All";
    echo.text = "AREA:TEST.ECHO\r\x01MSGID: 2:5020/9 00007002\r" + echo.text +
                "--- test\r * Origin: test (2:5020/9)\rSEEN-BY: 5020/1 9\r\x01PATH: 5020/9\r";
    inbound.messages = {net, echo};
    write_file(cm + "/inb/0000000a.pkt", make_packet(inbound));
    write_file(cm + "/a.prefs",
               "SYSOP \"Sysop A\"\nLOGFILE \"" + cm + "/crashmail.log\"\nLOGLEVEL 3\nDUPEFILE \"" + cm +
                   "/dupes\" 200\nDUPEMODE IGNORE\nLOOPMODE IGNORE\nDEFAULTZONE 2\nINBOUND \"" + cm +
                   "/inb\"\nOUTBOUND \"" + t_ / "dst" + "\"\nTEMPDIR \"" + cm + "/tmp\"\nCREATEPKTDIR \"" + cm +
                   "/tmp\"\nPACKETDIR \"" + cm + "/tmp\"\nSTATSFILE \"" + cm + "/stats\"\n" +
                   "AKA 2:5020/1\nNODE 2:5020/3 \"\" \"\" AUTOADD\nNODE 2:5020/9 \"\" \"\" AUTOADD\n"
                   "ROUTE \"2:5020/3\" \"2:5020/3\" 2:5020/1\n"
                   "NETMAIL \"NETMAIL\" 2:5020/1 MSG \"" + cm + "/msg/net\"\n"
                   "AREA \"BAD\" 2:5020/1 MSG \"" + cm + "/msg/bad\"\n"
                   "AREA \"TEST.ECHO\" 2:5020/1 MSG \"" + cm + "/msg/echo\"\nEXPORT 2:5020/3 2:5020/9\n");
    ASSERT_EQ(run_shell("chown -R " + std::to_string(owner_.uid) + ":" + std::to_string(owner_.gid) + " '" + cm + "'")
                  .exit_code,
              0);
    RunResult toss = as_owner("timeout 60 crashmail SETTINGS '" + cm + "/a.prefs' TOSS SCAN </dev/null");
    ASSERT_EQ(toss.exit_code, 0) << toss.out;
    const std::string cm_log = read_file(cm + "/crashmail.log");

    PacketCheck packet = check_packet(read_file(t_ / "dst/139c0003.out"));
    ASSERT_TRUE(packet.ok) << packet.error << "\n" << toss.out << cm_log;
    EXPECT_EQ(packet.subjects, (std::vector<std::string>{"moved as root", "Test crashmail netmail"}))
        << toss.out << cm_log;
    std::vector<std::string> flow = text_lines(read_file(t_ / "dst/139c0003.flo"));
    ASSERT_EQ(flow.size(), 2u) << toss.out << cm_log;
    EXPECT_EQ(flow[0], t_ / "cm/keep.txt");
    EXPECT_EQ(flow[1].rfind("^" + cm + "/tmp/", 0), 0u) << flow[1];
}

// The system-call filter of a sandbox refuses chown (EPERM) even to root: the
// run makes its files as before, and says nothing of it.
#if defined(__x86_64__)
constexpr unsigned AUDIT_ARCH_HERE = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned AUDIT_ARCH_HERE = AUDIT_ARCH_AARCH64;
#else
constexpr unsigned AUDIT_ARCH_HERE = 0;
#endif

// Runs the program in cwd under a filter that refuses every chown call with
// EPERM; its exit code, -1 when it did not end normally.
int run_without_chown(const std::vector<std::string>& args, const std::string& cwd) {
    std::vector<unsigned> refused = {SYS_fchown, SYS_fchownat};
#ifdef SYS_chown
    refused.push_back(SYS_chown);
#endif
#ifdef SYS_lchown
    refused.push_back(SYS_lchown);
#endif
    std::vector<sock_filter> prog = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_HERE, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
    };
    for (std::size_t i = 0; i < refused.size(); ++i) {
        prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, refused[i], static_cast<unsigned char>(refused.size() - i), 0));
    }
    prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)));
    sock_fprog fprog{static_cast<unsigned short>(prog.size()), prog.data()};

    std::vector<std::string> argv = {TARNWICK_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargs;
    for (std::string& a : argv) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        if (chdir(cwd.c_str()) != 0) _exit(126);
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) _exit(125);
        if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) != 0) _exit(125);
        execv(cargs[0], cargs.data());
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(RootOwner, ARefusedChownIsHarmlessAndSilent) {
    if (AUDIT_ARCH_HERE == 0) GTEST_SKIP() << "no system-call filter written for this machine";
    write_file(t_ / "src/139c0003.out", packet_of({"new for 3"}));
    write_file(t_ / "src/139c0003.flo", "^" + t_ / "src/nothing.txt\n");
    lay_out("NOWAIT");
    int rc = run_without_chown({t_ / "tarnwick.cfg"}, t_.path());
    ASSERT_NE(rc, 125) << "the machine refused the filter";
    EXPECT_EQ(rc, 0);
    const std::string log = read_file(t_ / "log/tarnwick.log");
    EXPECT_TRUE(list_dir(t_ / "src").empty()) << log;
    EXPECT_EQ(check_packet(read_file(t_ / "dst/139c0003.out")).subjects, std::vector<std::string>{"new for 3"});
    EXPECT_EQ(ids_of(t_ / "dst/139c0003.out").uid, 0u) << "the chown was refused";
    EXPECT_EQ(owner_lines(log), 0) << log;
    for (const std::string& line : text_lines(log)) EXPECT_NE(line[0], '!') << line;
}

// Run as the folders' owner, the files are the owner's without a chown, and
// nothing is said of owners.
TEST_F(RootOwner, RunAsTheOwnerSaysNothingOfOwners) {
    write_file(t_ / "src/139c0003.out", packet_of({"new for 3"}));
    lay_out("NOWAIT");
    RunResult run = as_owner(std::string(TARNWICK_BIN) + " '" + t_ / "tarnwick.cfg' >/dev/null 2>&1");
    EXPECT_EQ(run.exit_code, 0);
    const std::string log = read_file(t_ / "log/tarnwick.log");
    EXPECT_EQ(ids_of(t_ / "dst/139c0003.out").uid, owner_.uid) << log;
    EXPECT_EQ(owner_lines(log), 0) << log;
}

}  // namespace
