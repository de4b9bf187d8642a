// ARC append: the output walked member by member to its end marker, the
// input's members written over it, the input's end marker behind them.
#include <cstdint>

#include "bundles/archive_job.h"
#include "bundles/bundle_format.h"
#include "store/le.h"

namespace {

// A member header: marker, method, ..., packed size; the data follows it.
constexpr int ARC_HEADER_LEN = 29;
constexpr unsigned char ARC_MARKER = 0x1A;
constexpr int ARC_METHOD = 1;         // 0: end marker; 1 to 127: member; 128 up: invalid
constexpr int ARC_NAME = 2;           // 13 bytes: up to 12 characters and a 0
constexpr int ARC_NAME_FIELD = 13;
constexpr int ARC_PACKED_SIZE = 15;   // 32-bit, signed

const char ARC_OUT_ADVANCE[] = "Error advancing output ARC file";
const FormatLines ARC_LINES = format_lines("ARC");

// Classifies the record at pos of a file of length len. Member: length is
// header and data, the header left in buf with its name; End: length is
// what the read returned from the end marker on. Cut: the file ends inside
// the record, or the read failed.
Record arc_record(const DosFile& file, int32_t pos, int32_t len, unsigned char* buf, RecordAt* at) {
    int32_t n = read_at(file, pos, buf, ARC_HEADER_LEN);
    if (n < 0) return Record::Cut;
    if (n == 0) return Record::Eof;
    if (buf[0] != ARC_MARKER) return Record::Bad;
    if (n <= ARC_METHOD) return Record::Cut;
    unsigned char method = buf[ARC_METHOD];
    if (method >= 0x80) return Record::Bad;
    if (method == 0) {
        at->length = n;
        return Record::End;
    }
    if (n < ARC_HEADER_LEN) return Record::Cut;
    int32_t packed = le32s(buf + ARC_PACKED_SIZE);
    if (packed < 0) return Record::Bad;
    int64_t total = static_cast<int64_t>(ARC_HEADER_LEN) + packed;
    if (pos + total > len) return Record::Cut;
    at->length = static_cast<int32_t>(total);
    at->header_len = ARC_HEADER_LEN;
    at->name_at = ARC_NAME;
    int32_t name_len = 0;
    while (name_len < ARC_NAME_FIELD && buf[ARC_NAME + name_len] != 0) ++name_len;
    at->name_len = name_len == 0 || name_len == ARC_NAME_FIELD ? -1 : name_len;
    return Record::Member;
}

// No check covers an ARC header: the member's CRC is its data's.
const RecordFormat ARC_FORMAT = {arc_record, &ARC_LINES, ARC_OUT_ADVANCE, nullptr, nullptr, nullptr, 0, ARC_HEADER_LEN};

bool arc_signature(const unsigned char* head, int n) {
    return n >= 1 && head[0] == ARC_MARKER;
}

Outcome append_arc(FileJob& job, DosFile output, DosFile input, const std::string& out_path, bool* name_taken) {
    return append_records(ARC_FORMAT, job, std::move(output), std::move(input), out_path, name_taken);
}

}  // namespace

const BundleKind ARC_BUNDLE = {BundleFormat::Arc, "Arc", arc_signature, append_arc};
