// Bundle placement: today's name with the digit search and the size policy,
// the format tests, the whole copy into a new or empty bundle, and the
// hand-over to the format operations. Every change of a destination file is
// recorded in the node's journal first and undone when the placement fails.
#include "bundles/bundle_place.h"

#include <cstdint>
#include <vector>

#include "bundles/bundle_format.h"
#include "platform/dos_path.h"
#include "store/log.h"
#include "store/shared_open.h"

namespace {

constexpr int HEAD_LEN = 30;  // bytes read for the format tests

int next_digit(int digit) {
    return digit == 9 ? 0 : digit + 1;
}

// The size of path; SIZE_MISSING when it does not exist, SIZE_UNKNOWN when
// the query failed otherwise (then nothing may be concluded about the name).
constexpr int32_t SIZE_MISSING = -1;
constexpr int32_t SIZE_UNKNOWN = -2;

int32_t size_of(const std::string& path) {
    DosResult<DosStat> st = dos_stat(path);
    if (st.ok()) return st.value().size;
    return st.error() == DosError::no_file ? SIZE_MISSING : SIZE_UNKNOWN;
}

// Reads up to HEAD_LEN bytes from the start of a file: the count, -1 on a
// failed read.
int read_head(const DosFile& file, unsigned char* head) {
    DosResult<int32_t> at = dos_seek(file, 0, DOS_SEEK_SET);
    if (!at.ok() || at.value() != 0) return -1;
    DosResult<int32_t> got = dos_read(file, head, HEAD_LEN);
    return got.ok() ? static_cast<int>(got.value()) : -1;
}

// Copies the source into the empty destination bundle at path (journal
// record first when it already existed) and logs the bundle line. Closes
// both.
Outcome copy_into_empty(FileJob& job, DosFile dest, DosFile source, const std::string& path, bool created,
                        std::string_view source_name) {
    if (!created && job.journal.keep(path, dest, 0) != DosError::none) return Outcome::failed;
    log_message(job.run.log, LOG_BUNDLE, "     %-12s -> %-12s     %s", std::string(name_part(path)).c_str(),
                job.dest_label.c_str(), job.node_address.c_str());
    if (copy_whole(std::move(dest), std::move(source)) != Outcome::moved) {
        log_message(job.run.log, LOG_ERROR, "Error copying %s", std::string(source_name).c_str());
        return Outcome::failed;
    }
    return Outcome::moved;
}

// The placement once the destination name is chosen; the caller undoes the
// journal's records after a failure.
Outcome move_bundle(FileJob& job, std::string& dest, std::size_t digit_at, const std::string& source,
                    std::string_view source_name) {
    Log& log = job.run.log;
    bool created = false;
    DosResult<DosFile> out = job.journal.open_update(dest, &created);
    if (!out.ok()) {
        log_message(log, LOG_ERROR, "Error opening %s", dest.c_str());
        return Outcome::failed;
    }
    DosResult<DosFile> in = open_shared(log, source, OPEN_READ, job.run.settings.share_mode);
    if (!in.ok()) {
        log_message(log, LOG_ERROR, "Error opening %s", source.c_str());
        return Outcome::failed;
    }
    DosResult<int32_t> out_len = dos_length(out.value());
    if (out_len.ok() && out_len.value() == 0) {
        return copy_into_empty(job, std::move(out.value()), std::move(in.value()), dest, created, source_name);
    }

    unsigned char head[HEAD_LEN];
    int n = out_len.ok() ? read_head(out.value(), head) : -1;
    if (n < 0) {
        log_message(log, LOG_ERROR, "Error reading %s", dest.c_str());
        return Outcome::failed;
    }
    BundleFormat format = bundle_format(head, n);
    n = read_head(in.value(), head);
    if (n < 0) {
        log_message(log, LOG_ERROR, "Error reading %s", source.c_str());
        return Outcome::failed;
    }
    if (passes_format(format, head, n)) {
        const BundleKind* kind = bundle_kind(format);
        log_message(log, LOG_BUNDLE, "     %-12s -> %-12s %s %s", std::string(name_part(dest)).c_str(),
                    job.dest_label.c_str(), kind->tag, job.node_address.c_str());
        bool name_taken = false;
        Outcome r = kind->append(job, std::move(out.value()), std::move(in.value()), dest, &name_taken);
        if (!name_taken) return r;
        // A member name that may not come twice: the whole source starts
        // the next bundle, as for another format.
        in = open_shared(log, source, OPEN_READ, job.run.settings.share_mode);
        if (!in.ok()) {
            log_message(log, LOG_ERROR, "Error opening %s", source.c_str());
            return Outcome::failed;
        }
    } else {
        // Another format. Both names in the DOS form, as every other line
        // shows them.
        (void)out.value().close();
        log_message(log, LOG_ERROR, "Oops %-12s <> %-12s %s different compression.", dos_upper(source_name).c_str(),
                    std::string(name_part(dest)).c_str(), job.node_address.c_str());
    }

    // The source starts the next digit's bundle, which must not hold mail
    // already (the digits may have wrapped past 9).
    dest[digit_at] = static_cast<char>('0' + next_digit(dest[digit_at] - '0'));
    out = job.journal.open_update(dest, &created);
    if (!out.ok()) {
        log_message(log, LOG_ERROR, "Error opening %s\n", dest.c_str());
        return Outcome::failed;
    }
    DosResult<int32_t> len = dos_length(out.value());
    if (!len.ok() || len.value() != 0) {
        log_message(log, LOG_ERROR, "Bundle %s holds mail, not overwritten", dest.c_str());
        return Outcome::failed;
    }
    return copy_into_empty(job, std::move(out.value()), std::move(in.value()), dest, created, source_name);
}

}  // namespace

Outcome place_bundle(FileJob& job, const std::string& dest_dir, const std::string& bundle_path,
                     std::string& placed_path, const std::string& read_from) {
    const std::string& bytes_at = read_from.empty() ? bundle_path : read_from;
    Log& log = job.run.log;
    const Settings& settings = job.run.settings;
    std::string_view source_name = name_part(bundle_path);
    std::size_t dot = source_name.rfind('.');
    if (dot == std::string_view::npos) return Outcome::failed;

    // Today's name: the source's name up to its last dot, the day code and a
    // digit, in upper case like every name the program builds.
    if (!dos_path_fits(bundle_path)) {
        log_message(log, LOG_ERROR, "Error opening %s", bundle_path.c_str());
        return Outcome::failed;
    }
    std::string stem(source_name.substr(0, dot + 1));
    std::string dest = dest_dir + stem + today_code() + "0";
    if (!dos_path_fits(dest)) {
        log_message(log, LOG_ERROR, "Error opening %s", dest.c_str());
        return Outcome::failed;
    }
    dest = dest_dir + dos_upper(dest.substr(dest_dir.size()));
    std::size_t digit_at = dest.size() - 1;

    int32_t incoming = size_of(bytes_at);
    if (incoming < 0) incoming = 0;
    int digit = 0;
    int32_t existing = SIZE_MISSING;
    for (int d = 9; d >= 0 && existing == SIZE_MISSING; --d) {
        dest[digit_at] = static_cast<char>('0' + d);
        existing = size_of(dest);
        digit = d;
    }
    if (existing == SIZE_UNKNOWN) {
        log_message(log, LOG_ERROR, "Error opening %s", dest.c_str());
        return Outcome::failed;
    }
    if (existing == SIZE_MISSING) digit = 0;

    int mark = job.journal.mark();
    if (existing == 0) {
        // An empty bundle (the mailer sent it and truncated it) gives way to
        // the next digit.
        dest[digit_at] = static_cast<char>('0' + digit);
        if (job.journal.removed_empty(dest) != DosError::none) return Outcome::failed;
        (void)dos_delete(dest);
        digit = next_digit(digit);
    } else if (existing > 0) {
        int32_t sum = static_cast<int32_t>(static_cast<uint32_t>(existing) + static_cast<uint32_t>(incoming));
        if ((sum > settings.bundle_limit && incoming > settings.bundle_min_part &&
             existing > settings.bundle_min_part) ||
            sum > settings.bundle_hard_limit) {
            digit = next_digit(digit);
        }
    }
    dest[digit_at] = static_cast<char>('0' + digit);

    if (move_bundle(job, dest, digit_at, bytes_at, source_name) != Outcome::moved) {
        (void)job.journal.undo(mark);
        return Outcome::failed;
    }
    placed_path = dest;
    return Outcome::moved;
}

Outcome copy_whole(DosFile dest, DosFile source) {
    // Copied in the kernel, at the pace of the disk. Asked for one byte more
    // than the source holds, a copy that comes back short has met its end
    // (one still growing is copied on); short of the length, the disk is
    // full or the source could not be read.
    DosResult<int32_t> length = dos_length(source);
    bool ok = length.ok();
    int32_t copied = 0;
    while (ok) {
        int32_t want = length.value() - copied < INT32_MAX ? length.value() - copied + 1 : INT32_MAX;
        if (want <= 0) want = COPY_BLOCK;
        DosResult<int32_t> got = dos_copy_range(source, copied, dest, copied, want);
        if (!got.ok()) {
            ok = false;
            break;
        }
        if (got.value() > INT32_MAX - copied) {
            ok = false;
            break;
        }
        copied += got.value();
        if (got.value() < want) break;
    }
    if (ok && copied < length.value()) ok = false;
    if (ok && dos_truncate(dest, copied) != DosError::none) ok = false;
    (void)source.close();
    (void)dest.close();
    return ok ? Outcome::moved : Outcome::failed;
}
