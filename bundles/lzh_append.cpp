// LZH append: the output walked member by member to its end byte, the
// input's members written over it, the input's end byte behind them.
#include <algorithm>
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
constexpr unsigned char LZH_EXT_NAME = 1;
// Levels 0 and 1: the name's length, the name, then the data's CRC. Level 1's
// extended headers follow its header (the first one's size in its last two
// bytes), inside the packed size; a type-0 one holds the CRC-16 of the
// header and all of them, and a name there replaces the header's.
constexpr int LZH_NAME_LEN = 21;
constexpr int LZH_NAME = 22;
constexpr int LZH_DATA_CRC_LEN = 2;
constexpr int32_t LZH_LEVEL1_EXT_READ = 256;  // read with the header: its extended headers, as a rule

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

// An extended-header chain whose first size is at size_at, walked inside
// the first limit bytes of h: where it ends (-1 when it runs past limit or a
// size is wrong), and its name and header-CRC fields (-1: none).
struct LzhExts {
    int32_t end = -1;
    int32_t name_at = -1;
    int32_t name_len = -1;
    int32_t crc_at = -1;
};

LzhExts lzh_exts(const unsigned char* h, int32_t size_at, int32_t limit) {
    LzhExts x;
    if (size_at + 2 > limit) return x;
    int32_t at = size_at + 2;
    int32_t size = le16(h + size_at);
    while (size != 0) {
        if (size < 3 || at + size > limit) return x;
        if (h[at] == LZH_EXT_NAME) {
            x.name_at = at + 1;
            x.name_len = size - 3;
        } else if (h[at] == LZH_EXT_HEADER_CRC && size >= 5 && x.crc_at < 0) {
            x.crc_at = at + 1;
        }
        at += size;
        size = le16(h + at - 2);
    }
    x.end = at;
    return x;
}

// Makes good the checks over a member header (and level 1's extended
// headers) of header_len bytes whose name was changed: the sum byte of
// levels 0 and 1, then the header CRC of levels 1 and 2.
void lzh_seal(unsigned char* h, int32_t header_len) {
    int level = h[LZH_LEVEL];
    LzhExts x;
    if (level < 2) {
        int32_t base = h[LZH_HEADER_SIZE] + 2;
        unsigned sum = 0;
        for (int32_t i = 2; i < base; ++i) sum += h[i];
        h[LZH_CHECKSUM] = static_cast<unsigned char>(sum);
        if (level == 1) x = lzh_exts(h, base - 2, header_len);
    } else {
        x = lzh_exts(h, LZH_LEVEL2_FIRST_EXT, header_len);
    }
    if (x.crc_at < 0) return;
    put_le16(h + x.crc_at, 0);
    put_le16(h + x.crc_at, crc16(h, header_len));
}

// Finds the name of the intact member header of header bytes in buf (n
// bytes of the member read there) and sets at's header and name: level 2's
// name extension; level 0's and 1's name field, or level 1's name extension
// when it has one. Level 1's extended headers are read on when they go past
// the n bytes (up to the member's length and the buffer). False when a read
// fails; the name unreadable (name_len -1) where the header does not hold it.
bool lzh_name(const DosFile& file, int32_t pos, int32_t total, unsigned char* buf, int32_t header, int32_t n,
              int level, RecordAt* at) {
    at->header_len = header;
    at->name_len = -1;
    if (level == 2) {
        LzhExts x = lzh_exts(buf, LZH_LEVEL2_FIRST_EXT, header);
        at->name_at = x.name_at;
        if (x.name_len > 0) at->name_len = x.name_len;
        return true;
    }
    int32_t name_len = buf[LZH_NAME_LEN];
    at->name_at = LZH_NAME;
    if (name_len > 0 && LZH_NAME + name_len + LZH_DATA_CRC_LEN <= header) at->name_len = name_len;
    if (level == 0) return true;
    LzhExts x = lzh_exts(buf, header - 2, n);
    int32_t most = total < BLOCK_SIZE ? total : BLOCK_SIZE;
    if (x.end < 0 && n < most) {
        if (read_at(file, pos, buf, most) != most) return false;
        x = lzh_exts(buf, header - 2, most);
    }
    if (x.end < 0) {
        at->name_len = -1;
        return true;
    }
    at->header_len = x.end;
    if (x.name_at >= 0) {
        at->name_at = x.name_at;
        at->name_len = x.name_len > 0 ? x.name_len : -1;
    }
    return true;
}

// The member header in buf (n bytes read at pos, buf[0] possibly 0 for a
// level-2 header whose size is a multiple of 256), checked through its
// whole length. Member: length is header and data, the header left in buf
// with its name; Bad: no intact header;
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
    // Level 1's extended headers come in the same read, as a rule.
    int32_t want = header;
    if (level == 1) want = static_cast<int32_t>(std::min<int64_t>({total, header + LZH_LEVEL1_EXT_READ, BLOCK_SIZE}));
    int32_t got = read_at(file, pos, buf, want);
    if (got != want) return Record::Cut;
    if (!header_intact(buf, header, level)) return Record::Bad;
    if (!lzh_name(file, pos, static_cast<int32_t>(total), buf, header, want, level, at)) return Record::Cut;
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

const RecordFormat LZH_FORMAT = {lzh_record, &LZH_LINES, LZH_OUT_POSITION, nullptr, lzh_seal, nullptr, 0, LZH_READ_LEN};

bool lzh_bundle_signature(const unsigned char* head, int n) {
    return n >= 7 && lzh_signature(head);
}

Outcome append_lzh(FileJob& job, DosFile output, DosFile input, const std::string& out_path, bool* name_taken) {
    return append_records(LZH_FORMAT, job, std::move(output), std::move(input), out_path, name_taken);
}

}  // namespace

const BundleKind LZH_BUNDLE = {BundleFormat::Lzh, "Lzh", lzh_bundle_signature, append_lzh};
