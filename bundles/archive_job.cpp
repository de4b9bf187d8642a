// The shared steps of the format operations: reads at a position, block
// copies, the journal record, the two endings of a job and the record walk.
#include "bundles/archive_job.h"

#include "outbound/journal.h"
#include "run/dos.h"
#include "run/log.h"
#include "run/settings.h"

ArchiveJob job_start(int out, int in, const char* out_path, const char* write_error, const char* in_end) {
    ArchiveJob job;
    job.out = out;
    job.in = in;
    job.out_path = out_path;
    job.write_error = write_error;
    job.in_end = in_end;
    job.mark = journal_mark();
    return job;
}

int32_t read_at(int handle, int32_t pos, unsigned char* buf, int32_t n) {
    if (dos_seek(handle, pos, DOS_SEEK_SET) != pos) return -1;
    return dos_read(handle, buf, n);
}

bool job_keep(ArchiveJob& job, int32_t from) {
    if (journal_keep(job.out_path, job.out, from) != 0) return false;
    job.kept = true;
    job.out_pos = from;
    return true;
}

bool job_write(ArchiveJob& job, const unsigned char* bytes, int32_t n) {
    if (static_cast<int64_t>(job.out_pos) + n > INT32_MAX) return false;
    if (dos_seek(job.out, job.out_pos, DOS_SEEK_SET) != job.out_pos) return false;
    if (dos_write(job.out, bytes, n) != n) return false;
    job.out_pos += n;
    return true;
}

const char* job_copy(ArchiveJob& job, int32_t n) {
    while (n > 0) {
        int32_t want = n < BLOCK_SIZE ? n : BLOCK_SIZE;
        if (read_at(job.in, job.in_pos, bundle_buffer, want) != want) return job.in_end;
        if (!job_write(job, bundle_buffer, want)) return job.write_error;
        job.in_pos += want;
        n -= want;
    }
    return nullptr;
}

const char* job_copy_block(ArchiveJob& job) {
    int32_t got = read_at(job.in, job.in_pos, bundle_buffer, BLOCK_SIZE);
    if (got < 0) return job.in_end;
    if (got > 0 && !job_write(job, bundle_buffer, got)) return job.write_error;
    job.in_pos += got;
    return nullptr;
}

int job_finish(ArchiveJob& job) {
    // Old bytes behind the new end could hold an old end record that readers
    // take for the real one.
    if (dos_truncate(job.out, job.out_pos) != 0) return job_fail(job, job.write_error);
    dos_close(job.in);
    dos_close(job.out);
    return -1;
}

int job_fail(ArchiveJob& job, const char* message) {
    if (message != nullptr) log_message(LOG_ERROR, "%s", message);
    dos_close(job.in);
    dos_close(job.out);
    if (job.kept) journal_undo(job.mark);
    return 0;
}

int append_records(const RecordFormat& format, int output, int input, const char* out_path) {
    ArchiveJob job = job_start(output, input, out_path, format.write_error, format.in_end);
    int32_t out_len = dos_length(output);
    int32_t in_len = dos_length(input);
    if (out_len < 0) return job_fail(job, format.out_advance);
    if (in_len < 0) return job_fail(job, format.in_end);

    int32_t pos = 0;
    for (bool walking = true; walking;) {
        RecordAt at;
        switch (format.record(output, pos, out_len, &at)) {
            case Record::Member:
                pos += at.length;
                break;
            case Record::End:
            case Record::Eof:
                walking = false;
                break;
            case Record::Bad:
                return job_fail(job, format.out_bad);
            case Record::Cut:
                return job_fail(job, format.out_advance);
        }
    }
    if (!job_keep(job, pos)) return job_fail(job, nullptr);

    for (;;) {
        RecordAt at;
        const char* err = nullptr;
        switch (format.record(input, job.in_pos, in_len, &at)) {
            case Record::Member:
                if (at.pass) {
                    job.in_pos += at.length;
                } else {
                    err = job_copy(job, at.length);
                }
                break;
            case Record::End:
                if (format.end_header != nullptr) {
                    if (!job_write(job, format.end_header, format.end_header_len)) err = format.write_error;
                } else {
                    // The end marker and what the read brought behind it;
                    // after a full header's worth, one more block of it.
                    err = job_copy(job, at.length);
                    if (err == nullptr && at.length == format.first_read) err = job_copy_block(job);
                }
                return err != nullptr ? job_fail(job, err) : job_finish(job);
            case Record::Bad:
                return job_fail(job, format.in_bad);
            case Record::Cut:
                return job_fail(job, at.pass ? format.in_pass_cut : format.in_end);
            case Record::Eof:
                return job_fail(job, format.in_end);
        }
        if (err != nullptr) return job_fail(job, err);
    }
}
