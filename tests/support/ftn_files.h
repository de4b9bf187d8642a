// Test helpers for the contents of outbound folders: type-2 packets made and
// read strictly, flow and request lines, mail bundles made and checked by the
// real archivers, and an inventory of everything a destination outbound holds.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "support/peer_tools.h"
#include "support/test_support.h"

// A type-2 packet (support/packets.h) with one message per subject; each text
// is "<subject> body".
std::string packet_of(const std::vector<std::string>& subjects);

struct PacketCheck {
    bool ok = false;
    std::string error;                  // why it is no sound packet
    std::vector<std::string> subjects;  // of the messages read before any error
};

// Reads a packet strictly (support/packets.h: read_packet).
PacketCheck check_packet(const std::string& bytes);


std::string lower(std::string s);

// How often needle occurs in hay (overlapping occurrences counted once each).
std::size_t count_of(const std::string& hay, const std::string& needle);

using BundleFormat = peers::ArcFormat;

// Makes an archive of the members (name -> content, names of at most 12
// characters) with the real archiver of the format (support/mail_check.h);
// false with why set.
bool make_bundle(BundleFormat f, const std::string& path, const std::map<std::string, std::string>& members,
                 std::string* why);

struct BundleCheck {
    bool ok = false;
    std::string error;
    BundleFormat format = BundleFormat::None;
    std::vector<std::string> members;  // lower-case names, in archive order
};

// Tests an archive with its real testers (support/peer_tools.h), and walks
// its structure up to the end marker, which the ARC and LZH testers do not
// insist on; lists its members.
BundleCheck check_bundle(const std::string& path);

// What one outbound folder holds.
struct Inventory {
    // "msg:<subject>" per packet message, "line:<line>" per flow-file line
    // (lower case; "#"/"^" lines naming a file in this folder count as
    // "bundle:<name>"), "req:<line>" per request line, "member:<name>" per
    // bundle member.
    std::map<std::string, int> counts;
    std::vector<std::string> errors;     // files that fail their reader, lines naming missing files
    std::vector<std::string> leftovers;  // busy flags, journals, flag temporaries
    std::vector<std::string> empty_bundles;
    // "#" lines naming a missing file in another folder: a bundle line
    // whose bundle was not there is kept as the tosser wrote it, and a
    // mailer drops it. Such a line carries no mail.
    std::vector<std::string> missing_bundle_lines;
    int packets = 0;
    int bundles = 0;
};

// Reads every file of the folder with its reader.
Inventory take_inventory(const std::string& dir);

// Whether the name is a mail bundle's: 8 characters, a dot, a day code and a
// digit.
bool is_bundle_name(const std::string& name);
