// LZH append: the output walked member by member to its end byte, the
// input's members written over it, the input's end byte behind them.
#include <cstdint>

#include "bundles/archive_job.h"
#include "bundles/bundle_format.h"
#include "store/le.h"

namespace {

// A member header: size, "-lh?-" at 2 to 6, packed size, ..., level at 20.
// Levels 0 and 1: byte 0 + 2 is the header's length, and level 1's packed
// size counts its extended headers. Level 2: bytes 0-1 are the header's whole
// length. A record whose first byte is 0 and that is no intact level-2
// header ends the archive.
constexpr int LZH_READ_LEN = 23;
constexpr int LZH_HEADER_SIZE = 0;
constexpr int LZH_METHOD = 2;        // "-lh", method digit, "-"
constexpr int LZH_PACKED_SIZE = 7;   // 32-bit, signed
constexpr int LZH_LEVEL = 20;
constexpr int LZH_CHECKSUM = 1;             // levels 0 and 1: sum of the header's bytes from 2 on
constexpr int LZH_MIN_HEADER = 22;          // levels 0 and 1: up to the name length
constexpr int LZH_MIN_HEADER_LEVEL2 = 26;   // up to the first extended size
// Level 2: extended headers (size, type, data) from here on; type 0 holds the
// CRC-16 of the whole header, taken with that field set to 0.
constexpr int LZH_LEVEL2_FIRST_EXT = 24;
constexpr unsigned char LZH_EXT_HEADER_CRC = 0;

const char LZH_OUT_POSITION[] = "Error positioning output LZH file";
const FormatLines LZH_LINES = format_lines("LZH");

bool lzh_signature(const unsigned char* p) {
    return p[LZH_METHOD] == '-' && p[LZH_METHOD + 1] == 'l' && p[LZH_METHOD + 2] == 'h' && p[LZH_METHOD + 4] == '-';
}

uint16_t crc16(const unsigned char* p, int32_t n) {
    uint16_t crc = 0;
    for (int32_t i = 0; i < n; ++i) {
        crc = static_cast<uint16_t>(crc ^ p[i]);
        for (int bit = 0; bit < 8; ++bit) crc = static_cast<uint16_t>((crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1);
    }
    return crc;
}

// Whether the whole header in h (header bytes) carries a matching checksum:
// the sum byte of levels 0 and 1, the header CRC of level 2 when it has one.
// A size field that is off makes the walk land inside data, where any 0 byte
// would pass for the archive's end; the checksum tells such a header apart.
bool header_intact(unsigned char* h, int32_t header, int level) {
    if (level < 2) {
        unsigned sum = 0;
        for (int32_t i = 2; i < header; ++i) sum += h[i];
        return static_cast<unsigned char>(sum) == h[LZH_CHECKSUM];
    }
    int32_t at = LZH_LEVEL2_FIRST_EXT;
    int32_t size = le16(h + at);
    at += 2;
    while (size != 0) {
        if (size < 3 || at + size > header) return false;
        if (h[at] == LZH_EXT_HEADER_CRC && size >= 5) {
            uint16_t stored = le16(h + at + 1);
            put_le16(h + at + 1, 0);
            bool ok = crc16(h, header) == stored;
            put_le16(h + at + 1, stored);
            return ok;
        }
        at += size;
        size = le16(h + at - 2);
    }
    return true;
}

// The member header in buf (n bytes read at pos, buf[0] possibly 0 for a
// level-2 header whose size is a multiple of 256), checked through its
// whole length. Member: length is header and data; Bad: no intact header;
// Cut: the file ends inside the record, or a read failed.
Record lzh_member(const DosFile& file, int32_t pos, int32_t len, unsigned char* buf, int32_t n, RecordAt* at) {
    if (n <= LZH_METHOD + 4) return Record::Cut;
    if (!lzh_signature(buf)) return Record::Bad;
    if (n <= LZH_LEVEL) return Record::Cut;
    int32_t header;
    switch (buf[LZH_LEVEL]) {
        case 0:
        case 1:
            header = buf[LZH_HEADER_SIZE] + 2;
            if (header < LZH_MIN_HEADER) return Record::Bad;
            break;
        case 2:
            header = le16(buf + LZH_HEADER_SIZE);
            if (header < LZH_MIN_HEADER_LEVEL2) return Record::Bad;
            break;
        default:
            return Record::Bad;
    }
    int level = buf[LZH_LEVEL];
    int32_t packed = le32s(buf + LZH_PACKED_SIZE);
    if (packed < 0 || header > BLOCK_SIZE) return Record::Bad;
    int64_t total = static_cast<int64_t>(header) + packed;
    if (pos + total > len) return Record::Cut;
    int32_t got = read_at(file, pos, buf, header);
    if (got != header) return Record::Cut;
    if (!header_intact(buf, header, level)) return Record::Bad;
    at->length = static_cast<int32_t>(total);
    return Record::Member;
}

// Classifies the record at pos of a file of length len. Member: length is
// header and data; End: length is what the read returned from the end byte
// on. Cut: the file ends inside the record, or the read failed.
Record lzh_record(const DosFile& file, int32_t pos, int32_t len, unsigned char* buf, RecordAt* at) {
    int32_t n = read_at(file, pos, buf, LZH_READ_LEN);
    if (n < 0) return Record::Cut;
    if (n == 0) return Record::Eof;
    if (buf[LZH_HEADER_SIZE] != 0) return lzh_member(file, pos, len, buf, n, at);
    // A 0 byte is the end byte, or the low byte of a level-2 header's size
    // of 256, 512, ...: only the level and the header's CRC tell them apart.
    if (n > LZH_LEVEL && buf[LZH_LEVEL] == 2 && lzh_signature(buf)) {
        Record r = lzh_member(file, pos, len, buf, n, at);
        if (r != Record::Bad) return r;
    }
    at->length = n;
    return Record::End;
}

const RecordFormat LZH_FORMAT = {lzh_record, &LZH_LINES, LZH_OUT_POSITION, nullptr, nullptr, 0, LZH_READ_LEN};

bool lzh_bundle_signature(const unsigned char* head, int n) {
    return n >= 7 && lzh_signature(head);
}

Outcome append_lzh(FileJob& job, DosFile output, DosFile input, const std::string& out_path) {
    return append_records(LZH_FORMAT, job, std::move(output), std::move(input), out_path);
}

}  // namespace

const BundleKind LZH_BUNDLE = {BundleFormat::Lzh, "Lzh", lzh_bundle_signature, append_lzh};
