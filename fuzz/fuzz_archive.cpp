// Fuzzes one archive format's append (FUZZ_FORMAT: 0 ARC, 1 ARJ, 2 LZH,
// 3 ZIP) with the input bundle's bytes (FUZZ_SIDE 0) or the output's (1)
// against a good archive on the other side. Invariants: the input never
// changes; a refused append leaves the output byte for byte; a done one
// leaves an output that walks to its end: the good archive appends to it
// once more.
#include <cstdint>
#include <string>

#include "bundles/bundle_format.h"
#include "fuzz/fuzz_support.h"
#include "store/le.h"

#ifndef FUZZ_FORMAT
#define FUZZ_FORMAT 0
#endif
#ifndef FUZZ_SIDE
#define FUZZ_SIDE 0
#endif

namespace {

void put16(std::string& s, uint32_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>((v >> 8) & 0xFF);
}

void put32(std::string& s, uint32_t v) {
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}

uint32_t crc32(const std::string& b) {
    uint32_t crc = 0xFFFFFFFFu;
    for (char ch : b) {
        crc ^= static_cast<unsigned char>(ch);
        for (int i = 0; i < 8; ++i) crc = (crc & 1u) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return crc ^ 0xFFFFFFFFu;
}

const std::string DATA = "AREA:TEST\rhello\r";

std::string good_arc(std::string name) {
    std::string h("\x1A\x02", 2);
    name.resize(13, '\0');
    h += name;
    put32(h, static_cast<uint32_t>(DATA.size()));
    put32(h, 0);  // date and time
    put16(h, 0);  // CRC
    put32(h, static_cast<uint32_t>(DATA.size()));
    return h + DATA + std::string("\x1A\x00", 2);
}

std::string arj_header(unsigned char type, const std::string& data, const std::string& name) {
    std::string basic(26, '\0');
    basic[0] = 30;
    basic[6] = static_cast<char>(type);
    uint32_t n = static_cast<uint32_t>(data.size());
    for (int i = 0; i < 4; ++i) basic[static_cast<std::size_t>(12 + i)] = static_cast<char>((n >> (8 * i)) & 0xFF);
    basic += std::string(4, '\0');
    basic += name + '\0' + '\0';
    std::string h("\x60\xEA", 2);
    put16(h, static_cast<uint32_t>(basic.size()));
    h += basic;
    put32(h, crc32(basic));
    put16(h, 0);
    return h + data;
}

std::string good_arj(const std::string& name) {
    return arj_header(2, "", name) + arj_header(0, DATA, name) + std::string("\x60\xEA\x00\x00", 4);
}

std::string good_lzh(const std::string& name) {
    std::string h(2, '\0');
    h += "-lh0-";
    put32(h, static_cast<uint32_t>(DATA.size()));
    put32(h, static_cast<uint32_t>(DATA.size()));
    put32(h, 0);
    h += '\x20';
    h += '\0';  // level 0
    h += static_cast<char>(name.size());
    h += name;
    put16(h, 0);
    h[0] = static_cast<char>(h.size() - 2);
    unsigned sum = 0;
    for (std::size_t i = 2; i < h.size(); ++i) sum += static_cast<unsigned char>(h[i]);
    h[1] = static_cast<char>(sum & 0xFF);
    return h + DATA + std::string(1, '\0');
}

std::string good_zip(const std::string& name) {
    uint32_t crc = crc32(DATA);
    uint32_t n = static_cast<uint32_t>(DATA.size());
    std::string z;
    put32(z, 0x04034B50);
    put16(z, 10);
    put16(z, 0);
    put16(z, 0);
    put32(z, 0);
    put32(z, crc);
    put32(z, n);
    put32(z, n);
    put16(z, static_cast<uint32_t>(name.size()));
    put16(z, 0);
    z += name + DATA;
    uint32_t dir = static_cast<uint32_t>(z.size());
    put32(z, 0x02014B50);
    put16(z, 20);
    put16(z, 10);
    put16(z, 0);
    put16(z, 0);
    put32(z, 0);
    put32(z, crc);
    put32(z, n);
    put32(z, n);
    put16(z, static_cast<uint32_t>(name.size()));
    put16(z, 0);
    put16(z, 0);
    put16(z, 0);
    put16(z, 0);
    put32(z, 0);
    put32(z, 0);
    z += name;
    uint32_t dir_size = static_cast<uint32_t>(z.size()) - dir;
    put32(z, 0x06054B50);
    put16(z, 0);
    put16(z, 0);
    put16(z, 1);
    put16(z, 1);
    put32(z, dir_size);
    put32(z, dir);
    put16(z, 0);
    return z;
}

const BundleKind& kind() {
    switch (FUZZ_FORMAT) {
        case 1: return ARJ_BUNDLE;
        case 2: return LZH_BUNDLE;
        case 3: return ZIP_BUNDLE;
        default: return ARC_BUNDLE;
    }
}

// A good archive of one member, name (a packet's name of five characters).
std::string good(const std::string& name = "a.pkt") {
    switch (FUZZ_FORMAT) {
        case 1: return good_arj(name);
        case 2: return good_lzh(name);
        case 3: return good_zip(name);
        default: return good_arc(name);
    }
}

// Appends the file in onto the file out: the outcome, the journal committed
// when it is done; *taken when a member's name was taken and the append
// could not rename it (the placement then starts the next bundle).
Outcome append(FuzzOutbound& o, const std::string& out, const std::string& in, bool* taken = nullptr) {
    std::unique_ptr<FileJob> job = o.job("0001000A.FLO");
    DosResult<DosFile> of = dos_open(out, DOS_O_BINARY | DOS_O_RDWR, 64);
    DosResult<DosFile> inf = dos_open(in, DOS_O_BINARY | DOS_O_RDONLY, 64);
    FUZZ_CHECK(of.ok() && inf.ok());
    Outcome r = kind().append(*job, std::move(of.value()), std::move(inf.value()), out, taken);
    if (done(r)) FUZZ_CHECK(job->journal.commit() == DosError::none);
    (void)job->journal.abandon();
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    FuzzOutbound& o = fuzz_outbound();
    o.clear();
    const std::string fuzzed = fuzz_bytes(data, size);
    // An empty output is never appended to: the placement copies the input
    // into it whole.
    if (FUZZ_SIDE == 1 && fuzzed.empty()) return 0;
    const std::string in_bytes = FUZZ_SIDE == 0 ? fuzzed : good();
    const std::string out_bytes = FUZZ_SIDE == 0 ? good() : fuzzed;
    const std::string out = o.dst + "0001000a.mo0";
    const std::string in = o.src + "0001000a.th3";
    fuzz_write(out, out_bytes);
    fuzz_write(in, in_bytes);

    Outcome r = append(o, out, in);
    FUZZ_CHECK(fuzz_read(in) == in_bytes);
    const std::string after = fuzz_read(out);
    if (!done(r)) {
        FUZZ_CHECK(after == out_bytes);
        return 0;
    }
    // The result walks to its end: a good archive goes on behind it, or,
    // where the result already holds its member's name and the name cannot
    // be changed, is refused with the result as it was.
    const std::string again = o.src + "0001000a.tu0";
    fuzz_write(again, good("f3e1d7c9.pkt"));
    bool taken = false;
    Outcome r2 = append(o, out, again, &taken);
    FUZZ_CHECK(done(r2) || (taken && fuzz_read(out) == after));
    return 0;
}
