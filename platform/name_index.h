// The names of one folder in a compact sorted form, for the folder index:
// sixteen bytes a name (a DOS name fits in the entry itself, a longer one
// lives in an arena), kept in chunks of a few hundred so that an insert or
// an erase moves a few kilobytes, never the whole folder.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace name_index {

// What a name is, as far as the folder's read or a change note said;
// unknown where neither could say (a link, a file system without types in
// its listing, a name noted as created): the caller asks the kernel.
enum class NameType : std::uint8_t { unknown, regular, folder, other };

// The order of the names: by their upper-case forms byte by byte (a name
// before its longer continuations), then by their own bytes. The letter-case
// variants of a name stand next to each other, the all-upper-case form first
// among them when it exists; and the order of the upper-case forms is the
// order a directory search hands its names out in.
bool case_blind_less(std::string_view a, std::string_view b);

class NameIndex {
public:
    // Adds name, or sets its type when it is there already: whether it was
    // added.
    bool insert(std::string_view name, NameType type = NameType::unknown);
    // Removes name (exactly this spelling) when it is there.
    void erase(std::string_view name);
    bool contains(std::string_view name) const;
    // The type of name (exactly this spelling); unknown when it is not there.
    NameType type_of(std::string_view name) const;
    // The real name of comp by the lookup rules: the exact name, then its
    // lower-case form, then the first case-blind match in byte order; ""
    // when it is there in no case. type (when given) gets the type of the
    // name found.
    std::string find(std::string_view comp, NameType* type = nullptr) const;
    // Calls fn with each name whose upper-case form starts with that of
    // prefix, and its type, in the index's order. fn must not change the
    // index.
    void for_each_from(std::string_view prefix, const std::function<void(std::string_view, NameType)>& fn) const;
    // How many names for_each_from would hand out.
    std::size_t count_from(std::string_view prefix) const;
    std::size_t size() const { return count_; }
    // Empties the index and fills it with the names next hands out, one a
    // call until it returns false (unsorted, as a folder's read finds them;
    // a name handed out twice counts once, with either type: a listing
    // gives one name two types only when it changed during the read, and
    // the change's note then sets the type).
    void assign(const std::function<bool(std::string_view& name, NameType& type)>& next);

    // For the tests of the structure: the chunks' sizes in order.
    std::vector<std::size_t> chunk_sizes() const;

    // A chunk splits in two above MAX_CHUNK names; one that falls below
    // MIN_CHUNK joins a neighbour (and the two split again when too many).
    static constexpr std::size_t MAX_CHUNK = 512;
    static constexpr std::size_t MIN_CHUNK = MAX_CHUNK / 4;

private:
    // A name of up to INLINE bytes is kept in text; a longer one in the
    // arena, its offset in the first four bytes of text.
    static constexpr std::size_t INLINE = 14;
    struct Entry {
        std::uint8_t len = 0;
        NameType type = NameType::unknown;
        char text[INLINE] = {};
    };
    static_assert(sizeof(Entry) == 16, "an entry is sixteen bytes");
    struct Pos {
        std::size_t chunk = 0;
        std::size_t at = 0;
    };

    std::string_view name_of(const Entry& e) const;
    std::uint64_t key_of(const Entry& e) const;
    // Puts entries in the index's order (case_blind_less).
    void sort_entries(std::vector<Entry>& flat) const;
    Entry make_entry(std::string_view name, NameType type);
    void release(const Entry& e);
    Pos lower_bound(std::string_view key) const;
    bool at_end(Pos p) const { return p.chunk >= chunks_.size(); }
    void next(Pos& p) const;
    const Entry& entry_at(Pos p) const { return chunks_[p.chunk][p.at]; }
    void rebalance(std::size_t chunk);
    void compact_arena();
    void refresh_keys();

    std::vector<std::vector<Entry>> chunks_;  // each sorted, none empty, in order
    std::vector<std::uint64_t> last_keys_;    // the key of each chunk's last name
    std::string arena_;                       // the long names, back to back
    std::size_t arena_dead_ = 0;              // bytes of the arena no entry uses
    std::size_t count_ = 0;
    // Where the last search ended (an entry), while no insert or erase has
    // moved the entries since: where the next one starts looking.
    mutable Pos finger_;
    mutable bool finger_valid_ = false;
};

}  // namespace name_index
