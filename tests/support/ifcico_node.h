// ifcico (Debian's package) as a second mailer beside Tarnwick: a private
// configuration, nodelist and BinkleyTerm-style outbound in a folder of the
// test's own, and polls of a node on a loopback port nobody listens on.
//
// ifcico judges the node's busy flag before it connects, so a poll at a
// refused port is enough to see what it made of a flag: honoured (exit 4,
// "locked"), or taken for stale, deleted, and the node called (exit 2,
// "calling" logged, the connection refused).
#pragma once

#include <string>

namespace peers {

// The path of one of ifcico's programs ("ifcico", "ifindex"): Debian keeps
// them in /usr/lib/ifmail, off PATH. "" when missing.
std::string ifmail_program(const std::string& name);
bool have_ifcico();

struct IfcicoPoll {
    int exit_code = -1;  // 4 when the node was locked, 2 when the call failed at the connect
    bool locked = false;  // "system ... locked" logged
    bool called = false;  // "calling ..." logged: it went on to connect
    std::string log;      // what this poll wrote on ifcico's log
};

class IfcicoNode {
public:
    // Node 2:5020/1 under root: root/ifcico.cfg, a nodelist of 2:5020/1 and
    // 2:5020/2 with its index, the outbound root/outb (zone 2, the own zone,
    // lies in it directly: 2:5020/2's files are 139c0002.*), an inbound and
    // the log. ok() tells whether the nodelist index was built.
    explicit IfcicoNode(const std::string& root);

    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    const std::string& outb() const { return outb_; }
    // The busy flag ifcico makes and checks for 2:5020/<node>.
    std::string flag(int node) const;

    // Polls 2:5020/<node> (ifcico -I CFG -a 127.0.0.1:PORT f<node>.n5020.z2)
    // to its end, with a time limit. The node's call status (.sts) of an
    // earlier poll is removed first, so no retry delay applies.
    IfcicoPoll poll(int node);

private:
    std::string root_, outb_, cfg_, log_;
    bool ok_ = false;
    std::string error_;
};

}  // namespace peers
