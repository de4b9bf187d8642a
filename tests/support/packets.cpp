// Type-2 packets for fixtures: writing, strict reading, and a crashmail toss.
#include "support/packets.h"

#include <cstdio>
#include <cstdlib>

#include "store/le.h"
#include "support/test_support.h"

namespace {

constexpr std::size_t HEADER_SIZE = 58;
// Byte offsets of the 16-bit header fields that make_packet() and read_packet() share; a change
// here moves both sides together, so a round trip would not reveal a wrong offset.
constexpr std::size_t PKT_ORIG_NODE = 0;
constexpr std::size_t PKT_DEST_NODE = 2;
constexpr std::size_t PKT_YEAR = 4;
constexpr std::size_t PKT_TYPE = 18;
constexpr std::size_t PKT_ORIG_NET = 20;
constexpr std::size_t PKT_DEST_NET = 22;
constexpr std::size_t PKT_ORIG_ZONE = 34;
constexpr std::size_t PKT_DEST_ZONE = 36;
constexpr std::size_t MSG_FIXED = 14;  // type, nodes, nets, attribute, cost
// The date has a fixed width, unlike the texts behind it: up to 19 characters and zeros to fill
// when written here.
constexpr std::size_t DATE_SIZE = 20;

// Overwrites two bytes in place and does not grow the string, so s must already reach to at + 2.
void put16(std::string& s, std::size_t at, uint16_t v) {
    put_le16(reinterpret_cast<unsigned char*>(&s[at]), v);
}

// Does no bounds check; read_packet() compares the size with the position before each group of
// reads.
uint16_t get16(const std::string& s, std::size_t at) {
    return le16(reinterpret_cast<const unsigned char*>(&s[at]));
}

// A zero-terminated field of at most limit bytes (the zero included) at pos.
bool take_field(const std::string& b, std::size_t& pos, std::size_t limit, std::string* out) {
    // The limit counts the zero: with 36, a field at 100 may have its zero at 135 but not at 136,
    // so it holds 35 characters at most. A limit of 0 means none. On failure neither pos nor *out
    // has changed.
    std::size_t end = b.find('\0', pos);
    if (end == std::string::npos || (limit != 0 && end - pos + 1 > limit)) return false;
    *out = b.substr(pos, end - pos);
    pos = end + 1;
    return true;
}

}  // namespace

// Whole lines are added until text_bytes is reached, so the text may end up longer. For tag "A-0"
// the first line has 12 bytes and each further one 18: asking for 40 gives 12, 30, then 48.
PacketMessage netmail(const std::string& tag, std::size_t text_bytes) {
    PacketMessage m;
    m.subject = "Test " + tag;
    m.text = "Message " + tag + "\r";
    while (m.text.size() < text_bytes) m.text += "Line of " + tag + " text.\r";
    return m;
}

// Header bytes not set here stay zero. The lengths of to, from and subject are not checked, so a
// name of 36 characters is written in full and read_packet() then refuses the packet.
std::string make_packet(const Packet& p) {
    std::string b(HEADER_SIZE, '\0');
    put16(b, PKT_ORIG_NODE, p.orig.node);
    put16(b, PKT_DEST_NODE, p.dest.node);
    put16(b, PKT_YEAR, 2020);
    put16(b, PKT_TYPE, 2);
    put16(b, PKT_ORIG_NET, p.orig.net);
    put16(b, PKT_DEST_NET, p.dest.net);
    put16(b, PKT_ORIG_ZONE, p.orig.zone);
    put16(b, PKT_DEST_ZONE, p.dest.zone);
    for (const PacketMessage& m : p.messages) {
        std::string h(MSG_FIXED, '\0');
        put16(h, 0, 2);
        put16(h, 2, m.orig_node);
        put16(h, 4, m.dest_node);
        put16(h, 6, m.orig_net);
        put16(h, 8, m.dest_net);
        put16(h, 10, m.attribute);
        put16(h, 12, m.cost);
        b += h;
        // Cut to 19 characters before the padding, so at least one zero always closes the field.
        std::string date = m.date.substr(0, DATE_SIZE - 1);
        date.resize(DATE_SIZE, '\0');
        b += date;
        // The zeros are added as single characters; a string literal "\0" would add nothing. A
        // zero inside one of the texts would end that field early and shift the ones behind it.
        b += m.to + '\0' + m.from + '\0' + m.subject + '\0' + m.text + '\0';
    }
    b += std::string(2, '\0');
    return b;
}

// *out is written only after the whole packet has passed, so a refused packet leaves the caller's
// copy as it was. The smallest one accepted is 60 bytes: the header and an end marker.
bool read_packet(const std::string& b, Packet* out, std::string* error) {
    auto bad = [error](const std::string& why) {
        if (error != nullptr) *error = why;
        return false;
    };
    if (b.size() < HEADER_SIZE + 2) return bad("shorter than a header and an end marker");
    if (get16(b, PKT_TYPE) != 2) return bad("packet type is not 2");
    Packet p;
    p.orig = {get16(b, PKT_ORIG_ZONE), get16(b, PKT_ORIG_NET), get16(b, PKT_ORIG_NODE)};
    p.dest = {get16(b, PKT_DEST_ZONE), get16(b, PKT_DEST_NET), get16(b, PKT_DEST_NODE)};
    std::size_t pos = HEADER_SIZE;
    for (;;) {
        if (pos + 2 > b.size()) return bad("no end marker at byte " + std::to_string(pos));
        uint16_t type = get16(b, pos);
        if (type == 0) {
            // The end marker must be the last two bytes of the file. This catches messages added
            // behind the old marker when they should have been written over it.
            if (pos + 2 != b.size()) return bad("bytes behind the end marker at " + std::to_string(pos));
            break;
        }
        if (type != 2) return bad("message type " + std::to_string(type) + " at byte " + std::to_string(pos));
        // The fixed part and the date take 34 bytes; checking them together keeps the get16()
        // calls below inside the string.
        if (pos + MSG_FIXED + DATE_SIZE > b.size()) return bad("message header cut at byte " + std::to_string(pos));
        PacketMessage m;
        m.orig_node = get16(b, pos + 2);
        m.dest_node = get16(b, pos + 4);
        m.orig_net = get16(b, pos + 6);
        m.dest_net = get16(b, pos + 8);
        m.attribute = get16(b, pos + 10);
        m.cost = get16(b, pos + 12);
        std::size_t date_at = pos + MSG_FIXED;
        m.date = b.substr(date_at, DATE_SIZE);
        // A date that fills all 20 bytes without a zero is kept whole; otherwise the padding is
        // dropped, so a date written by make_packet() compares equal again.
        m.date.resize(m.date.find('\0') == std::string::npos ? DATE_SIZE : m.date.find('\0'));
        pos = date_at + DATE_SIZE;
        // The calls must stay in this order, as each moves pos to the next field. After a failure
        // pos still stands at the field that could not be taken, which is the byte reported.
        if (!take_field(b, pos, 36, &m.to) || !take_field(b, pos, 36, &m.from) ||
            !take_field(b, pos, 72, &m.subject) || !take_field(b, pos, 0, &m.text)) {
            return bad("message fields cut near byte " + std::to_string(pos));
        }
        p.messages.push_back(m);
    }
    if (out != nullptr) *out = p;
    return true;
}

// Returns -2 when crashmail is not installed, -1 when it refused the packet or gave no count, and
// otherwise the number of messages it read. Configuration, inbound and message areas all lie in a
// temporary folder, so no real setup is touched.
int crashmail_read_count(const std::string& bytes, std::string* report) {
    if (!have_program("crashmail")) return -2;
    TempDir v;
    for (const char* d : {"inb", "tmp", "pkt", "msg", "msg/net", "msg/bad"}) make_dir(v / d);
    // The / of the path expressions binds tighter than +, so each path is complete before it is
    // joined to the text.
    std::string prefs = "SYSOP \"Validator\"\nLOGFILE \"" + v / "val.log" +
                        "\"\nLOGLEVEL 3\nDUPEFILE \"" + v / "dupes" +
                        "\" 200\nDUPEMODE IGNORE\nLOOPMODE IGNORE\nDEFAULTZONE 2\nINBOUND \"" + v / "inb" +
                        "\"\nOUTBOUND \"" + v / "tmp" + "\"\nTEMPDIR \"" + v / "tmp" + "\"\nCREATEPKTDIR \"" +
                        v / "pkt" + "\"\nPACKETDIR \"" + v / "pkt" + "\"\nSTATSFILE \"" + v / "stats" +
                        "\"\nNOROUTE\nIMPORTEMPTYNETMAIL\n"
                        "PACKER \"ZIP\" \"/usr/bin/zip -j %a %f\" \"/usr/bin/unzip -j %a\" \"PK\"\n"
                        "AKA 2:5020/2\nNETMAIL \"NETMAIL\" 2:5020/2 MSG \"" +
                        v / "msg/net" + "\"\nAREA \"BAD\" 2:5020/2 MSG \"" + v / "msg/bad" + "\"\n";
    write_file(v / "v.prefs", prefs);
    write_file(v / "inb/00000001.pkt", bytes);
    // The inner limit of 60 seconds is below the 90 for the whole run, so timeout ends a hanging
    // crashmail first. Input from /dev/null keeps it from waiting for a key.
    RunResult r = run_shell("timeout 60 crashmail SETTINGS " + v / "v.prefs" + " TOSSFILE " + v / "inb/00000001.pkt" +
                                " NOSECURITY </dev/null",
                            v.path(), 90);
    std::string all = r.out + r.err + read_file(v / "val.log");
    if (report != nullptr) *report = all;
    // The verdict comes from the output and the log, not from the exit code. A run that was cut
    // off prints no "Read messages: " and so counts as a refusal below.
    if (all.find(".bad") != std::string::npos || all.find("unexpected EOF") != std::string::npos) return -1;
    std::size_t at = all.find("Read messages: ");
    if (at == std::string::npos) return -1;
    // 15 is the length of "Read messages: ", so the conversion starts at the number and stops at
    // the first character that is no digit.
    return std::atoi(all.c_str() + at + 15);
}
