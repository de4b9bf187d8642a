// Two binkd nodes on 127.0.0.1 for tests: A (2:5020/1) calls B (2:5020/2).
// Each node has its own folder with outbound, inbounds, log and config;
// ports are picked free per pair.
#pragma once

#include <string>
#include <vector>

#include "support/peer_tools.h"

namespace peers {

struct BinkdNode {
    std::string name;     // "A" or "B"
    std::string address;  // "2:5020/1"
    std::string dir;      // the node's folder
    std::string outb;     // its zone-2 outbound (binkd's domain folder)
    std::string inbound;  // secure inbound: what a password session brings
    std::string log;
    std::string cfg;
    int port = 0;
};

// binkd's outbound base name of a node of net 5020: "139c" and the node in hex.
std::string node_base(int node);

class BinkdPair {
public:
    // Both nodes under root (a folder of the test's own). Lines in a_extra go
    // into A's config (such as "limit-rate all 3k *").
    BinkdPair(const std::string& root, const std::vector<std::string>& a_extra = {});
    ~BinkdPair();
    BinkdPair(const BinkdPair&) = delete;
    BinkdPair& operator=(const BinkdPair&) = delete;

    BinkdNode a, b;

    // Starts B's server and waits until it listens (new ports and a second
    // try when the first port was taken meanwhile); false when it never did.
    bool start_b();
    void stop_b();

    // One call from A to B (binkd -p -q -P 2:5020/2), to its end; false when
    // binkd hung past the time limit.
    bool poll_b();
    // The same, started in the background; the caller waits on it.
    bool start_poll_b(Background& p);

    // A's log lines that report a session with B done with OK, and the lines
    // of a file that was listed but missing.
    int sessions_ok() const;
    std::vector<std::string> missing_file_lines() const;
    // What binkd wrote on A's log since the pair started.
    std::string a_log() const { return read_file(a.log); }

private:
    std::string root_;
    std::vector<std::string> a_extra_;
    Background b_server_;
    void write_configs();
};

}  // namespace peers
