// What the flow-file and request-file merges and the packet append share:
// whole-file reads, lines split at runs of CR and LF, the journalled write of
// the added lines, the "Copy" line and the two ways out of a destination.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dos.h"
#include "store/file_job.h"
#include "store/outcome.h"

// Reads from the file's position to the end into out.
DosError read_whole(const DosFile& file, std::string& out);

// The lines of an outbound text: any run of CR and LF separates, so empty
// lines vanish.
std::vector<std::string_view> split_lines(std::string_view text);

// Calls fn with each line of text, as split_lines would list them, without
// building the list.
template <typename Fn>
void for_each_line(std::string_view text, Fn fn) {
    std::size_t i = text.find_first_not_of("\r\n");
    while (i != std::string_view::npos) {
        std::size_t end = text.find_first_of("\r\n", i);
        if (end == std::string_view::npos) end = text.size();
        fn(text.substr(i, end - i));
        i = text.find_first_not_of("\r\n", end);
    }
}

// How many lines text holds at most: its line ends, and one more.
std::size_t count_lines(std::string_view text);

// A set of lines that keeps no copy of them: each member is the caller's
// bytes (the texts read, which outlive the set), found again by its hash in
// one open-addressed table of sixteen bytes a slot. A flow file of a million
// lines costs the table and nothing per line beside it; equal hashes are told
// apart by the bytes, so two lines never count as one.
class LineSet {
public:
    // Room for expected members without growing.
    explicit LineSet(std::size_t expected = 0);
    // Adds line (its bytes must stay where they are while the set lives);
    // false when an equal line is a member already.
    bool insert(std::string_view line);
    bool contains(std::string_view line) const;
    std::size_t size() const { return used_; }

private:
    struct Slot {
        const char* at = nullptr;  // nullptr: the slot is free
        uint32_t size = 0;
        uint32_t hash = 0;
    };
    std::size_t find_slot(std::string_view line, uint32_t hash) const;
    void grow();
    std::vector<Slot> slots_;
    std::size_t used_ = 0;
};

// Whether text's last line lacks a line end.
bool ends_open(std::string_view text);

// Journals the destination from offset at, then writes bytes there. The
// error after a level-0 line naming the destination.
DosError write_at(FileJob& job, int32_t at, const std::string& bytes);

// Logs the "Copy" line of the job's destination, with "Add" when the
// destination already holds something.
void log_copy(FileJob& job, bool adding);

// Reads the destination from its position, logs the "Copy" line, then reads
// the source. The error after a level-0 line naming the file that could not
// be read.
DosError read_texts(FileJob& job, std::string& dest_text, std::string& source_text);

// The file the job reads, a claim an earlier run left, is a stranger's (no
// mail of its kind): it stays where it lies under the claim name (its claim
// record is forgotten, so no undo renames it), and the node's file is claimed
// under another name for the rest of the run.
void leave_stranger(FileJob& job);

// Whether the file the job reads is a claim an earlier run left that holds
// no text (a byte below a space but a tab, a line end or DOS's end-of-file
// mark): then it is no flow or request file of this program's but a
// stranger's file under the claim name. Such a file is named once a run
// ("Bad <what> %s: not a text file, left alone", with its own path), left
// where it lies, and the node's file is claimed under another name. Looked
// at before the destination is touched.
bool stranger_under_claim(FileJob& job, const char* what);

// Commits the node's changes and closes the destination. On failure the
// changes are rolled back and the error returned.
DosError commit_destination(FileJob& job);

// Rolls the node's changes back and closes the destination; the outcome of
// a merge that failed with err.
Outcome fail_destination(FileJob& job, DosError err);
