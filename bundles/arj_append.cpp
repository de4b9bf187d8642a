// ARJ append: the output walked header by header to its end header, the
// input's members (not its main header) written over it, a new end header.
#include <cstdint>

#include "bundles/archive_job.h"
#include "bundles/bundle_format.h"
#include "store/le.h"

namespace {

// A header: id, basic size, the basic header, its CRC, then a chain of
// extended headers (size, bytes, CRC) closed by a size of 0, then the data.
constexpr uint16_t ARJ_ID = 0xEA60;
constexpr int ARJ_BASIC_SIZE = 2;     // 16-bit; 0 in the end header
constexpr int ARJ_BASIC_START = 4;
constexpr int ARJ_FIRST_SIZE = 4;    // the fixed part's size; the name follows it
constexpr int ARJ_FILE_TYPE = 10;
constexpr int ARJ_PACKED_SIZE = 16;   // 32-bit, signed; members only
constexpr int ARJ_CRC_LEN = 4;
constexpr int ARJ_EXT_SIZE_LEN = 2;
constexpr int ARJ_FIRST_READ = 34;
constexpr unsigned char ARJ_MAIN_TYPE = 2;  // the archive's main header: no data behind it
// A basic header must hold the fields read here; with its CRC and the first
// extended size it must fit buf.
constexpr int ARJ_MIN_BASIC = ARJ_FIRST_READ - ARJ_BASIC_START - ARJ_CRC_LEN - ARJ_EXT_SIZE_LEN;
constexpr int ARJ_MAX_BASIC = BLOCK_SIZE - ARJ_BASIC_START - ARJ_CRC_LEN - ARJ_EXT_SIZE_LEN;
constexpr unsigned char ARJ_END[4] = {0x60, 0xEA, 0x00, 0x00};

// The CRC-32 of a basic header, as stored behind it.
uint32_t crc32(const unsigned char* p, int32_t n) {
    uint32_t crc = 0xFFFFFFFFu;
    for (int32_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1u) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return crc ^ 0xFFFFFFFFu;
}

const char ARJ_OUT_ADVANCE[] = "Error advancing output ARJ file";
const FormatLines ARJ_LINES = format_lines("ARJ");
const char ARJ_IN_ADVANCE[] = "Error advancing input ARJ file";

// The basic header's CRC, written again after its name changed.
void arj_seal(unsigned char* header, int32_t header_len) {
    int32_t basic = le16(header + ARJ_BASIC_SIZE);
    if (ARJ_BASIC_START + basic + ARJ_CRC_LEN > header_len) return;
    put_le32(header + ARJ_BASIC_START + basic, crc32(header + ARJ_BASIC_START, basic));
}

// The name in a basic header of basic bytes in buf: its 0-ended text behind
// the fixed part. -1 when it is empty or not ended inside the header.
int32_t arj_name(const unsigned char* buf, int32_t basic, int32_t* name_at) {
    int32_t first = buf[ARJ_FIRST_SIZE];
    int32_t end = ARJ_BASIC_START + basic;
    *name_at = ARJ_BASIC_START + first;
    if (first < ARJ_MIN_BASIC || *name_at >= end) return -1;
    int32_t n = 0;
    while (*name_at + n < end && buf[*name_at + n] != 0) ++n;
    return n == 0 || *name_at + n == end ? -1 : n;
}

// Classifies the header at pos of a file of length len. Member: length is
// the header with its extended headers and data, the basic header and its
// CRC left in buf with the name; pass tells a main header, which the
// input's copy passes over. An archive starts with a main header,
// and every basic header carries its CRC: anything else is Bad, so
// that nothing is appended to (or taken from) a file that only looks like
// an archive. Cut: the file ends inside the record, or a read failed.
Record arj_record(const DosFile& file, int32_t pos, int32_t len, unsigned char* buf, RecordAt* at) {
    int32_t n = read_at(file, pos, buf, ARJ_FIRST_READ);
    if (n < 0) return Record::Cut;
    if (n == 0) return Record::Eof;
    if (n >= 2 && le16(buf) != ARJ_ID) return Record::Bad;
    if (n < ARJ_BASIC_START) return Record::Cut;
    int32_t basic = le16(buf + ARJ_BASIC_SIZE);
    if (basic == 0) return pos == 0 ? Record::Bad : Record::End;
    if (basic < ARJ_MIN_BASIC || basic > ARJ_MAX_BASIC) return Record::Bad;
    if (n < ARJ_FIRST_READ) return Record::Cut;
    bool main_header = buf[ARJ_FILE_TYPE] == ARJ_MAIN_TYPE;
    if (pos == 0 && !main_header) return Record::Bad;
    at->pass = main_header;
    if (static_cast<int64_t>(pos) + ARJ_BASIC_START + basic + ARJ_CRC_LEN > len) return Record::Cut;
    int32_t header = ARJ_BASIC_START + basic + ARJ_CRC_LEN;
    if (read_at(file, pos, buf, header) != header) return Record::Cut;
    if (crc32(buf + ARJ_BASIC_START, basic) != le32(buf + ARJ_BASIC_START + basic)) return Record::Bad;
    int32_t packed = at->pass ? 0 : le32s(buf + ARJ_PACKED_SIZE);
    if (packed < 0) return Record::Bad;
    at->header_len = header;
    at->name_len = arj_name(buf, basic, &at->name_at);
    int64_t p = static_cast<int64_t>(pos) + ARJ_BASIC_START + basic + ARJ_CRC_LEN;
    for (;;) {
        if (p + ARJ_EXT_SIZE_LEN > len) return Record::Cut;
        unsigned char ext[ARJ_EXT_SIZE_LEN];
        if (read_at(file, static_cast<int32_t>(p), ext, ARJ_EXT_SIZE_LEN) != ARJ_EXT_SIZE_LEN) return Record::Cut;
        p += ARJ_EXT_SIZE_LEN;
        uint16_t ext_size = le16(ext);
        if (ext_size == 0) break;
        p += ext_size + ARJ_CRC_LEN;
    }
    p += packed;
    if (p > len) return Record::Cut;
    at->length = static_cast<int32_t>(p - pos);
    return Record::Member;
}

const RecordFormat ARJ_FORMAT = {arj_record, &ARJ_LINES, ARJ_OUT_ADVANCE, ARJ_IN_ADVANCE, arj_seal, ARJ_END,
                                 sizeof ARJ_END, 0};

bool arj_signature(const unsigned char* head, int n) {
    return n >= 2 && head[0] == 0x60 && head[1] == 0xEA;
}

Outcome append_arj(FileJob& job, DosFile output, DosFile input, const std::string& out_path, bool* name_taken) {
    return append_records(ARJ_FORMAT, job, std::move(output), std::move(input), out_path, name_taken);
}

}  // namespace

const BundleKind ARJ_BUNDLE = {BundleFormat::Arj, "Arj", arj_signature, append_arj};
