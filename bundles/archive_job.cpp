// The shared steps of the format operations: reads at a position, block
// copies, the journal record, the two endings of a job and the record walk.
#include "bundles/archive_job.h"

#include <algorithm>
#include <cstring>

#include "platform/dos_path.h"
#include "store/log.h"

// Appends one archive's records to another, with a journal to put the output back if a step fails.
// append_records first walks the output to find where its records end and to gather the member
// names, and job_keep must succeed before job_write changes the file. The copy then moves out_pos
// and in_pos forward through one ArchiveJob. Its single buffer holds both headers and copied
// blocks, so a header read there lasts only until the next copy. The job leaves through
// job_finish, job_fail or job_give_way, which close both files.
FormatLines format_lines(const std::string& name) {
    return FormatLines{"Bad signature found in output " + name + " file", "Bad signature found in input " + name + " file",
                       "Error at end of input " + name + " file", "Error writing output " + name + " file"};
}

// The two message pointers refer into lines, which must therefore outlive the job. The journal
// mark is taken here, before job_keep records anything, so an undo to it covers what this job
// kept.
ArchiveJob::ArchiveJob(FileJob& file_job, DosFile output, DosFile input, std::string output_path,
                       const FormatLines& lines)
    : job(file_job),
      out(std::move(output)),
      in(std::move(input)),
      out_path(std::move(output_path)),
      write_error(lines.write.c_str()),
      in_end(lines.in_end.c_str()),
      mark(file_job.journal.mark()),
      buffer(static_cast<std::size_t>(BLOCK_SIZE)) {}

int32_t read_at(const DosFile& file, int32_t pos, unsigned char* buf, int32_t n) {
    DosResult<int32_t> at = dos_seek(file, pos, DOS_SEEK_SET);
    // A seek that lands elsewhere counts as a failure, since the bytes read would belong to
    // another position.
    if (!at.ok() || at.value() != pos) return -1;
    DosResult<int32_t> got = dos_read(file, buf, n);
    return got.ok() ? got.value() : -1;
}

namespace {

// Enough for every format's end marker (and a little of what lies behind it).
constexpr int32_t HOLD_MAX = 64;

}  // namespace

bool job_keep(ArchiveJob& job, int32_t from, bool hold_end) {
    if (job.job.journal.keep(job.out_path, job.out, from) != DosError::none) return false;
    job.kept = true;
    job.out_pos = from;
    if (hold_end) {
        DosResult<int32_t> len = dos_length(job.out);
        job.held_at = from;
        // At most 64 bytes are held, and fewer when the old tail is shorter. An output that ends
        // without a marker gives 0, so writes go straight to the file.
        job.held_len = len.ok() ? std::min(len.value() - from, HOLD_MAX) : 0;
        if (job.held_len < 0) job.held_len = 0;
    }
    return true;
}

bool job_write(ArchiveJob& job, const unsigned char* bytes, int32_t n) {
    // Bytes aimed at the held range go to memory while out_pos advances as if they were written.
    // With held_at 1000 and held_len 2, a first write of 512 bytes puts 2 in held and the other
    // 510 in the file at 1002.
    if (job.out_pos < job.held_at + job.held_len) {
        int32_t take = std::min(n, job.held_at + job.held_len - job.out_pos);
        job.held.insert(job.held.end(), bytes, bytes + take);
        job.out_pos += take;
        bytes += take;
        n -= take;
        if (n == 0) return true;
    }
    // The sum is taken in 64 bits because positions are signed 32-bit: out_pos 2147483000 plus
    // 1000 would overflow, so the write is refused before the file is touched.
    if (static_cast<int64_t>(job.out_pos) + n > INT32_MAX) return false;
    DosResult<int32_t> at = dos_seek(job.out, job.out_pos, DOS_SEEK_SET);
    if (!at.ok() || at.value() != job.out_pos) return false;
    DosResult<int32_t> put = dos_write(job.out, bytes, n);
    if (!put.ok() || put.value() != n) return false;
    job.out_pos += n;
    return true;
}

const char* job_copy(ArchiveJob& job, int32_t n) {
    while (n > 0) {
        int32_t want = n < BLOCK_SIZE ? n : BLOCK_SIZE;
        // A short read is an error here, because the caller has promised n bytes. The read also
        // overwrites any header still in the buffer.
        if (read_at(job.in, job.in_pos, job.buffer.data(), want) != want) return job.in_end;
        if (!job_write(job, job.buffer.data(), want)) return job.write_error;
        job.in_pos += want;
        n -= want;
    }
    return nullptr;
}

const char* job_copy_block(ArchiveJob& job) {
    int32_t got = read_at(job.in, job.in_pos, job.buffer.data(), BLOCK_SIZE);
    if (got < 0) return job.in_end;
    if (got > 0 && !job_write(job, job.buffer.data(), got)) return job.write_error;
    job.in_pos += got;
    return nullptr;
}

Outcome job_finish(ArchiveJob& job) {
    // Old bytes behind the new end could hold an old end record that readers
    // take for the real one.
    if (dos_truncate(job.out, job.out_pos) != DosError::none) return job_fail(job, job.write_error);
    if (!job.held.empty()) {
        // The old end marker goes last.
        int32_t end = job.out_pos;
        // Writing goes back to the held range, and held_len is cleared first, or job_write would
        // collect these bytes in memory again instead of putting them in the file.
        job.out_pos = job.held_at;
        job.held_len = 0;
        std::vector<unsigned char> held = std::move(job.held);
        job.held.clear();
        if (!job_write(job, held.data(), static_cast<int32_t>(held.size()))) return job_fail(job, job.write_error);
        job.out_pos = end;
    }
    (void)job.in.close();
    (void)job.out.close();
    std::string bundle(name_part(job.out_path));
    // Renames are logged only once the output is complete, so a job that fails reports none.
    for (const auto& [was, now] : job.renamed) {
        log_message(job.job.run.log, LOG_RENAME, "     %-12s taken in %-12s as %s %s", was.c_str(), bundle.c_str(),
                    now.c_str(), job.job.node_address.c_str());
    }
    return Outcome::moved;
}

Outcome job_fail(ArchiveJob& job, const char* message) {
    if (message != nullptr) log_message(job.job.run.log, LOG_ERROR, "%s", message);
    (void)job.in.close();
    (void)job.out.close();
    // Without kept there is nothing to undo, as append_records writes only after job_keep has
    // succeeded.
    if (job.kept) (void)job.job.journal.undo(job.mark);
    return Outcome::failed;
}

Outcome job_give_way(ArchiveJob& job, const std::string& name) {
    std::string bundle(name_part(job.out_path));
    if (name.empty()) {
        log_message(job.job.run.log, LOG_RENAME, "     %-12s member names unreadable, next bundle %s", bundle.c_str(),
                    job.job.node_address.c_str());
    } else {
        log_message(job.job.run.log, LOG_RENAME, "     %-12s taken in %-12s next bundle %s", name.c_str(), bundle.c_str(),
                    job.job.node_address.c_str());
    }
    (void)job.in.close();
    (void)job.out.close();
    // An output that could not be put back is a failure (logged by the
    // journal), not a reason to try the next bundle.
    bool back = !job.kept || job.job.journal.undo(job.mark) == DosError::none;
    // The caller's flag is set only when the output is back in its old state.
    if (back && job.name_taken != nullptr) *job.name_taken = true;
    return Outcome::failed;
}

int32_t job_take_name(ArchiveJob& job, unsigned char* header, int32_t header_len, int32_t name_at, int32_t name_len,
                      void (*seal)(unsigned char* header, int32_t header_len)) {
    unsigned char* name = header + name_at;
    // A free name leaves header and in_pos untouched, so the caller copies the whole record from
    // the input. The names include members appended earlier, so a duplicate within the input is
    // caught too.
    if (job.names.add(name, name_len)) return 0;
    std::string free = job.names.free_name(name, name_len);
    if (free.empty()) return -2;
    std::string was(reinterpret_cast<const char*>(name), static_cast<std::size_t>(name_len));
    // The free name has the taken one's length: no size or offset changes.
    std::memcpy(name, free.data(), free.size());
    (void)job.names.add(name, name_len);
    // The seal has to follow the name change and precede the write, as it covers the bytes that go
    // out.
    if (seal != nullptr) seal(header, header_len);
    if (!job_write(job, header, header_len)) return -1;
    // The input's own header is skipped, since the changed one has taken its place in the output.
    job.in_pos += header_len;
    job.renamed.emplace_back(std::move(was), std::move(free));
    return header_len;
}

Outcome append_records(const RecordFormat& format, FileJob& file_job, DosFile output, DosFile input,
                       const std::string& out_path, bool* name_taken) {
    ArchiveJob job(file_job, std::move(output), std::move(input), out_path, *format.lines);
    job.name_taken = name_taken;
    DosResult<int32_t> out_len = dos_length(job.out);
    if (!out_len.ok()) return job_fail(job, format.out_advance);
    DosResult<int32_t> in_len = dos_length(job.in);
    if (!in_len.ok()) return job_fail(job, job.in_end);
    unsigned char* buf = job.buffer.data();

    int32_t pos = 0;
    for (bool walking = true; walking;) {
        RecordAt at;
        switch (format.record(job.out, pos, out_len.value(), buf, &at)) {
            case Record::Member:
                // A passed-over record adds no name, but its length still counts towards pos.
                if (!at.pass) {
                    if (at.name_len < 0) return job_give_way(job, "");
                    (void)job.names.add(buf + at.name_at, at.name_len);
                }
                // The reader must give a positive length for a member, or the walk would not move
                // on. For ARC it is at least the 29 header bytes.
                pos += at.length;
                break;
            case Record::End:
            case Record::Eof:
                walking = false;
                break;
            case Record::Bad:
                return job_fail(job, format.lines->out_bad.c_str());
            case Record::Cut:
                return job_fail(job, format.out_advance);
        }
    }
    if (!job_keep(job, pos, true)) return job_fail(job, nullptr);

    for (;;) {
        RecordAt at;
        const char* err = nullptr;
        switch (format.record(job.in, job.in_pos, in_len.value(), buf, &at)) {
            case Record::Member: {
                if (at.pass) {
                    job.in_pos += at.length;
                    break;
                }
                if (at.name_len < 0) return job_give_way(job, "");
                int32_t put = job_take_name(job, buf, at.header_len, at.name_at, at.name_len, format.seal);
                if (put == -2) {
                    return job_give_way(job, std::string(reinterpret_cast<const char*>(buf + at.name_at),
                                                         static_cast<std::size_t>(at.name_len)));
                }
                // put is the part already written. An ARC member of 29 header and 100 data bytes
                // copies 129 bytes when put is 0, and the remaining 100 when the renamed header
                // gave 29.
                err = put < 0 ? job.write_error : job_copy(job, at.length - put);
                break;
            }
            case Record::End:
                if (format.end_header != nullptr) {
                    if (!job_write(job, format.end_header, format.end_header_len)) err = job.write_error;
                } else {
                    // The end marker and what the read brought behind it;
                    // after a full header's worth, one more block of it.
                    err = job_copy(job, at.length);
                    // A read shorter than first_read has already reached the end of the input.
                    // After a full one, such as 29 bytes for ARC, more may follow, and job_copy
                    // has left in_pos just behind it.
                    if (err == nullptr && at.length == format.first_read) err = job_copy_block(job);
                }
                return err != nullptr ? job_fail(job, err) : job_finish(job);
            case Record::Bad:
                return job_fail(job, format.lines->in_bad.c_str());
            case Record::Cut:
                return job_fail(job, at.pass && format.in_pass_cut != nullptr ? format.in_pass_cut : job.in_end);
            case Record::Eof:
                // An input must have its end marker, whereas the output walk above accepts a plain
                // end of file.
                return job_fail(job, job.in_end);
        }
        if (err != nullptr) return job_fail(job, err);
    }
}
