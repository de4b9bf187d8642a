// Mail a tosser would leave and what must arrive of it: bundles made with the
// real archivers, and an account of every message token seen in packets and
// bundle members, so a test can demand each exactly once.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "support/packets.h"
#include "support/peer_tools.h"

namespace peers {

// Makes a mail bundle at archive from the named members (name -> bytes),
// written with a fixed time into stage (a folder of the caller's) first.
bool make_bundle(ArcFormat f, const std::string& archive, const std::string& stage,
                 const std::map<std::string, std::string>& members, std::string* log = nullptr);

// Writes packets (from 2:5020/1 to 2:5020/2) and bundles in which every
// message carries a new token, and remembers every token written. Member packets of bundles get names unique
// over the writer's life ("%08x.pkt" counting up from member_base).
class MailWriter {
public:
    MailWriter(const std::string& prefix, unsigned member_base);
    // The bytes of a new packet of n messages.
    std::string packet(int n);
    // n packed messages and an end marker, as a tosser writes them over the
    // end marker of a packet it adds to.
    std::string more_messages(int n);
    // A bundle at archive of `members` member packets of `per` messages each.
    bool bundle(ArcFormat f, const std::string& archive, const std::string& stage, int members, int per,
                std::string* log = nullptr);

    std::vector<std::string> tokens;        // every token written, in order
    std::vector<std::string> member_names;  // of the last bundle, in the order given to the archiver

private:
    std::vector<PacketMessage> next_messages(int n);
    std::string prefix_;
    unsigned next_member_;
    long next_token_ = 0;
};

struct MailSeen {
    std::map<std::string, int> tokens;   // token -> times seen
    std::vector<std::string> problems;   // broken packets, failed testers, ...
    int packets = 0;                     // packet files read (members included)
    int bundles = 0;
    int members = 0;
    int crashmail_read = 0;              // messages crashmail read, when asked
};

// Reads one packet file strictly and counts its tokens; with_crashmail, it
// is tossed by crashmail too (where installed) and its count added.
void see_packet(const std::string& path, MailSeen& seen, bool with_crashmail = false);
// Tests a bundle with its real tester, unpacks it into unpack_dir and reads
// every member packet. Member names must be unique within the bundle.
void see_bundle(const std::string& path, const std::string& unpack_dir, MailSeen& seen,
                bool with_crashmail = false);

// "" when every expected token was seen exactly once and nothing else was;
// otherwise a description of what was lost, doubled or unexpected.
std::string exactly_once(const MailSeen& seen, const std::vector<std::string>& expected);

}  // namespace peers
