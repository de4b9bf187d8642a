// The README's worked setup (binkd and crashmail) run as written, on
// temporary folders: its marked blocks are taken from README.md itself, so
// that the README, the shipped files of example/worked and what runs here
// cannot drift apart. A command of a block that fails fails the test.
//
// The README marks each block it means to be run or copied with a comment
// on the line before the fence: "<!-- worked-setup: NAME -->" (the folders
// and files commands, and the files tarnwick.cfg, ftn-toss and binkd.cfg,
// which must equal the shipped example/worked/NAME) and "<!-- cron: package
// -->", "<!-- cron: source -->" (the cron lines).
//
// The one substitution, applied to the blocks and to the shipped files
// alike (longest first), puts the installed system's paths into the test's
// folder $T:
//   /usr/share/doc/tarnwick/examples  ->  $T/examples (the shipped example/
//                                         folder, substituted in turn)
//   /usr/local/bin/ftn-toss           ->  $T/bin/ftn-toss
//   /usr/bin/tarnwick                 ->  the built program (in the shipped
//                                         files and the package's cron line)
//   /usr/local/bin/tarnwick           ->  the built program (in the source
//                                         install's cron line only)
//   /etc/ftn                          ->  $T/etc/ftn
//   /var/spool/ftn, /var/lib/ftn, /var/log/ftn  ->  $T/spool, $T/lib, $T/log
//   uplink.example.org:24554          ->  127.0.0.1 and the uplink's port
// The commands of the blocks run as root, as a sysop types them; what the
// setup runs as ftn (crashmail, Tarnwick, binkd of node 2:5020/1, the cron
// lines) runs as ftn where that user exists, else as root (without the
// "-o ftn -g ftn" and "-o ftn -g adm" of the install lines; the test says so).
//
// What happens: a packet from the downlink 2:5020/3 (echomail of TEST.ECHO
// and netmail for the uplink) lies in binkd's inbound; ftn-toss tosses it
// with the shipped prefs and moves the tosser's outbound with the shipped
// configuration; the cron lines' commands run with cron's PATH; binkd of
// 2:5020/1, configured with the shipped lines, calls the uplink 2:5020/2 (a
// binkd on loopback), which must receive every message once, and which
// sends a packet of its own that binkd's exec line tosses with ftn-toss.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/binkd_nodes.h"
#include "support/mail_check.h"
#include "support/packets.h"
#include "support/peer_tools.h"
#include "support/test_support.h"

namespace {

using namespace peers;

const std::string SOURCE = TARNWICK_SOURCE_DIR;
const char* const UPLINK_HOST = "uplink.example.org:24554";

// The marked blocks of the README, by "kind: name".
std::map<std::string, std::string> marked_blocks(const std::string& readme, std::string* problems) {
    std::map<std::string, std::string> blocks;
    std::istringstream in(readme);
    std::string line, mark;
    while (std::getline(in, line)) {
        if (line.rfind("<!-- ", 0) == 0 && line.size() > 9 && line.compare(line.size() - 4, 4, " -->") == 0) {
            mark = line.substr(5, line.size() - 9);
            continue;
        }
        if (mark.empty()) continue;
        if (line.rfind("```", 0) != 0) {
            *problems += "the mark \"" + mark + "\" is not followed by a fenced block\n";
            mark.clear();
            continue;
        }
        std::string text;
        bool closed = false;
        while (std::getline(in, line)) {
            if (line.rfind("```", 0) == 0) {
                closed = true;
                break;
            }
            text += line + "\n";
        }
        if (!closed) *problems += "the block \"" + mark + "\" is not closed\n";
        if (blocks.count(mark) != 0) *problems += "the mark \"" + mark + "\" is there twice\n";
        blocks[mark] = text;
        mark.clear();
    }
    return blocks;
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
        s.replace(at, from.size(), to);
    }
    return s;
}

struct Substitution {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::string operator()(std::string s) const {
        for (const auto& [from, to] : pairs) s = replace_all(s, from, to);
        return s;
    }
};

// The first line of text that begins with prefix, split at blanks.
std::vector<std::string> words_of_line(const std::string& text, const std::string& prefix) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(prefix, 0) != 0) continue;
        std::istringstream words(line);
        std::vector<std::string> out;
        for (std::string w; words >> w;) out.push_back(w);
        return out;
    }
    return {};
}

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

int count_lines_with(const std::string& text, const std::string& needle) {
    int n = 0;
    for (const std::string& line : raw_lines(text)) n += line.find(needle) != std::string::npos ? 1 : 0;
    return n;
}

// A message of TEST.ECHO from node `from` of net 5020, as its tosser packs it.
PacketMessage echomail(const std::string& token, int from, unsigned msgid) {
    PacketMessage m = netmail(token);
    m.orig_node = static_cast<uint16_t>(from);
    m.dest_node = 1;
    m.to = "All";
    char kludge[64];
    std::snprintf(kludge, sizeof kludge, "\x01MSGID: 2:5020/%d %08x\r", from, msgid);
    m.text = "AREA:TEST.ECHO\r" + std::string(kludge) + m.text + "--- test\r * Origin: test (2:5020/" +
             std::to_string(from) + ")\rSEEN-BY: 5020/1 " + std::to_string(from) + "\r\x01PATH: 5020/" +
             std::to_string(from) + "\r";
    return m;
}

class WorkedSetup : public testing::Test {
protected:
    void SetUp() override {
        for (const char* p : {"binkd", "crashmail", "zip", "unzip", "timeout", "setpriv"}) {
            if (!have_program(p)) GTEST_SKIP() << p << " not installed (tests/run-all.sh installs it)";
        }
        if (geteuid() != 0) GTEST_SKIP() << "the setup's commands are a sysop's: they run as root";
        struct passwd* pw = getpwnam("ftn");
        as_ftn_ = pw != nullptr && run_shell("setpriv --reuid=ftn --regid=ftn --init-groups test -x " +
                                             std::string(TARNWICK_BIN)).exit_code == 0;
        if (!as_ftn_) std::cout << "[ NOTE     ] no user ftn: the setup's programs run as root\n";
        ASSERT_EQ(chmod(t_.path().c_str(), 0755), 0);

        std::string problems;
        blocks_ = marked_blocks(read_file(SOURCE + "/README.md"), &problems);
        ASSERT_EQ(problems, "");
        for (const char* name : {"worked-setup: folders", "worked-setup: files", "worked-setup: tarnwick.cfg",
                                 "worked-setup: ftn-toss", "worked-setup: binkd.cfg", "cron: package",
                                 "cron: source"}) {
            ASSERT_EQ(blocks_.count(name), 1u) << "README.md has no block marked \"" << name << "\"";
        }

        uplink_port_ = free_port();
        node_port_ = free_port();
        sub_.pairs = {{"/usr/share/doc/tarnwick/examples", t_ / "examples"},
                      {"/usr/local/bin/ftn-toss", t_ / "bin/ftn-toss"},
                      {"/etc/ftn", t_ / "etc/ftn"},
                      {"/var/spool/ftn", t_ / "spool"},
                      {"/var/lib/ftn", t_ / "lib"},
                      {"/var/log/ftn", t_ / "log"},
                      {UPLINK_HOST, "127.0.0.1:" + std::to_string(uplink_port_)}};
        if (!as_ftn_) sub_.pairs.insert(sub_.pairs.begin(), {{"-o ftn -g ftn ", ""}, {"-o ftn -g adm ", ""}});
        // Each install's path of the program only where that install is
        // meant: the shipped files are the package's.
        source_sub_ = sub_;
        sub_.pairs.insert(sub_.pairs.begin(), {"/usr/bin/tarnwick", TARNWICK_BIN});
        source_sub_.pairs.insert(source_sub_.pairs.begin(), {"/usr/local/bin/tarnwick", TARNWICK_BIN});
    }

    // A command line run as the setup's user (ftn, or root without it),
    // with the environment given.
    std::vector<std::string> as_user(std::vector<std::string> argv) const {
        if (!as_ftn_) return argv;
        std::vector<std::string> full = {"setpriv", "--reuid=ftn", "--regid=ftn", "--init-groups"};
        full.insert(full.end(), argv.begin(), argv.end());
        return full;
    }

    std::map<std::string, std::string> blocks_;
    Substitution sub_, source_sub_;  // for the package's install, for a source install
    TempDir t_;
    bool as_ftn_ = false;
    int uplink_port_ = 0, node_port_ = 0;
};

TEST_F(WorkedSetup, TheShippedFilesAreTheOnesTheReadmeShows) {
    for (const char* name : {"tarnwick.cfg", "ftn-toss", "binkd.cfg"}) {
        EXPECT_EQ(blocks_["worked-setup: " + std::string(name)], read_file(SOURCE + "/example/worked/" + name))
            << "README.md's block and example/worked/" << name << " differ";
    }
    // Every shipped file is one the files block installs, or binkd's lines.
    const std::string& files = blocks_["worked-setup: files"];
    for (const std::string& name : list_dir(SOURCE + "/example/worked")) {
        EXPECT_TRUE(name == "binkd.cfg" || files.find(" " + name + " ") != std::string::npos)
            << name << " is shipped but the README does not install it";
    }
    // The cron lines name the program by the full path of each install.
    EXPECT_EQ(words_of_line(blocks_["cron: package"], "*/").at(6), "/usr/bin/tarnwick");
    EXPECT_EQ(words_of_line(blocks_["cron: source"], "*/").at(6), "/usr/local/bin/tarnwick");
    EXPECT_NE(read_file(SOURCE + "/debian/tarnwick.examples").find("example/worked"), std::string::npos)
        << "the package does not ship the files the README copies from its examples";
}

TEST_F(WorkedSetup, MailTossedMovedAndSentAsTheReadmeSaysArrivesOnce) {
    // The shipped files, substituted, where the package puts them; the
    // folders a real system has already.
    make_dir(t_ / "examples/worked");
    for (const std::string& name : list_dir(SOURCE + "/example/worked")) {
        const std::string to = t_ / ("examples/worked/" + name);
        write_file(to, sub_(read_file(SOURCE + "/example/worked/" + name)));
        struct stat st{};
        ASSERT_EQ(stat((SOURCE + "/example/worked/" + name).c_str(), &st), 0);
        ASSERT_EQ(chmod(to.c_str(), st.st_mode & 0777), 0);
    }
    make_dir(t_ / "bin");
    make_dir(t_ / "etc");

    // The sysop's commands, as root.
    for (const char* block : {"worked-setup: folders", "worked-setup: files"}) {
        RunResult r = run_process({"/bin/sh", "-e", "-x", "-c", sub_(blocks_[block])}, t_.path());
        ASSERT_EQ(r.exit_code, 0) << block << ":\n" << r.err << r.out;
    }
    const std::string spool = t_ / "spool", inb = spool + "/inb", tosser = spool + "/tosser", outb = spool + "/outb";
    for (const std::string& d : {inb, tosser, outb, spool + "/flags", t_ / "lib"}) {
        ASSERT_EQ(list_dir(d).size(), d == t_ / "lib" ? 1u : 0u) << d;
    }

    // What the downlink 2:5020/3 sent: echomail of TEST.ECHO, which goes on
    // to the uplink, and netmail routed to it.
    std::vector<std::string> to_uplink;
    Packet from_downlink;
    from_downlink.orig = {2, 5020, 3};
    from_downlink.dest = {2, 5020, 1};
    for (int i = 0; i < 5; ++i) {
        std::string token = "worked-" + std::to_string(i);
        to_uplink.push_back(token);
        if (i < 3) {
            from_downlink.messages.push_back(echomail(token, 3, 0x3000u + static_cast<unsigned>(i)));
        } else {
            PacketMessage m = netmail(token);
            m.orig_node = 3;
            char msgid[64];
            std::snprintf(msgid, sizeof msgid, "\x01MSGID: 2:5020/3 %08x\r", 0x3100 + i);
            m.text = "\x01INTL 2:5020/2 2:5020/3\r" + std::string(msgid) + m.text;
            from_downlink.messages.push_back(m);
        }
    }
    write_file(inb + "/0000000a.pkt", make_packet(from_downlink));
    if (as_ftn_) {
        ASSERT_EQ(run_shell("chown ftn:ftn '" + inb + "/0000000a.pkt'").exit_code, 0);
    }

    // ftn-toss, as binkd's exec runs it: crashmail tosses, Tarnwick moves.
    const std::map<std::string, std::string> cron_env = {{"PATH", "/usr/bin:/bin"}, {"SHELL", "/bin/sh"}};
    const std::string tw_log = t_ / "log/tarnwick.log", cm_log = t_ / "log/crashmail.log";
    RunResult toss = run_process(as_user({t_ / "bin/ftn-toss"}), t_.path(), cron_env, 120);
    ASSERT_EQ(toss.exit_code, 0) << toss.out << toss.err << read_file(cm_log) << read_file(tw_log);
    EXPECT_TRUE(list_dir(inb).empty()) << "crashmail tossed the packet";
    EXPECT_NE(read_file(cm_log).find("Routed netmails:      2"), std::string::npos) << read_file(cm_log);
    // crashmail attached its bundle for the uplink with "^"; Tarnwick moved
    // its netmail packet and the flow file, and left the bundle where binkd
    // sends it from.
    const std::string nb = node_base(2);
    std::vector<std::string> flow = text_lines(read_file(outb + "/" + nb + ".flo"));
    ASSERT_EQ(flow.size(), 1u) << read_file(tw_log);
    ASSERT_EQ(flow[0].rfind("^" + tosser + "/", 0), 0u) << flow[0];
    const std::string bundle = flow[0].substr(tosser.size() + 2);
    std::vector<std::string> left = list_dir(tosser);
    std::erase(left, "cmindex");  // crashmail's own index of its bundles
    EXPECT_EQ(left, std::vector<std::string>{bundle});
    EXPECT_TRUE(file_exists(outb + "/" + nb + ".out")) << read_file(tw_log);
    EXPECT_NE(read_file(tw_log).find("Copy " + std::string("139C0002.OUT")), std::string::npos) << read_file(tw_log);
    EXPECT_EQ(read_file(tw_log).find("\n!"), std::string::npos) << read_file(tw_log);

    // The cron lines' commands, as their user, with cron's PATH: nothing is
    // left to move, and nothing fails.
    for (const char* block : {"cron: package", "cron: source"}) {
        const Substitution& install = std::string(block) == "cron: source" ? source_sub_ : sub_;
        std::vector<std::string> w = words_of_line(install(blocks_[block]), "*/");
        ASSERT_GE(w.size(), 7u) << blocks_[block];
        EXPECT_EQ(w[5], "ftn") << "the cron line's user";
        std::string command;
        for (std::size_t i = 6; i < w.size(); ++i) command += (i > 6 ? " " : "") + w[i];
        RunResult cron = run_process(as_user({"/bin/sh", "-c", command}), t_.path(), cron_env, 120);
        EXPECT_EQ(cron.exit_code, 0) << block << ": " << command << "\n" << read_file(tw_log);
    }
    EXPECT_EQ(count_lines_with(read_file(tw_log), "TRWK End "), 3) << read_file(tw_log);

    // binkd of 2:5020/1: what Debian's binkd.cfg has, for a node on loopback,
    // and the shipped lines. The uplink 2:5020/2 has a packet for it.
    const std::string node_dir = t_ / "binkd", up = t_ / "uplink";
    for (const char* d : {"binkd", "uplink/outb", "uplink/inb", "uplink/tmp"}) make_dir(t_ / d);
    std::vector<std::string> node_line = words_of_line(blocks_["worked-setup: binkd.cfg"], "node 2:5020/2@fidonet");
    ASSERT_EQ(node_line.size(), 4u) << "the uplink's node line: node ADDRESS HOST PASSWORD";
    ASSERT_EQ(node_line[2], UPLINK_HOST);
    const std::string password = node_line[3];
    write_file(node_dir + "/binkd.cfg",
               "sysname \"Node 1\"\nsysop \"Sysop of 2:5020/1\"\nlocation \"Test\"\nnodeinfo 115200,TCP,BINKP\n"
               "log " + node_dir + "/binkd.log\nloglevel 4\nconlog 0\npid-file " + node_dir + "/binkd.pid\n"
               "inbound " + inb + "\ninbound-nonsecure " + inb + "\nkill-old-bsy 12h\n"
               "iport " + std::to_string(node_port_) + "\nlisten 127.0.0.1\nbindaddr 127.0.0.1\n"
               "try 0\ncall-delay 1\nrescan-delay 1\n" + sub_(blocks_["worked-setup: binkd.cfg"]));
    write_file(up + "/binkd.cfg",
               "domain fidonet " + up + "/outb 2\naddress 2:5020/2@fidonet\nsysname \"Uplink\"\nsysop \"Sysop B\"\n"
               "location \"Test\"\nnodeinfo 115200,TCP,BINKP\nlog " + up + "/binkd.log\nloglevel 4\nconlog 0\n"
               "pid-file " + up + "/binkd.pid\ninbound " + up + "/inb\ninbound-nonsecure " + up + "/inb\n"
               "temp-inbound " + up + "/tmp\niport " + std::to_string(uplink_port_) +
               "\nlisten 127.0.0.1\nbindaddr 127.0.0.1\ntry 0\ncall-delay 1\nrescan-delay 1\n"
               "node 2:5020/1@fidonet 127.0.0.1:" + std::to_string(node_port_) + " " + password + "\n");
    Packet from_uplink;
    from_uplink.orig = {2, 5020, 2};
    from_uplink.dest = {2, 5020, 1};
    from_uplink.messages = {echomail("uplink-echo", 2, 0x2000u)};
    write_file(up + "/outb/" + node_base(1) + ".out", make_packet(from_uplink));
    if (as_ftn_) {
        ASSERT_EQ(run_shell("chown -R ftn:ftn '" + node_dir + "'").exit_code, 0);
    }

    // binkd.service's PATH, which its exec lines inherit.
    const std::map<std::string, std::string> service_env = {
        {"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"}};
    Background uplink;
    ASSERT_TRUE(uplink.start({"timeout", "-k", "5", "300", "binkd", "-s", "-q", up + "/binkd.cfg"}, up,
                             up + "/server.out"));
    ASSERT_TRUE(wait_listening(uplink_port_, 5000)) << read_file(up + "/server.out");
    int poll = run_spawned(as_user({"timeout", "-k", "5", "120", "binkd", "-p", "-q", "-P", "2:5020/2",
                                    node_dir + "/binkd.cfg"}),
                           node_dir, t_ / "poll.out", 130, service_env);
    uplink.stop(SIGTERM);
    const std::string node_log = read_file(node_dir + "/binkd.log");
    ASSERT_EQ(poll, 0) << read_file(t_ / "poll.out") << node_log;
    EXPECT_EQ(count_lines_with(node_log, "done (to 2:5020/2@fidonet, OK"), 1) << node_log;
    EXPECT_EQ(count_lines_with(node_log, "No such file"), 0) << node_log;

    // The uplink got every message once: the netmail packet Tarnwick moved,
    // the echomail bundle crashmail attached.
    MailSeen seen;
    for (const std::string& name : list_dir(up + "/inb")) {
        const std::string path = up + "/inb/" + name;
        if (ends_with(name, ".pkt")) {
            see_packet(path, seen, true);
        } else {
            EXPECT_EQ(name, bundle);
            see_bundle(path, t_ / "unpack", seen, true);
        }
    }
    for (const std::string& p : seen.problems) ADD_FAILURE() << p;
    EXPECT_EQ(seen.bundles, 1);
    EXPECT_EQ(exactly_once(seen, to_uplink), "");
    EXPECT_EQ(seen.crashmail_read, static_cast<int>(to_uplink.size()));
    EXPECT_FALSE(file_exists(tosser + "/" + bundle)) << "binkd deletes what was attached with ^ once it is sent";

    // binkd's exec line ran ftn-toss for the uplink's packet: crashmail put
    // it in TEST.ECHO and sent it on to the downlink, and Tarnwick moved that
    // into binkd's outbound.
    EXPECT_EQ(count_lines_with(read_file(tw_log), "TRWK End "), 4) << node_log << read_file(tw_log);
    std::string area;
    for (const std::string& name : list_dir(spool + "/msg/test.echo")) area += read_file(spool + "/msg/test.echo/" + name);
    EXPECT_NE(area.find("uplink-echo"), std::string::npos) << read_file(cm_log);
    std::vector<std::string> to_downlink = text_lines(read_file(outb + "/" + node_base(3) + ".flo"));
    ASSERT_EQ(to_downlink.size(), 1u) << read_file(tw_log) << read_file(cm_log);
    EXPECT_EQ(to_downlink[0].rfind("^" + tosser + "/", 0), 0u) << to_downlink[0];
    EXPECT_TRUE(ends_with(to_downlink[0], ".pkt")) << "the downlink gets bare packets: " << to_downlink[0];
    EXPECT_EQ(read_file(tw_log).find("\n!"), std::string::npos) << read_file(tw_log);
}

}  // namespace
