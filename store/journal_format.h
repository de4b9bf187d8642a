// The journal file's format: its name, its magic, the record kinds, and the
// encoding of one record with its check. What each record means when it is
// undone or rolled forward is said in journal.h.
//
// "NNNNnnnn.TWJ" in the destination outbound (the node's eight hex digits):
// the magic "TWJ2", then records back to back, each synced before the
// change it records is made. A journal of an older program starts "TWJ1" and
// holds K, C, R and E records only; both are read, "TWJ2" is written.
//
// One record (numbers little-endian; n1, n2, n3 the lengths before them):
//   at            size  field
//   0             1     kind (RecordKind)
//   1             2     n1
//   3             n1    path (a host path)
//   3+n1          2     n2
//   5+n1          n2    path2 (a host path)
//   5+n1+n2       4     length (signed)
//   9+n1+n2       4     from (signed)
//   13+n1+n2      4     n3
//   17+n1+n2      n3    bytes
//   17+n1+n2+n3   4     FNV-1a (32 bits) of every byte of the record before it
//
// The kinds and the fields each uses (the others are empty or 0):
//   'K' kept       path: an open file about to change at or behind from;
//                  length: its length; bytes: its bytes from from to its end
//   'C' created    path: a file about to be created
//   'R' renamed    path: the old name; path2: the new one
//   'E' removed    path: an empty file about to be deleted
//   'S' claimed    path: a source's name; path2: its claim; bytes: empty, or
//                  the claim's return (ClaimReturn, below)
//   'Z' committed  the commit point: nothing is rolled back behind it
//   'U' undone     every destination change before it is undone; the
//                  claims before it are not
//
// A claim's return, in its bytes: a u16 length and the host path of the
// text file the line goes into, then for each way, in the order tried, a u16
// length and the name, a u16 length and the line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

constexpr char JOURNAL_MAGIC[4] = {'T', 'W', 'J', '2'};
constexpr char JOURNAL_MAGIC_1[4] = {'T', 'W', 'J', '1'};
constexpr std::size_t JOURNAL_MAGIC_LEN = sizeof JOURNAL_MAGIC;

// A claim's name. A bundle's is its stem, ".$" and two of the digits and
// letters ("NAME.$00", "NAME.$01", ... "NAME.$ZZ"): no outbound pattern, no
// day's bundle name and no other mailer's file takes a name that starts its
// extension with "$", and the 1296 names of a stem are more than one flow
// file lists. An outbound file's claim (one that keeps its kind) is its own
// name with the extension's last letter replaced by "$", which no outbound
// pattern takes either and the scan merges as a claim an earlier run left.
constexpr const char CLAIM_DIGITS[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::size_t CLAIM_RADIX = sizeof CLAIM_DIGITS - 1;
constexpr std::size_t CLAIM_NAMES = CLAIM_RADIX * CLAIM_RADIX;
// The extension of the k-th bundle claim name, dot included (".$0A").
std::string claim_ext(std::size_t k);
// The number of a bundle claim extension (any case), CLAIM_NAMES when ext
// is none.
std::size_t claim_index(std::string_view ext);
// Whether the name part of path is one of this program's own files in an
// outbound: a claim (of a bundle, "NAME.$0A", or an older run's "NAME.TC0";
// of an outbound file, "NAME.OU$"), a busy flag, a journal or a flag
// temporary. A "#" line naming one is no bundle to move: sent by a mailer,
// the file would be truncated.
bool names_own_file(std::string_view path);
constexpr char KIND_CLAIM_MARK = '$';

enum class RecordKind : char {
    kept = 'K',
    created = 'C',
    renamed = 'R',
    removed_empty = 'E',
    claimed = 'S',
    committed = 'Z',
    undone = 'U',
};

// One record as the journal keeps it in memory.
struct JournalRecord {
    RecordKind kind = RecordKind::kept;
    std::string path;
    std::string path2;
    int32_t length = 0;
    int32_t from = 0;
    std::string bytes;
    int32_t record_at = 0;  // where it starts in the journal file (not written)
};

// Whether a record changes the destination (and is undone there).
bool destination_change(RecordKind kind);

// The record's bytes, its check last.
std::string encode_record(const JournalRecord& r);

enum class Decoded {
    record,  // one record; pos moved behind it
    cut,     // cut short: a run killed while writing it, whose change was never made
    bad,     // no record
};

// Decodes the record at pos of data.
Decoded decode_record(const std::string& data, std::size_t& pos, JournalRecord& r);

// Where a claimed file goes back when a new file took its name meanwhile:
// under the first of `ways` whose name is free, after that way's line was
// appended to the text file `list` as a line of its own (a line end first
// when the file's last byte is none); with no list, no line is written. None:
// the claim cannot go back then.
struct ClaimReturn {
    struct Way {
        std::string name;  // host path
        std::string line;  // the exact bytes appended, its line end included
    };
    std::string list;  // host path
    std::vector<Way> ways;

    bool no_way() const { return ways.empty(); }
};

// The return in a claim record's bytes, and back. A claim without one (every
// claim of a journal an older program wrote) reads as an empty return.
std::string encode_return(const ClaimReturn& back);
ClaimReturn decode_return(const std::string& bytes);

// The journal's path of the node of file_name in dest_dir; "" when it does
// not fit the path limit.
std::string journal_path_of(const std::string& dest_dir, const std::string& file_name);
