// Archives for the bundle tests: made by the real archivers at test time,
// built by hand where a test needs bytes no archiver writes, and checked and
// listed by the real testers. Every archiver call runs under timeout with
// its input from /dev/null.
#pragma once

#include <sys/stat.h>
#include <utime.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "platform/fault/dos_fault.h"
#include "support/test_support.h"

enum class Arch { Arc, Arj, Lzh0, Lzh1, Lzh2, Zip, ZipDescriptors };

inline const char* arch_name(Arch a) {
    switch (a) {
        case Arch::Arc: return "ARC";
        case Arch::Arj: return "ARJ";
        case Arch::Lzh0: return "LZH0";
        case Arch::Lzh1: return "LZH1";
        case Arch::Lzh2: return "LZH2";
        case Arch::Zip: return "ZIP";
        case Arch::ZipDescriptors: return "ZIPDD";
    }
    return "?";
}

struct Member {
    std::string name;
    std::string data;
};

// Text that compresses (a member packed by the archiver's own method).
inline std::string compressible(int lines, const std::string& word) {
    std::string s;
    for (int i = 0; i < lines; ++i) s += word + " line " + std::to_string(i) + "\n";
    return s;
}

// Bytes that do not compress (the archivers store them).
inline std::string incompressible(std::size_t n, uint32_t seed) {
    std::string s(n, '\0');
    for (char& c : s) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 24);
    }
    return s;
}

// The output side of most tests: a compressed, a stored and an empty member.
inline std::vector<Member> old_members() {
    return {{"a.txt", compressible(400, "alpha")}, {"b.bin", incompressible(3000, 7)}, {"c.txt", ""}};
}

// The input side: members that sort after the old ones.
inline std::vector<Member> new_members() {
    return {{"d.txt", compressible(300, "delta")}, {"e.bin", incompressible(20000, 11)}};
}

// A fault at the nth call of op / a write at the nth call that stores only
// bytes of what it was given.
inline FaultPlan fault_at(FaultOp op, int nth) {
    FaultPlan p;
    p.op = op;
    p.nth = nth;
    return p;
}

inline FaultPlan short_write_at(int nth, int bytes) {
    FaultPlan p = fault_at(FaultOp::Write, nth);
    p.short_bytes = bytes;
    return p;
}

inline RunResult run_peer(const std::vector<std::string>& argv, const std::string& cwd) {
    std::vector<std::string> full{"timeout", "30"};
    full.insert(full.end(), argv.begin(), argv.end());
    return run_process(full, cwd, {}, 40);
}

// Makes an archive of the members with the real archiver in a fresh folder
// work (created); returns its bytes, "" when the archiver failed.
inline std::string make_archive(const std::string& work, Arch a, const std::vector<Member>& members) {
    make_dir(work);
    std::vector<std::string> names;
    for (const Member& m : members) {
        std::string p = work + "/" + m.name;
        write_file(p, m.data);
        utimbuf t{1577934246, 1577934246};  // 2020-01-02 03:04:06 UTC
        utime(p.c_str(), &t);
        names.push_back(m.name);
    }
    std::string out;
    std::vector<std::string> argv;
    switch (a) {
        case Arch::Arc: out = "x.arc"; argv = {"arc", "a", out}; break;
        case Arch::Arj: out = "x.arj"; argv = {"arj", "a", "-y", out}; break;
        case Arch::Lzh0: out = "x.lzh"; argv = {"jlha", "a0", out}; break;
        case Arch::Lzh1: out = "x.lzh"; argv = {"jlha", "a1", out}; break;
        case Arch::Lzh2: out = "x.lzh"; argv = {"jlha", "a2", out}; break;
        case Arch::Zip: out = "x.zip"; argv = {"zip", "-X", "-q", out}; break;
        case Arch::ZipDescriptors: out = "x.zip"; argv = {"zip", "-X", "-q", "-fd", out}; break;
    }
    argv.insert(argv.end(), names.begin(), names.end());
    RunResult r = run_peer(argv, work);
    if (r.exit_code != 0) return "";
    return read_file(work + "/" + out);
}

// Whether the real testers accept the archive at path (7zz as well, which
// also complains about bytes behind the archive's end).
inline bool archive_ok(Arch a, const std::string& path, std::string* why = nullptr) {
    std::vector<std::vector<std::string>> checks;
    switch (a) {
        case Arch::Arc: checks = {{"arc", "t", path}, {"nomarch", "-t", path}}; break;
        case Arch::Arj: checks = {{"arj", "t", "-y", path}, {"7zz", "t", path}}; break;
        case Arch::Lzh0:
        case Arch::Lzh1:
        case Arch::Lzh2: checks = {{"lhasa", "t", path}, {"7zz", "t", path}}; break;
        case Arch::Zip:
        case Arch::ZipDescriptors: checks = {{"unzip", "-tq", path}, {"7zz", "t", path}}; break;
    }
    for (const auto& argv : checks) {
        RunResult r = run_peer(argv, "");
        if (r.exit_code != 0) {
            if (why != nullptr) *why = argv[0] + ": " + r.out + r.err;
            return false;
        }
    }
    return true;
}

// The member names of the archive at path, in archive order.
inline std::vector<std::string> archive_members(Arch a, const std::string& path) {
    std::vector<std::string> names;
    std::string line;
    if (a == Arch::Arc) {
        std::istringstream s(run_peer({"nomarch", "-l", path}, "").out);
        while (std::getline(s, line)) {
            std::istringstream w(line);
            std::string name;
            if (w >> name) names.push_back(name);
        }
        return names;
    }
    std::istringstream s(run_peer({"7zz", "l", "-slt", path}, "").out);
    bool first = true;
    while (std::getline(s, line)) {
        if (line.rfind("Path = ", 0) != 0) continue;
        if (first) {
            first = false;  // the archive itself
            continue;
        }
        names.push_back(line.substr(7));
    }
    return names;
}

inline std::vector<std::string> names_of(const std::vector<Member>& a, const std::vector<Member>& b = {}) {
    std::vector<std::string> n;
    for (const Member& m : a) n.push_back(m.name);
    for (const Member& m : b) n.push_back(m.name);
    return n;
}

// ---- hand-built records -------------------------------------------------

inline void put16(std::string& s, uint32_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>((v >> 8) & 0xFF);
}

inline void put32(std::string& s, uint32_t v) {
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}

inline void set32(std::string& s, std::size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// An ARC member header (29 bytes) with its data.
inline std::string arc_member(const std::string& name, const std::string& data, unsigned char method = 2) {
    std::string h;
    h += '\x1A';
    h += static_cast<char>(method);
    std::string n = name.substr(0, 12);
    n.resize(13, '\0');
    h += n;
    put32(h, static_cast<uint32_t>(data.size()));  // packed size at 15
    put32(h, 0);                                    // date, time
    put16(h, 0);                                    // CRC
    put32(h, static_cast<uint32_t>(data.size()));  // original size
    return h + data;
}

inline const std::string ARC_END("\x1A\x00", 2);

// An ARJ header: id, basic size, a 30-byte fixed part (file type at 10,
// packed size at 16), the name, an empty comment, CRC, then the extended
// headers given (each written as size, bytes, CRC) and the closing size 0,
// then the data.
// field16: what offset 16 holds (the packed size; a main header's time).
// The CRC-32 that follows an ARJ basic header.
inline uint32_t arj_crc32(const std::string& bytes) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : bytes) {
        crc ^= c;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1u) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return crc ^ 0xFFFFFFFFu;
}

inline std::string arj_header(unsigned char type, const std::string& name, const std::string& data,
                              const std::vector<std::string>& ext = {}, int64_t field16 = -1) {
    std::string basic(26, '\0');
    basic[0] = 30;  // first header size
    basic[6] = static_cast<char>(type);
    set32(basic, 12, static_cast<uint32_t>(field16 < 0 ? data.size() : field16));
    basic += std::string(4, '\0');  // up to 30 bytes
    basic += name + '\0' + '\0';
    std::string h("\x60\xEA", 2);
    put16(h, static_cast<uint32_t>(basic.size()));
    h += basic;
    put32(h, arj_crc32(basic));
    for (const std::string& e : ext) {
        put16(h, static_cast<uint32_t>(e.size()));
        h += e;
        put32(h, 0);
    }
    put16(h, 0);
    return h + data;
}

inline const std::string ARJ_END_HEADER("\x60\xEA\x00\x00", 4);

// An LZH member of header level 0, 1 or 2 with stored data.
inline std::string lzh_member(int level, const std::string& name, const std::string& data,
                              const std::string& method = "-lh0-") {
    std::string h;
    if (level == 2) {
        put16(h, 0);  // size, set below
    } else {
        h += '\0';  // size, set below
        h += '\0';  // checksum
    }
    h += method;
    put32(h, static_cast<uint32_t>(data.size()));
    put32(h, static_cast<uint32_t>(data.size()));
    put32(h, 0);
    h += level == 2 ? '\0' : '\x20';
    h += static_cast<char>(level);
    if (level == 2) {
        put16(h, 0);  // CRC
        h += 'U';
        std::string ext;
        ext += '\x01';
        ext += name;
        put16(h, static_cast<uint32_t>(ext.size() + 2));
        h += ext;
        put16(h, 0);
        h[0] = static_cast<char>(h.size() & 0xFF);
        h[1] = static_cast<char>(h.size() >> 8);
        return h + data;
    }
    h += static_cast<char>(name.size());
    h += name;
    put16(h, 0);  // CRC
    if (level == 1) {
        h += 'U';
        put16(h, 0);  // no extended header
    }
    h[0] = static_cast<char>(h.size() - 2);
    unsigned sum = 0;
    for (std::size_t i = 2; i < h.size(); ++i) sum += static_cast<unsigned char>(h[i]);
    h[1] = static_cast<char>(sum & 0xFF);
    return h + data;
}

// The CRC-16 of LZH data and level-2 headers.
inline uint16_t lzh_crc16(const std::string& bytes) {
    uint16_t crc = 0;
    for (unsigned char c : bytes) {
        crc = static_cast<uint16_t>(crc ^ c);
        for (int bit = 0; bit < 8; ++bit) crc = static_cast<uint16_t>((crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1);
    }
    return crc;
}

// A stored LZH member of header level 2 whose header is exactly header_size
// bytes (a comment extension pads it), with the data's CRC and the header's
// CRC extension as an archiver writes them; no archiver here writes a size
// of 256 or 512 (jlha pads around it).
inline std::string lzh_level2_sized(const std::string& name, const std::string& data, std::size_t header_size) {
    std::string h;
    put16(h, static_cast<uint32_t>(header_size));
    h += "-lh0-";
    put32(h, static_cast<uint32_t>(data.size()));
    put32(h, static_cast<uint32_t>(data.size()));
    put32(h, 0x5E000000u);  // a time in 2017
    h += '\x20';
    h += '\x02';
    put16(h, lzh_crc16(data));
    h += 'U';
    std::string crc_ext("\x00\x00\x00", 3);  // type 0: the header's CRC
    std::string name_ext = std::string(1, '\x01') + name;
    // Each extension: its size, type and data; a size of 0 closes the chain.
    std::size_t fixed = h.size() + (2 + crc_ext.size()) + (2 + name_ext.size()) + (2 + 1) + 2;
    std::string pad_ext = std::string(1, '\x3F') + std::string(header_size - fixed, 'p');
    for (const std::string* e : {&crc_ext, &name_ext, &pad_ext}) {
        put16(h, static_cast<uint32_t>(e->size() + 2));
        h += *e;
    }
    put16(h, 0);
    uint16_t crc = lzh_crc16(h);
    std::size_t crc_at = 24 + 2 + 1;
    h[crc_at] = static_cast<char>(crc & 0xFF);
    h[crc_at + 1] = static_cast<char>(crc >> 8);
    return h + data;
}
