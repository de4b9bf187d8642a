// Two binkd nodes on loopback, configured per test.
#include "support/binkd_nodes.h"
#include "support/test_support.h"

#include <signal.h>

#include <cstdio>
#include <sstream>

namespace peers {

namespace {

// Counted in seconds and handed to the timeout tool as its limit; poll_b derives its own wait from
// it.
constexpr int BINKD_TIMEOUT_S = 60;  // the most one call may take

// Makes the node's folders at once but leaves port at 0, so a config written from the result needs
// write_configs to fill the port in first.
BinkdNode make_node(const std::string& root, const std::string& name, const std::string& address) {
    BinkdNode n;
    n.name = name;
    n.address = address;
    n.dir = root + "/" + name;
    n.outb = n.dir + "/outb";
    n.inbound = n.dir + "/inb";
    n.log = n.dir + "/binkd.log";
    n.cfg = n.dir + "/binkd.cfg";
    for (const char* sub : {"outb", "inb", "inb-ns", "tmp"}) make_dir(n.dir + "/" + sub);
    return n;
}

std::string config_text(const BinkdNode& self, const BinkdNode& peer, const std::vector<std::string>& extra) {
    std::string c;
    c += "domain fidonet " + self.outb + " 2\n";
    c += "address " + self.address + "@fidonet\n";
    c += "sysname \"Node " + self.name + "\"\n";
    c += "sysop \"Sysop " + self.name + "\"\n";
    c += "location \"Test\"\n";
    c += "nodeinfo 115200,TCP,BINKP\n";
    c += "log " + self.log + "\n";
    c += "loglevel 4\n";
    c += "conlog 0\n";
    c += "pid-file " + self.dir + "/binkd.pid\n";
    c += "inbound " + self.inbound + "\n";
    c += "inbound-nonsecure " + self.dir + "/inb-ns\n";
    c += "temp-inbound " + self.dir + "/tmp\n";
    c += "iport " + std::to_string(self.port) + "\n";
    c += "listen 127.0.0.1\n";
    c += "bindaddr 127.0.0.1\n";
    c += "try 0\n";
    c += "call-delay 1\n";
    c += "rescan-delay 1\n";
    for (const std::string& line : extra) c += line + "\n";
    c += "node " + peer.address + "@fidonet 127.0.0.1:" + std::to_string(peer.port) + " secret\n";
    return c;
}

}  // namespace

// 5020 is 0x139c, so node 10 gives "139c000a". The buffer has room for the prefix, eight hex
// digits and the terminator, the longest an int can print.
std::string node_base(int node) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "139c%04x", node);
    return buf;
}

BinkdPair::BinkdPair(const std::string& root, const std::vector<std::string>& a_extra)
    : root_(root), a_extra_(a_extra) {
    a = make_node(root, "A", "2:5020/1");
    b = make_node(root, "B", "2:5020/2");
    write_configs();
}

BinkdPair::~BinkdPair() {
    stop_b();
}

// Both ports are picked before either file is written, because each config names its own port in
// iport and the other node's port in its node line. Only A gets the extra lines.
void BinkdPair::write_configs() {
    a.port = free_port();
    b.port = free_port();
    write_file(a.cfg, config_text(a, b, a_extra_));
    write_file(b.cfg, config_text(b, a, {}));
}

bool BinkdPair::start_b() {
    for (int attempt = 0; attempt < 3; ++attempt) {
        // A retry rewrites both configs, not just B's, since A has to call the new port too.
        if (attempt > 0) write_configs();
        // The timeout tool ends a server that runs longer than 300 seconds, even if no test stops
        // it. A failed start returns at once; only a server that does not come to listen is tried
        // again.
        if (!b_server_.start({"timeout", "-k", "5", "300", "binkd", "-s", "-q", b.cfg}, b.dir, b.dir + "/server.out")) {
            return false;
        }
        // A listening port alone is no proof: another process may have taken it, with binkd gone
        // because it could not bind. Hence the second test that the server still runs.
        if (wait_listening(b.port, 5000) && b_server_.running()) return true;
        b_server_.stop(SIGTERM);
    }
    return false;
}

void BinkdPair::stop_b() {
    b_server_.stop(SIGTERM);
}

bool BinkdPair::poll_b() {
    Background p;
    if (!start_poll_b(p)) return false;
    // The tool sends its first signal at 60 s and kills 5 s later, so the wait is 60 * 1000 + 5000
    // = 65000 ms. A nonzero exit code gives false as well.
    int rc = p.wait(BINKD_TIMEOUT_S * 1000 + 5000);
    return rc == 0;
}

bool BinkdPair::start_poll_b(Background& p) {
    return p.start({"timeout", "-k", "5", std::to_string(BINKD_TIMEOUT_S), "binkd", "-p", "-q", "-P",
                    b.address, a.cfg},
                   a.dir, a.dir + "/poll.out");
}

int BinkdPair::sessions_ok() const {
    int n = 0;
    for (const std::string& line : raw_lines(a_log())) {
        // The "@" right behind the address keeps 2:5020/2 from matching a node such as 2:5020/20.
        // The whole log is counted, so the number grows over all calls of the pair.
        if (line.find("done (to " + b.address + "@fidonet, OK") != std::string::npos) ++n;
    }
    return n;
}

std::vector<std::string> BinkdPair::missing_file_lines() const {
    std::vector<std::string> out;
    for (const std::string& line : raw_lines(a_log())) {
        if (line.find("start_file_transfer") != std::string::npos && line.find("No such file") != std::string::npos) {
            out.push_back(line);
        }
    }
    return out;
}

}  // namespace peers
