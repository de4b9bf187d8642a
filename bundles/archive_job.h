// What the four format operations share: positioned reads, block copies
// through the job's buffer, the journal record before the output's first
// change, the two ways out (output cut where the writing ended; output put
// back), and the record-by-record append of ARC, ARJ and LZH.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "bundles/member_names.h"
#include "platform/dos.h"
#include "store/file_job.h"
#include "store/outcome.h"

// The lines every format logs alike, each naming the format ("ARC").
struct FormatLines {
    std::string out_bad;  // "Bad signature found in output ARC file"
    std::string in_bad;   // "Bad signature found in input ARC file"
    std::string in_end;   // "Error at end of input ARC file"
    std::string write;    // "Error writing output ARC file"
};
FormatLines format_lines(const std::string& name);

struct ArchiveJob {
    ArchiveJob(FileJob& file_job, DosFile output, DosFile input, std::string output_path, const FormatLines& lines);

    FileJob& job;
    DosFile out;                        // the output archive, read/write
    DosFile in;                         // the input archive, read-only
    std::string out_path;               // the output's path, for the journal
    const char* write_error;            // the format's message for a failed write
    const char* in_end;                 // the format's message for an input that ends early
    int mark = 0;                       // journal savepoint taken at the start
    bool kept = false;                  // the output's old tail is in the journal
    int32_t out_pos = 0;                // where the next write goes
    int32_t in_pos = 0;                 // where the next input copy starts
    int32_t held_at = 0;                // the old end marker's place: written last
    int32_t held_len = 0;               // how many bytes from held_at are held back
    std::vector<unsigned char> held;    // the bytes that go there
    std::vector<unsigned char> buffer;  // headers and copied blocks, BLOCK_SIZE bytes
    MemberNames names;                  // the output's member names and those appended so far
    std::vector<std::pair<std::string, std::string>> renamed;  // members given a free name: old, new
    bool* name_taken = nullptr;         // set when the job gives way to the next bundle
};

// Reads up to n bytes at pos: the count (0 at the end), -1 when the seek or
// the read fails.
int32_t read_at(const DosFile& file, int32_t pos, unsigned char* buf, int32_t n);

// Records the output's length and its bytes from `from` to its end in the
// journal and puts the next write at `from`. False when the journal refused
// (it has logged why): the output must not be changed. With hold_end, the
// first bytes written over the old end (its end marker) are held back and
// written last by job_finish: until then the output is the old archive with
// bytes behind its end, and the undo is a cut.
bool job_keep(ArchiveJob& job, int32_t from, bool hold_end = false);

// Writes n bytes at out_pos; false on a short or failed write.
bool job_write(ArchiveJob& job, const unsigned char* bytes, int32_t n);

// Copies exactly n bytes from in_pos to out_pos through the buffer.
// nullptr on success, else the message of what failed (in_end or write_error).
const char* job_copy(ArchiveJob& job, int32_t n);

// Copies what one block read returns from in_pos (up to BLOCK_SIZE bytes,
// possibly none); nullptr or the message of what failed.
const char* job_copy_block(ArchiveJob& job);

// Success: cuts the output where this job's writing ended, closes the input,
// then the output, logs each member given a free name; moved. A failed cut
// fails the job.
Outcome job_finish(ArchiveJob& job);

// Failure: logs message at level 0 (none when it is null: already logged),
// closes the input, then the output, puts the output back from the journal;
// failed.
Outcome job_fail(ArchiveJob& job, const char* message);

// A member's name that is taken and cannot change, or (name "") a member
// name of either archive that cannot be read: one level-2 line, the input,
// then the output closed, the output put back and (when that worked)
// name_taken set; failed. The bundle goes to the next digit's bundle instead.
Outcome job_give_way(ArchiveJob& job, const std::string& name);

// Adds an input member's name (len bytes at name, inside the header of
// header_len bytes at header) to the job's names. When it is taken, puts a
// free name of its form into the header, which is then sealed by seal
// (the check that covers the name; null: none) and written at out_pos, and
// in_pos is moved past the header. The count of header bytes written (0
// when the name was free), -1 after a failed write, -2 when the name is
// taken and cannot change.
int32_t job_take_name(ArchiveJob& job, unsigned char* header, int32_t header_len, int32_t name_at, int32_t name_len,
                      void (*seal)(unsigned char* header, int32_t header_len));

// What a format's reader found at a position.
enum class Record {
    Member,  // a record of RecordAt::length bytes
    End,     // the end marker; RecordAt::length is what the read brought from it on
    Eof,     // the file ends where a record would start
    Bad,     // not a record of this format
    Cut,     // the file ends inside the record, or a read failed
};

// What a reader tells of one record besides its kind.
struct RecordAt {
    int32_t length = 0;
    bool pass = false;  // the input's copy passes over it (ARJ's main header); may be set before a Cut
    // A member's header as the reader leaves it in buf, and its name there;
    // name_len -1 when the name cannot be read.
    int32_t header_len = 0;
    int32_t name_at = 0;
    int32_t name_len = -1;
};

// Classifies the record at pos of a file of length len, reading through buf
// (BLOCK_SIZE bytes).
using RecordReader = Record (*)(const DosFile& file, int32_t pos, int32_t len, unsigned char* buf, RecordAt* at);

// A record format for append_records: its reader and its messages.
struct RecordFormat {
    RecordReader record;
    const FormatLines* lines;  // a bad record in the output or input, an input that ends early, a failed write
    const char* out_advance;   // the output is cut or its length unknown
    const char* in_pass_cut;   // the input ends inside a record passed over (null: as lines->in_end)
    // Makes good the check over a member header whose name was changed
    // (null: no check covers the name).
    void (*seal)(unsigned char* header, int32_t header_len);
    // How the input's end goes out: with end_header set, those end_header_len
    // bytes in place of it; else the end marker and what the read brought
    // behind it, and after a full read of first_read bytes one block more.
    const unsigned char* end_header;
    int32_t end_header_len;
    int32_t first_read;
};

// Walks the output to its end marker (or its end), taking its member names,
// keeps its old tail in the journal, copies the input's records over it up
// to the input's end, a member whose name is taken under a free name, and
// cuts the output there. moved on success; failed after one level-0 line,
// the output put back, or as job_give_way. Closes input, then output.
Outcome append_records(const RecordFormat& format, FileJob& job, DosFile output, DosFile input,
                       const std::string& out_path, bool* name_taken);
