// Test helpers for outbound contents: packets, flow and request lines, bundles
// made and checked by the real archivers, the inventory of an outbound folder.
#include "support/ftn_files.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>

#include "support/mail_check.h"
#include "support/packets.h"
#include "support/test_support.h"

namespace {


// The bytes go through unsigned char so that values from 0x80 up are not sign-extended: 0x60 0xEA
// gives 0xEA60. Both bytes must lie inside the string.
uint16_t le16_at(const std::string& b, std::size_t at) {
    return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}

// The low half comes first. The high half is widened to 32 bits before the shift, which would
// otherwise work on a signed int.
uint32_t le32_at(const std::string& b, std::size_t at) {
    return static_cast<uint32_t>(le16_at(b, at)) | (static_cast<uint32_t>(le16_at(b, at + 2)) << 16);
}

// Stops at a zero byte, after max characters or at the end of the data, so a name field without a
// terminator is still bounded.
std::string c_string(const std::string& b, std::size_t at, std::size_t max) {
    std::string r;
    for (std::size_t i = at; i < b.size() && i < at + max && b[i] != '\0'; ++i) r += b[i];
    return r;
}

// ARC: 0x1A, method (0 ends), name[13], packed size at 15; 25-byte headers for
// method 1, 29 for the others; the end marker 0x1A 0x00 is the last thing.
std::string walk_arc(const std::string& b, std::vector<std::string>& names) {
    // Like the other walkers, returns an empty string for a sound structure and otherwise the
    // reason, with the names found so far left in the list.
    std::size_t pos = 0;
    for (;;) {
        if (pos + 2 > b.size()) return "no end marker";
        if (static_cast<unsigned char>(b[pos]) != 0x1a) return "no member header at " + std::to_string(pos);
        int method = static_cast<unsigned char>(b[pos + 1]);
        if (method == 0) return pos + 2 == b.size() ? "" : "bytes behind the end marker";
        std::size_t header = method == 1 ? 25 : 29;
        if (pos + header > b.size()) return "member header cut short";
        names.push_back(lower(c_string(b, pos + 2, 13)));
        // The packed data is skipped, not unpacked: a 29-byte header at 0 with 100 packed bytes
        // puts the next header at 129. A size that points past the end shows up in the next round
        // as a missing end marker.
        pos += header + le32_at(b, pos + 15);
    }
}

// ARJ: headers 0x60 0xEA, basic header size (0 ends), the header, its CRC,
// extended headers; the first is the main header, every other one is followed
// by its packed data (size at 16 of the header).
std::string walk_arj(const std::string& b, std::vector<std::string>& names) {
    std::size_t pos = 0;
    bool main_header = true;
    for (;;) {
        if (pos + 4 > b.size()) return "no end header";
        // The two id bytes 0x60 0xEA read low byte first, hence 0xea60.
        if (le16_at(b, pos) != 0xea60) return "no header at " + std::to_string(pos);
        std::size_t size = le16_at(b, pos + 2);
        if (size == 0) {
            if (main_header) return "no main header";
            return pos + 4 == b.size() ? "" : "bytes behind the end header";
        }
        std::size_t base = pos + 4;
        // Besides the header itself this covers its 4-byte CRC and the 2-byte size of the first
        // extended header, which the loop below reads at once.
        if (base + size + 4 + 2 > b.size()) return "header cut short";
        // The first byte of the header is the length of its fixed part, and the name starts right
        // behind that.
        std::size_t first = static_cast<unsigned char>(b[base]);
        // base is already 4 bytes into the header, so offset 16 counted from the id is 12 here.
        uint32_t packed = le32_at(b, base + 12);
        if (!main_header) names.push_back(lower(c_string(b, base + first, size - first)));
        pos = base + size + 4;
        // Each round steps over a size field and, if it is not zero, that many bytes plus a 4-byte
        // CRC. The bounds test inside keeps the next size field within the data; a zero size ends
        // the chain.
        for (std::size_t ext = le16_at(b, pos); ; ext = le16_at(b, pos)) {
            pos += 2;
            if (ext == 0) break;
            pos += ext + 4;
            if (pos + 2 > b.size()) return "extended header cut short";
        }
        if (!main_header) pos += packed;
        main_header = false;
    }
}

// LZH: levels 0 and 1 (header size in byte 0, name in the header; level 1's
// packed size counts its extended headers) and 2 (16-bit header size, name in
// an extended header); a zero byte ends the archive.
std::string walk_lzh(const std::string& b, std::vector<std::string>& names) {
    std::size_t pos = 0;
    for (;;) {
        if (pos >= b.size()) return "no end byte";
        if (b[pos] == '\0') return pos + 1 == b.size() ? "" : "bytes behind the end byte";
        // 26 bytes reach through the first extended header size of level 2, at 24 and 25, the
        // furthest fixed field read below.
        if (pos + 26 > b.size()) return "member header cut short";
        // The method id has the form "-lh5-"; its two dashes and the "l" are what is tested.
        if (b[pos + 2] != '-' || b[pos + 3] != 'l' || b[pos + 6] != '-') return "no member header at " + std::to_string(pos);
        int level = static_cast<unsigned char>(b[pos + 20]);
        uint32_t packed = le32_at(b, pos + 7);
        if (level == 0 || level == 1) {
            std::size_t len = static_cast<unsigned char>(b[pos + 21]);
            names.push_back(lower(b.substr(pos + 22, len)));
            // The size byte does not count the first two bytes of the header, hence the 2: size 37
            // with 100 packed bytes advances by 139. The 16-bit size of level 2 counts the whole
            // header, so nothing is added there.
            pos += 2 + static_cast<unsigned char>(b[pos]) + packed;
        } else if (level == 2) {
            std::size_t header = le16_at(b, pos);
            if (pos + header > b.size()) return "member header cut short";
            std::string name;
            std::size_t ext = pos + 24;
            // A size covers the type byte, the data and the next size field. With size 10 the data
            // is 10 - 3 = 7 bytes, and the next size field lies 10 bytes behind this one. Type 1
            // carries the file name.
            for (std::size_t size = le16_at(b, ext); size != 0 && ext + size + 2 <= pos + header;) {
                std::size_t at = ext + 2;  // the extended header: type, data, next size
                if (b[at] == 1) name = b.substr(at + 1, size - 3);
                ext = at + size - 2;
                size = le16_at(b, ext);
            }
            names.push_back(lower(name));
            pos += header + packed;
        } else {
            return "header level " + std::to_string(level);
        }
    }
}

// ZIP: the end record, its comment, and nothing behind it.
std::string walk_zip(const std::string& b) {
    // Searching from the back finds the last end record, not one inside an archive stored as a
    // member.
    std::size_t at = b.rfind(std::string("PK\x05\x06", 4));
    if (at == std::string::npos || at + 22 > b.size()) return "no end record";
    // The record has 22 fixed bytes, with the comment length at 20. A record at 100 with a 5-byte
    // comment must end the file at 127.
    if (at + 22 + le16_at(b, at + 20) != b.size()) return "bytes behind the end record";
    return "";
}

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

std::string packet_of(const std::vector<std::string>& subjects) {
    Packet p;
    for (const std::string& s : subjects) {
        PacketMessage m;
        m.subject = s;
        // The text ends in a carriage return, the line end of packet messages.
        m.text = s + " body\r";
        p.messages.push_back(m);
    }
    return make_packet(p);
}

PacketCheck check_packet(const std::string& bytes) {
    PacketCheck r;
    Packet p;
    r.ok = read_packet(bytes, &p, &r.error);
    // Subjects are copied whether or not the read succeeded, so a broken packet still shows what
    // was read from it.
    for (const PacketMessage& m : p.messages) r.subjects.push_back(m.subject);
    return r;
}

std::string lower(std::string s) {
    // tolower is undefined for negative values, which a plain char above 0x7F can have.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::size_t count_of(const std::string& hay, const std::string& needle) {
    // An empty needle would match at every position, so it counts as absent.
    if (needle.empty()) return 0;
    std::size_t n = 0;
    for (std::size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
    return n;
}

bool make_bundle(BundleFormat f, const std::string& path, const std::map<std::string, std::string>& members,
                 std::string* why) {
    // The members are staged beside the archive and removed again even when the archiver failed.
    // An error in that removal is ignored; the result speaks for the archiver alone.
    std::string stage = path + ".members";
    bool ok = peers::make_bundle(f, path, stage, members, why);
    std::error_code ec;
    std::filesystem::remove_all(stage, ec);
    return ok;
}

BundleCheck check_bundle(const std::string& path) {
    BundleCheck c;
    std::string b = read_file(path);
    c.format = peers::detect_format(b);
    if (c.format == BundleFormat::None) {
        c.error = "not an archive of the four formats";
        return c;
    }
    std::string log;
    if (!peers::test_archive(c.format, path, &log)) {
        // The tester's output is cut to 600 characters to keep the message readable.
        c.error = std::string(peers::format_name(c.format)) + " tester failed: " + log.substr(0, 600);
        return c;
    }
    std::string walk;
    switch (c.format) {
        case BundleFormat::Arc: walk = walk_arc(b, c.members); break;
        case BundleFormat::Arj: walk = walk_arj(b, c.members); break;
        case BundleFormat::Lzh: walk = walk_lzh(b, c.members); break;
        default:
            walk = walk_zip(b);
            // walk_zip looks only at the end record, so the names come from the archiver's own
            // listing. An empty listing is an error, but does not replace a reason the walk
            // already gave.
            for (const std::string& n : peers::list_archive(c.format, path)) c.members.push_back(lower(n));
            if (walk.empty() && c.members.empty()) walk = "no members listed";
    }
    if (!walk.empty()) {
        c.error = std::string(peers::format_name(c.format)) + ": " + walk;
        return c;
    }
    c.ok = true;
    return c;
}

bool is_bundle_name(const std::string& name) {
    static const char* const days[] = {"su", "mo", "tu", "we", "th", "fr", "sa"};
    // Eight characters, the dot and three of extension make 12, which also makes the indexing
    // below valid.
    if (name.size() != 12 || name[8] != '.') return false;
    std::string ext = lower(name.substr(9));
    // The last character may be a letter as well as a digit, so "0001fffe.moa" passes like
    // "0001fffe.mo0".
    if (!std::isalnum(static_cast<unsigned char>(ext[2]))) return false;
    return std::any_of(std::begin(days), std::end(days), [&](const char* d) { return ext.compare(0, 2, d) == 0; });
}

Inventory take_inventory(const std::string& dir) {
    Inventory inv;
    // The closing slash lets the folder be compared with the path part of a flow line. dir must
    // not be empty, as back() needs a character.
    std::string folder = dir.back() == '/' ? dir : dir + "/";
    for (const std::string& name : list_dir(dir)) {
        std::string path = folder + name;
        std::string low = lower(name);
        // An extension is taken only behind an eight-character stem; other names get an empty one
        // and match no branch that tests it.
        std::string ext = low.size() > 9 && low[8] == '.' ? low.substr(9) : "";
        if (ends_with(low, ".bsy") || ends_with(low, ".twj") || low.rfind("tarnwick.", 0) == 0) {
            inv.leftovers.push_back(name);
        } else if (ext.size() == 3 && ext.substr(1) == "ut") {
            // A packet that fails its check is still counted, as are the subjects read from it.
            ++inv.packets;
            PacketCheck p = check_packet(read_file(path));
            if (!p.ok) inv.errors.push_back(name + ": " + p.error);
            for (const std::string& s : p.subjects) ++inv.counts["msg:" + s];
        } else if (ext.size() == 3 && ext.substr(1) == "lo") {
            for (const std::string& line : text_lines(read_file(path))) {
                if (line[0] == '~') continue;  // sent
                std::string target = line[0] == '#' || line[0] == '^' ? line.substr(1) : line;
                std::size_t slash = target.rfind('/');
                // The comparison is exact text, letter case included, so a flow line counts as a
                // bundle here only if it spells the folder as dir does.
                if (slash != std::string::npos && target.substr(0, slash + 1) == folder) {
                    // A missing file is reported as an error and its line is counted all the same.
                    if (!file_exists(target)) inv.errors.push_back(name + ": line names a missing file: " + line);
                    ++inv.counts["bundle:" + lower(target.substr(slash + 1))];
                } else if (line[0] == '#' && slash != std::string::npos && !file_exists(target)) {
                    inv.missing_bundle_lines.push_back(line);
                } else {
                    // Takes the remaining lines, prefix included: files elsewhere that exist, "^"
                    // lines even when their file is missing, and names without a slash.
                    ++inv.counts["line:" + lower(line)];
                }
            }
        } else if (ext == "req") {
            for (const std::string& line : text_lines(read_file(path))) ++inv.counts["req:" + lower(line)];
        } else if (is_bundle_name(name)) {
            // An empty bundle is listed apart, before the archive check, which would report it as
            // no archive.
            if (file_size(path) == 0) {
                inv.empty_bundles.push_back(name);
                continue;
            }
            ++inv.bundles;
            BundleCheck c = check_bundle(path);
            if (!c.ok) inv.errors.push_back(name + ": " + c.error);
            for (const std::string& m : c.members) ++inv.counts["member:" + m];
        }
    }
    return inv;
}
