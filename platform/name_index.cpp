// The compact sorted names of one folder: chunks of sixteen-byte entries,
// binary-searched by their last names, then within.
#include "platform/name_index.h"

#include <algorithm>
#include <cstring>

#include "platform/dos_path.h"

namespace name_index {
namespace {

// The upper-case form of each byte, looked up: the order folds every byte it
// compares.
struct FoldTable {
    unsigned char to[256];
    constexpr FoldTable() : to() {
        for (int i = 0; i < 256; ++i) to[i] = static_cast<unsigned char>(i >= 'a' && i <= 'z' ? i - 'a' + 'A' : i);
    }
};
constexpr FoldTable FOLD;

unsigned char folded(char c) {
    return FOLD.to[static_cast<unsigned char>(c)];
}

char fold(char c) {
    return static_cast<char>(folded(c));
}

bool same_blind(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

// Whether name is the lower-case form of comp (the two the same but for case).
bool is_lower_form(std::string_view name, std::string_view comp) {
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = comp[i];
        if (name[i] != (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c)) return false;
    }
    return true;
}

bool starts_blind(std::string_view name, std::string_view prefix) {
    return name.size() >= prefix.size() && same_blind(name.substr(0, prefix.size()), prefix);
}

// Bytes of long names left unused before the arena is packed again.
constexpr std::size_t ARENA_SLACK = 4096;

}  // namespace

bool case_blind_less(std::string_view a, std::string_view b) {
    std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char x = folded(a[i]);
        unsigned char y = folded(b[i]);
        if (x != y) return x < y;
    }
    if (a.size() != b.size()) return a.size() < b.size();
    return a.compare(b) < 0;
}

namespace {

// The first eight bytes of a name's upper-case form as one number, the
// first byte highest, a short name padded with zeros (which come before
// every byte, as a name comes before its continuations): two names whose
// keys differ are in the order of their keys, and most names differ there.
std::uint64_t key_of_text(std::string_view name) {
    std::uint64_t key = 0;
    for (std::size_t i = 0; i < 8; ++i) key = key << 8 | (i < name.size() ? folded(name[i]) : 0u);
    return key;
}

}  // namespace

std::uint64_t NameIndex::key_of(const Entry& e) const {
    if (e.len > INLINE) return key_of_text(name_of(e));
    // An entry's text is zero past its name: the eight bytes are the padded
    // name. Letters a to z lose 0x20, every other byte stays (bytes with the
    // top bit set included), eight at once.
    std::uint64_t x;
    std::memcpy(&x, e.text, sizeof x);
    constexpr std::uint64_t ONES = 0x0101010101010101ULL;
    std::uint64_t low7 = x & (0x7F * ONES);
    std::uint64_t from_a = low7 + (0x80 - 'a') * ONES;  // top bit set from 'a' on
    std::uint64_t past_z = low7 + (0x7F - 'z') * ONES;  // top bit set past 'z'
    std::uint64_t small = from_a & ~past_z & ~x & (0x80 * ONES);
    x -= small >> 2;
    // The first byte of the text is the highest of the key.
#if defined(__GNUC__) && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return __builtin_bswap64(x);
#else
    unsigned char b[8];
    std::memcpy(b, &x, sizeof b);
    std::uint64_t key = 0;
    for (unsigned char c : b) key = key << 8 | c;
    return key;
#endif
}

std::string_view NameIndex::name_of(const Entry& e) const {
    if (e.len <= INLINE) return std::string_view(e.text, e.len);
    std::uint32_t off;
    std::memcpy(&off, e.text, sizeof off);
    return std::string_view(arena_).substr(off, e.len);
}

NameIndex::Entry NameIndex::make_entry(std::string_view name, NameType type) {
    Entry e;
    // A folder's names are at most 255 bytes (NAME_MAX) on every file system
    // the index is used on; a longer one is cut, and so never matched.
    std::size_t len = std::min<std::size_t>(name.size(), 255);
    e.len = static_cast<std::uint8_t>(len);
    e.type = type;
    if (len <= INLINE) {
        std::memcpy(e.text, name.data(), len);
    } else {
        std::uint32_t off = static_cast<std::uint32_t>(arena_.size());
        arena_.append(name.data(), len);
        std::memcpy(e.text, &off, sizeof off);
    }
    return e;
}

void NameIndex::release(const Entry& e) {
    if (e.len > INLINE) arena_dead_ += e.len;
}

NameIndex::Pos NameIndex::lower_bound(std::string_view key) const {
    const std::uint64_t k = key_of_text(key);
    auto before = [&](const Entry& e) {
        std::uint64_t ke = key_of(e);
        return ke != k ? ke < k : case_blind_less(name_of(e), key);
    };
    // A pass asks for a folder's names in their order: the answer is then
    // the last one's place or the one after it, each told by a comparison
    // or two.
    if (finger_valid_) {
        Pos p = finger_;
        if (before(entry_at(p))) {
            next(p);
            if (at_end(p) || !before(entry_at(p))) {
                finger_ = p;
                finger_valid_ = !at_end(p);
                return p;
            }
        } else if (p.at > 0 ? before(chunks_[p.chunk][p.at - 1])
                            : p.chunk == 0 || before(chunks_[p.chunk - 1].back())) {
            return p;
        }
    }
    // The chunk: the first whose last name is not before key, found by the
    // last names' keys, side by side in one array.
    std::size_t lo = 0, hi = chunks_.size();
    while (lo < hi) {
        std::size_t mid = lo + (hi - lo) / 2;
        bool ahead = last_keys_[mid] != k ? last_keys_[mid] < k : case_blind_less(name_of(chunks_[mid].back()), key);
        if (ahead) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    Pos p;
    p.chunk = lo;
    if (lo == chunks_.size()) return p;
    const std::vector<Entry>& chunk = chunks_[lo];
    auto at = std::partition_point(chunk.begin(), chunk.end(), before);
    p.at = static_cast<std::size_t>(at - chunk.begin());
    finger_ = p;
    finger_valid_ = true;
    return p;
}

void NameIndex::next(Pos& p) const {
    if (++p.at < chunks_[p.chunk].size()) return;
    ++p.chunk;
    p.at = 0;
}

bool NameIndex::insert(std::string_view name, NameType type) {
    Pos p = lower_bound(name);
    if (!at_end(p) && name_of(entry_at(p)) == name) {
        chunks_[p.chunk][p.at].type = type;
        return false;
    }
    finger_valid_ = false;
    if (chunks_.empty()) {
        chunks_.emplace_back();
        p = Pos{};
    } else if (at_end(p)) {
        p = Pos{chunks_.size() - 1, chunks_.back().size()};
    }
    std::vector<Entry>& c = chunks_[p.chunk];
    // Grown by a quarter, not doubled: a folder's chunks fill slowly.
    if (c.size() == c.capacity()) c.reserve(std::min(MAX_CHUNK + 1, c.size() + c.size() / 4 + 4));
    c.insert(c.begin() + static_cast<std::ptrdiff_t>(p.at), make_entry(name, type));
    ++count_;
    if (c.size() > MAX_CHUNK) {
        // Names added in order (a list being built) leave full chunks behind
        // them; others split the chunk in halves.
        bool appended = p.chunk + 1 == chunks_.size() && p.at + 1 == c.size();
        std::size_t keep = appended ? MAX_CHUNK : c.size() / 2;
        std::vector<Entry> back(c.begin() + static_cast<std::ptrdiff_t>(keep), c.end());
        c.resize(keep);
        c.shrink_to_fit();
        chunks_.insert(chunks_.begin() + static_cast<std::ptrdiff_t>(p.chunk + 1), std::move(back));
        refresh_keys();
    } else if (last_keys_.size() != chunks_.size()) {
        refresh_keys();
    } else {
        last_keys_[p.chunk] = key_of(c.back());
    }
    return true;
}

void NameIndex::refresh_keys() {
    last_keys_.resize(chunks_.size());
    for (std::size_t i = 0; i < chunks_.size(); ++i) last_keys_[i] = key_of(chunks_[i].back());
}

void NameIndex::erase(std::string_view name) {
    Pos p = lower_bound(name);
    if (at_end(p) || name_of(entry_at(p)) != name) return;
    finger_valid_ = false;
    std::vector<Entry>& c = chunks_[p.chunk];
    release(c[p.at]);
    c.erase(c.begin() + static_cast<std::ptrdiff_t>(p.at));
    --count_;
    rebalance(p.chunk);
    // A few hundred chunks at most for a large folder: cheaper to redo
    // than to follow through the joins and splits.
    refresh_keys();
    if (arena_dead_ > ARENA_SLACK && arena_dead_ * 2 > arena_.size()) compact_arena();
}

void NameIndex::rebalance(std::size_t i) {
    if (chunks_[i].empty()) {
        chunks_.erase(chunks_.begin() + static_cast<std::ptrdiff_t>(i));
        return;
    }
    if (chunks_[i].size() >= MIN_CHUNK || chunks_.size() == 1) return;
    // Joined with the smaller neighbour: the left one of the two keeps both.
    std::size_t left = i;
    if (i + 1 == chunks_.size() || (i > 0 && chunks_[i - 1].size() < chunks_[i + 1].size())) left = i - 1;
    std::vector<Entry>& a = chunks_[left];
    std::vector<Entry>& b = chunks_[left + 1];
    a.insert(a.end(), b.begin(), b.end());
    chunks_.erase(chunks_.begin() + static_cast<std::ptrdiff_t>(left + 1));
    std::vector<Entry>& joined = chunks_[left];
    if (joined.size() > MAX_CHUNK) {
        std::vector<Entry> back(joined.begin() + static_cast<std::ptrdiff_t>(joined.size() / 2), joined.end());
        joined.resize(joined.size() / 2);
        chunks_.insert(chunks_.begin() + static_cast<std::ptrdiff_t>(left + 1), std::move(back));
    }
}

void NameIndex::compact_arena() {
    std::string packed;
    packed.reserve(arena_.size() - arena_dead_);
    for (std::vector<Entry>& c : chunks_) {
        for (Entry& e : c) {
            if (e.len <= INLINE) continue;
            std::string_view name = name_of(e);
            std::uint32_t off = static_cast<std::uint32_t>(packed.size());
            packed.append(name);
            std::memcpy(e.text, &off, sizeof off);
        }
    }
    arena_ = std::move(packed);
    arena_dead_ = 0;
}

bool NameIndex::contains(std::string_view name) const {
    Pos p = lower_bound(name);
    return !at_end(p) && name_of(entry_at(p)) == name;
}

NameType NameIndex::type_of(std::string_view name) const {
    Pos p = lower_bound(name);
    if (at_end(p) || name_of(entry_at(p)) != name) return NameType::unknown;
    return entry_at(p).type;
}

std::string NameIndex::find(std::string_view comp, NameType* type) const {
    const std::string upper = dos_upper(comp);
    Pos p = lower_bound(upper);
    if (at_end(p)) return std::string();
    // The variants of comp stand together from p on: the first of them in
    // byte order is at p; the exact name and the lower-case form among them.
    // A name whose key differs from comp's is none of them, told without
    // looking at its letters.
    const std::uint64_t k = key_of_text(upper);
    const Entry* first = nullptr;
    const Entry* low = nullptr;
    for (; !at_end(p); next(p)) {
        const Entry& e = entry_at(p);
        std::string_view n = name_of(e);
        if (key_of(e) != k || !same_blind(n, comp)) break;
        if (n == comp) {
            if (type != nullptr) *type = e.type;
            return std::string(comp);
        }
        if (first == nullptr) first = &e;
        if (low == nullptr && is_lower_form(n, comp)) low = &e;
    }
    if (first == nullptr) return std::string();
    const Entry& found = low != nullptr ? *low : *first;
    if (type != nullptr) *type = found.type;
    return std::string(name_of(found));
}

void NameIndex::for_each_from(std::string_view prefix,
                              const std::function<void(std::string_view, NameType)>& fn) const {
    for (Pos p = lower_bound(dos_upper(prefix)); !at_end(p); next(p)) {
        const Entry& e = entry_at(p);
        std::string_view n = name_of(e);
        if (!starts_blind(n, prefix)) break;
        fn(n, e.type);
    }
}

std::size_t NameIndex::count_from(std::string_view prefix) const {
    if (prefix.empty()) return count_;
    std::size_t n = 0;
    for (Pos p = lower_bound(dos_upper(prefix)); !at_end(p) && starts_blind(name_of(entry_at(p)), prefix); next(p)) ++n;
    return n;
}

void NameIndex::sort_entries(std::vector<Entry>& flat) const {
    // Each entry's key is worked out once, not at every comparison: most
    // names are put in order by their keys alone.
    struct Keyed {
        std::uint64_t key;
        std::size_t at;
    };
    std::vector<Keyed> keyed(flat.size());
    for (std::size_t i = 0; i < flat.size(); ++i) keyed[i] = Keyed{key_of(flat[i]), i};
    std::sort(keyed.begin(), keyed.end(), [&](const Keyed& a, const Keyed& b) {
        if (a.key != b.key) return a.key < b.key;
        return case_blind_less(name_of(flat[a.at]), name_of(flat[b.at]));
    });
    // The entries put where the keys say, in place, cycle by cycle: a second
    // list of the folder's entries would be the read's largest piece of
    // memory.
    constexpr std::size_t PLACED = static_cast<std::size_t>(-1);
    for (std::size_t i = 0; i < flat.size(); ++i) {
        if (keyed[i].at == PLACED) continue;
        const Entry first = flat[i];
        for (std::size_t j = i;;) {
            const std::size_t from = keyed[j].at;
            keyed[j].at = PLACED;
            if (from == i) {
                flat[j] = first;
                break;
            }
            flat[j] = flat[from];
            j = from;
        }
    }
}

void NameIndex::assign(const std::function<bool(std::string_view& name, NameType& type)>& next_name) {
    finger_valid_ = false;
    chunks_.clear();
    arena_.clear();
    arena_dead_ = 0;
    count_ = 0;
    std::vector<Entry> flat;
    std::string_view name;
    NameType type = NameType::unknown;
    while (next_name(name, type)) flat.push_back(make_entry(name, type));
    sort_entries(flat);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < flat.size(); ++i) {
        if (i + 1 < flat.size() && name_of(flat[i]) == name_of(flat[i + 1])) {
            release(flat[i]);
            continue;
        }
        flat[kept++] = flat[i];
    }
    // Filled to half, so that inserts and erases have room either way.
    constexpr std::size_t FILL = MAX_CHUNK / 2;
    chunks_.reserve((kept + FILL - 1) / FILL);
    for (std::size_t at = 0; at < kept; at += FILL) {
        std::size_t end = std::min(kept, at + FILL);
        chunks_.emplace_back(flat.begin() + static_cast<std::ptrdiff_t>(at),
                             flat.begin() + static_cast<std::ptrdiff_t>(end));
    }
    count_ = kept;
    refresh_keys();
    if (arena_dead_ > ARENA_SLACK && arena_dead_ * 2 > arena_.size()) compact_arena();
}

std::vector<std::size_t> NameIndex::chunk_sizes() const {
    std::vector<std::size_t> sizes;
    for (const std::vector<Entry>& c : chunks_) sizes.push_back(c.size());
    return sizes;
}

}  // namespace name_index
