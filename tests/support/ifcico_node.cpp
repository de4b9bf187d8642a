// ifcico with a private configuration, for tests.
#include "support/ifcico_node.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "support/binkd_nodes.h"
#include "support/test_support.h"

namespace peers {

namespace {

constexpr int IFCICO_TIMEOUT_S = 60;  // a refused call takes well under a second

// A loopback port that refuses connections for as long as the socket is
// open: bound, never listening, so nobody else can listen there meanwhile.
// -1 when none could be had.
int refusing_port(int* fd_out) {
    // Close-on-exec keeps the socket out of the programs a test starts. On success the caller owns
    // the descriptor and must close it; on failure fd_out is not touched.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    // Port 0 lets the system choose a free port, and getsockname then reads back which one it was.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        return -1;
    }
    *fd_out = fd;
    return ntohs(a.sin_port);
}

// The address must be that of Node_A in the nodelist the constructor writes: zone 2, net 5020,
// node 1.
std::string config_text(const std::string& root, const std::string& outb, const std::string& log) {
    std::string c;
    c += "logfile " + log + "\n";
    c += "debugfile " + root + "/ifdebug\n";
    c += "verbose 0\n";
    c += "address 2:5020/1\n";
    c += "inbound " + root + "/inb\n";
    c += "listinbound " + root + "/inb\n";
    c += "protinbound " + root + "/inb\n";
    c += "outbound " + outb + "\n";
    c += "nodelist " + root + "/nl/nodelist\n";
    c += "database " + root + "/ifdbm\n";
    c += "sequencer " + root + "/seq\n";
    c += "options (time Any0000-2359) NoHold\n";
    c += "Name Node A\nLocation Test\nSysOp Sysop A\nPhone 00-0-0\nSpeed 14400\nFlags XA\n";
    return c;
}

}  // namespace

// Gives the full path in the packaged folder if the program can be run there, else the bare name
// for a search of the path, else an empty string.
std::string ifmail_program(const std::string& name) {
    const std::string debian = "/usr/lib/ifmail/" + name;
    if (::access(debian.c_str(), X_OK) == 0) return debian;
    return have_program(name) ? name : "";
}

// ifindex is needed because the constructor indexes the nodelist with it, and timeout because both
// programs are run under it.
bool have_ifcico() {
    return !ifmail_program("ifcico").empty() && !ifmail_program("ifindex").empty() && have_program("timeout");
}

IfcicoNode::IfcicoNode(const std::string& root)
    : root_(root), outb_(root + "/outb"), cfg_(root + "/ifcico.cfg"), log_(root + "/iflog") {
    for (const char* sub : {"outb", "inb", "nl"}) make_dir(root + "/" + sub);
    write_file(cfg_, config_text(root, outb_, log_));
    // A nodelist in its DOS form; every node of it speaks TCP (IBN).
    write_file(root + "/nl/nodelist",
               "Zone,2,Zone_2,Test,Zc,000-0-0,300,CM,XA\r\n"
               "Host,5020,Net_5020,Test,Nc,000-0-0,300,CM,XA\r\n"
               ",1,Node_A,Test,Sysop_A,000-0-0,300,CM,XA,IBN\r\n"
               ",2,Node_B,Test,Sysop_B,000-0-0,300,CM,XA,IBN\r\n\x1a");
    // The folders, config and nodelist must exist by now, since ifindex reads its paths from the
    // config and indexes the nodelist. The outer limit of 40 s leaves timeout's 30 s room to act
    // first.
    RunResult r = run_process({"timeout", "30", ifmail_program("ifindex"), "-I", cfg_}, root, {}, 40);
    // A zero exit code is not enough; the index file must be there too.
    ok_ = r.exit_code == 0 && file_exists(root + "/nl/index.pag");
    if (!ok_) error_ = "ifindex failed: " + r.out + r.err + read_file(log_);
}

std::string IfcicoNode::flag(int node) const {
    return outb_ + "/" + node_base(node) + ".bsy";
}

IfcicoPoll IfcicoNode::poll(int node) {
    IfcicoPoll p;
    // A status file from an earlier call could hold this one back, so each poll starts without it.
    std::remove((outb_ + "/" + node_base(node) + ".sts").c_str());
    int fd = -1;
    int port = refusing_port(&fd);
    if (port < 0) {
        p.log = "no loopback port to refuse the call";
        return p;
    }
    // The log is kept from before the call so that only the text added since is judged.
    const std::string before = read_file(log_);
    char address[32];
    // Node 2 becomes "f2.n5020.z2", the domain form of 2:5020/2.
    std::snprintf(address, sizeof address, "f%d.n5020.z2", node);
    // The refusing socket stays open until the run is over, or another process could take the port
    // and answer. The limits are staggered: a signal at 60 s, a kill at 65 s, and run_process's
    // own limit at 70 s.
    RunResult r = run_process({"timeout", "-k", "5", std::to_string(IFCICO_TIMEOUT_S), ifmail_program("ifcico"), "-I",
                               cfg_, "-a", "127.0.0.1:" + std::to_string(port), address},
                              root_, {}, IFCICO_TIMEOUT_S + 10);
    ::close(fd);
    p.exit_code = r.exit_code;
    std::string after = read_file(log_);
    // If the log no longer begins with its old text, it was not merely appended to, and the whole
    // of it is taken.
    p.log = after.compare(0, before.size(), before) == 0 ? after.substr(before.size()) : after;
    p.locked = p.log.find(" locked") != std::string::npos;
    p.called = p.log.find("calling ") != std::string::npos;
    return p;
}

}  // namespace peers
