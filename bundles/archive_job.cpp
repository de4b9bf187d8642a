// The shared steps of the format operations: reads at a position, block
// copies, the journal record and the two endings of a job.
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
