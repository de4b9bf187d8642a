// The journal's records encoded and decoded (the layout is in journal_format.h).
#include "store/journal_format.h"

#include "platform/dos_path.h"
#include "store/le.h"
#include "store/settings.h"

namespace {

// Turns journal records and claim returns into bytes and back, and builds and recognises the file
// names that go with them. The put_ helpers append to a growing string. Decoding walks a position
// through the data, and each step checks that enough bytes remain before it reads. Encoder and
// decoder must keep the same field order, since only the lengths and numbers mark where a field
// ends. The name functions below keep no state and work on the text of a name alone.
constexpr const char* JOURNAL_EXT = ".TWJ";

bool known_kind(char k) {
    switch (static_cast<RecordKind>(k)) {
        case RecordKind::kept:
        case RecordKind::created:
        case RecordKind::renamed:
        case RecordKind::removed_empty:
        case RecordKind::claimed:
        case RecordKind::committed:
        case RecordKind::undone:
            return true;
    }
    return false;
}

uint32_t checksum(const char* bytes, std::size_t n) {
    uint32_t h = 2166136261u;
    // The cast to unsigned char matters: where char is signed, a byte of 0x80 or more would
    // sign-extend and change the upper bits of the hash too.
    for (std::size_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(bytes[i])) * 16777619u;
    return h;
}

void put16(std::string& out, uint16_t v) {
    unsigned char b[2];
    put_le16(b, v);
    out.append(reinterpret_cast<char*>(b), 2);
}

void put32(std::string& out, uint32_t v) {
    unsigned char b[4];
    put_le32(b, v);
    out.append(reinterpret_cast<char*>(b), 4);
}

// A u16 length and the text.
void put_text(std::string& out, const std::string& text) {
    put16(out, static_cast<uint16_t>(text.size()));
    out += text;
}

// Reads what put_text wrote at pos; false when the bytes end inside it.
bool get_text(const std::string& data, std::size_t& pos, std::string& text) {
    // On failure pos and text stay as they were; pos moves only once the whole text is there.
    if (pos + 2 > data.size()) return false;
    std::size_t n = le16(reinterpret_cast<const unsigned char*>(data.data()) + pos);
    if (pos + 2 + n > data.size()) return false;
    text.assign(data, pos + 2, n);
    pos += 2 + n;
    return true;
}

}  // namespace

bool destination_change(RecordKind kind) {
    return kind == RecordKind::kept || kind == RecordKind::created || kind == RecordKind::renamed ||
           kind == RecordKind::removed_empty;
}

std::string encode_record(const JournalRecord& r) {
    std::string out(1, static_cast<char>(r.kind));
    put_text(out, r.path);
    put_text(out, r.path2);
    put32(out, static_cast<uint32_t>(r.length));
    put32(out, static_cast<uint32_t>(r.from));
    put32(out, static_cast<uint32_t>(r.bytes.size()));
    out += r.bytes;
    // The argument is computed before put32 appends, so the check covers everything from the kind
    // byte on, but not itself.
    put32(out, checksum(out.data(), out.size()));
    return out;
}

Decoded decode_record(const std::string& data, std::size_t& pos, JournalRecord& r) {
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    std::size_t at = pos;
    if (at + 3 > data.size()) return Decoded::cut;
    if (!known_kind(data[at])) return Decoded::bad;
    r.kind = static_cast<RecordKind>(data[at]);
    ++at;
    if (!get_text(data, at, r.path) || !get_text(data, at, r.path2) || at + 12 > data.size()) return Decoded::cut;
    r.length = le32s(p + at);
    r.from = le32s(p + at + 4);
    std::size_t n = le32(p + at + 8);
    at += 12;
    // The first test bounds n by itself, so that a huge n cannot wrap the sum in the second where
    // size_t has 32 bits.
    if (n > data.size() || at + n + 4 > data.size()) return Decoded::cut;
    r.bytes.assign(data, at, n);
    at += n;
    if (le32(p + at) != checksum(data.data() + pos, at - pos)) {
        // A mismatch in the record that ends exactly at the end of the data counts as a write cut
        // short; with more bytes behind it, it is bad.
        return at + 4 == data.size() ? Decoded::cut : Decoded::bad;
    }
    // The caller's pos moves only here, so after cut or bad it still marks the start of the
    // record, though r may be partly filled.
    pos = at + 4;
    return Decoded::record;
}

std::string encode_return(const ClaimReturn& back) {
    // Without a way the list is dropped too, and empty bytes decode to an empty return.
    if (back.no_way()) return std::string();
    std::string out;
    put_text(out, back.list);
    for (const ClaimReturn::Way& w : back.ways) {
        put_text(out, w.name);
        put_text(out, w.line);
    }
    return out;
}

ClaimReturn decode_return(const std::string& bytes) {
    ClaimReturn back;
    std::size_t pos = 0;
    if (!get_text(bytes, pos, back.list)) return ClaimReturn();
    while (pos < bytes.size()) {
        ClaimReturn::Way w;
        // A way cut short ends the loop; the whole ways before it are kept.
        if (!get_text(bytes, pos, w.name) || !get_text(bytes, pos, w.line)) break;
        back.ways.push_back(std::move(w));
    }
    return back;
}

std::string journal_path_of(const std::string& dest_dir, const std::string& file_name) {
    // "0001000A.FLO" gives "0001000A.TWJ"; dest_dir must already end in its separator, as none is
    // added.
    std::string path = dest_dir + file_name.substr(0, 8) + JOURNAL_EXT;
    return dos_path_fits(path) ? path : std::string();
}

std::string claim_ext(std::size_t k) {
    std::string ext = ".$";
    // For k = 46, 46 / 36 is 1 and 46 % 36 is 10, giving ".$1A"; k = 1296 wraps round to ".$00".
    ext += CLAIM_DIGITS[(k / CLAIM_RADIX) % CLAIM_RADIX];
    ext += CLAIM_DIGITS[k % CLAIM_RADIX];
    return ext;
}

std::size_t claim_index(std::string_view ext) {
    if (ext.size() != 4 || ext[0] != '.' || ext[1] != '$') return CLAIM_NAMES;
    auto digit = [](char c) -> std::size_t {
        if (c >= '0' && c <= '9') return static_cast<std::size_t>(c - '0');
        if (c >= 'A' && c <= 'Z') return static_cast<std::size_t>(c - 'A' + 10);
        if (c >= 'a' && c <= 'z') return static_cast<std::size_t>(c - 'a' + 10);
        return CLAIM_RADIX;
    };
    std::size_t hi = digit(ext[2]), lo = digit(ext[3]);
    if (hi >= CLAIM_RADIX || lo >= CLAIM_RADIX) return CLAIM_NAMES;
    return hi * CLAIM_RADIX + lo;
}

bool names_own_file(std::string_view path) {
    std::size_t sep = path.find_last_of("/\\");
    std::string name = dos_upper(path.substr(sep == std::string_view::npos ? 0 : sep + 1));
    if (name.rfind("TARNWICK.", 0) == 0) return true;
    std::size_t dot = name.rfind('.');
    // An empty extension must leave here, because front() and back() below need at least one
    // character.
    if (dot == std::string::npos || dot + 1 == name.size()) return false;
    std::string_view ext = std::string_view(name).substr(dot + 1);
    if (ext.front() == KIND_CLAIM_MARK || ext.back() == KIND_CLAIM_MARK) return true;
    if (ext.size() == 3 && ext.substr(0, 2) == "TC") return true;
    return name.substr(dot) == BUSY_EXT || name.substr(dot) == JOURNAL_EXT;
}
