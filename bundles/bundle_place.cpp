// Bundle placement: today's name with the digit search and the size policy,
// the format tests, the whole copy into a new or empty bundle, and the
// hand-over to the format operations. Every change of a destination file is
// recorded in the node's journal first and undone when the placement fails.
#include "bundles/bundle_place.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "bundles/arc_append.h"
#include "bundles/arj_append.h"
#include "bundles/lzh_append.h"
#include "bundles/zip_merge.h"
#include "outbound/journal.h"
#include "outbound/shared_open.h"
#include "run/dos.h"
#include "run/log.h"
#include "run/settings.h"

namespace {

constexpr int HEAD_LEN = 30;  // bytes read for the format tests

// The name part of a path: what follows its last separator.
const char* name_part(const char* path) {
    const char* name = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '\\' || *p == '/') name = p + 1;
    }
    return name;
}

// Today's day code: the one the last log line set, or the clock's when
// nothing has been logged yet.
const char* day_code() {
    if (settings.today_code != nullptr) return settings.today_code;
    DosDate d;
    dos_local_time(dos_time(), &d);
    return DAY_CODES[d.weekday % 7];
}

int next_digit(int digit) {
    return digit == 9 ? 0 : digit + 1;
}

// The size of path; SIZE_MISSING when it does not exist, SIZE_UNKNOWN when
// the query failed otherwise (then nothing may be concluded about the name).
constexpr int32_t SIZE_MISSING = -1;
constexpr int32_t SIZE_UNKNOWN = -2;

int32_t size_of(const char* path) {
    DosStat st;
    if (dos_stat(path, &st) == 0) return st.size;
    return dos_errno() == DOS_ENOENT ? SIZE_MISSING : SIZE_UNKNOWN;
}

// Reads up to HEAD_LEN bytes from the start of a file into bundle_buffer:
// the count, -1 on a failed read.
int read_head(int handle) {
    if (dos_seek(handle, 0, DOS_SEEK_SET) != 0) return -1;
    return static_cast<int>(dos_read(handle, bundle_buffer, HEAD_LEN));
}

// Opens the destination bundle at path read/write, creating it when missing
// (recorded in the journal first); *created tells which. A handle or -1
// (logged).
int open_bundle(const char* path, bool* created) {
    int32_t size = size_of(path);
    // Only a name that is surely missing may be recorded as created: undoing
    // that removes the file.
    if (size == SIZE_UNKNOWN) return -1;
    *created = size == SIZE_MISSING;
    if (*created && journal_created(path) != 0) return -1;
    char open_path[PATH_SIZE];
    std::snprintf(open_path, sizeof open_path, "%s", path);
    return open_shared(nullptr, nullptr, open_path, OPEN_UPDATE, settings.share_mode);
}

// Copies the source into the empty destination bundle at path (journal
// record first when it already existed) and logs the bundle line. Closes
// both; -1 or 0 (logged).
int copy_into_empty(int dest, int source, const char* path, bool created, const char* source_name) {
    if (!created && journal_keep(path, dest, 0) != 0) {
        dos_close(source);
        dos_close(dest);
        return 0;
    }
    log_message(LOG_BUNDLE, "     %-12s -> %-12s     %s", name_part(path), dest_label, node_address);
    if (copy_whole(dest, source) == 0) {
        log_message(LOG_ERROR, "Error copying %s", source_name);
        return 0;
    }
    return -1;
}

// Appends the source to the destination bundle of the same format; logs the
// format's bundle line first. Closes both; the format operation's result.
int append_same(BundleFormat format, int dest, int source, const char* path) {
    static const char* const TAGS[] = {"", "Arj", "Zip", "Lzh", "Arc"};
    log_message(LOG_BUNDLE, "     %-12s -> %-12s %s %s", name_part(path), dest_label,
                TAGS[static_cast<int>(format)], node_address);
    switch (format) {
        case BundleFormat::Arj:
            return append_arj(dest, source, path);
        case BundleFormat::Zip:
            return merge_zip(dest, source, path);
        case BundleFormat::Lzh:
            return append_lzh(dest, source, path);
        case BundleFormat::Arc:
            return append_arc(dest, source, path);
        case BundleFormat::None:
            break;
    }
    dos_close(source);
    dos_close(dest);
    return 0;
}

// The placement once the destination name is chosen; the caller undoes the
// journal's records after a 0.
int move_bundle(char* dest, int digit_at, const char* source, const char* source_name) {
    bool created = false;
    int out = open_bundle(dest, &created);
    if (out < 0) {
        log_message(LOG_ERROR, "Error opening %s", dest);
        return 0;
    }
    char open_path[PATH_SIZE];
    std::snprintf(open_path, sizeof open_path, "%s", source);
    int in = open_shared(nullptr, nullptr, open_path, OPEN_READ, settings.share_mode);
    if (in < 0) {
        log_message(LOG_ERROR, "Error opening %s", source);
        dos_close(out);
        return 0;
    }
    int32_t out_len = dos_length(out);
    if (out_len == 0) return copy_into_empty(out, in, dest, created, source_name);

    int head = out_len < 0 ? -1 : read_head(out);
    if (head < 0) {
        log_message(LOG_ERROR, "Error reading %s", dest);
        dos_close(in);
        dos_close(out);
        return 0;
    }
    BundleFormat format = bundle_format(bundle_buffer, head);
    head = read_head(in);
    if (head < 0) {
        log_message(LOG_ERROR, "Error reading %s", source);
        dos_close(in);
        dos_close(out);
        return 0;
    }
    if (passes_format(format, bundle_buffer, head)) return append_same(format, out, in, dest);

    // Another format: the source starts the next digit's bundle, which must
    // not hold mail already (the digits may have wrapped past 9).
    dos_close(out);
    char other[PATH_SIZE];
    std::snprintf(other, sizeof other, "%s", name_part(dest));
    log_message(LOG_ERROR, "Oops %-12s <> %-12s %s different compression.", source_name, other, node_address);
    dest[digit_at] = static_cast<char>('0' + next_digit(dest[digit_at] - '0'));
    out = open_bundle(dest, &created);
    if (out < 0) {
        log_message(LOG_ERROR, "Error opening %s\n", dest);
        dos_close(in);
        return 0;
    }
    if (dos_length(out) != 0) {
        log_message(LOG_ERROR, "Bundle %s holds mail, not overwritten", dest);
        dos_close(in);
        dos_close(out);
        return 0;
    }
    return copy_into_empty(out, in, dest, created, source_name);
}

}  // namespace

bool passes_format(BundleFormat format, const unsigned char* head, int n) {
    switch (format) {
        case BundleFormat::Arj:
            return n >= 2 && head[0] == 0x60 && head[1] == 0xEA;
        case BundleFormat::Zip:
            return n >= 4 && head[0] == 'P' && head[1] == 'K' && head[2] == 0x03 && head[3] == 0x04;
        case BundleFormat::Lzh:
            return n >= 7 && head[2] == '-' && head[3] == 'l' && head[4] == 'h' && head[6] == '-';
        case BundleFormat::Arc:
            return n >= 1 && head[0] == 0x1A;
        case BundleFormat::None:
            break;
    }
    return false;
}

BundleFormat bundle_format(const unsigned char* head, int n) {
    for (BundleFormat f : {BundleFormat::Arj, BundleFormat::Zip, BundleFormat::Lzh, BundleFormat::Arc}) {
        if (passes_format(f, head, n)) return f;
    }
    return BundleFormat::None;
}

int place_bundle(const char* dest_dir, const char* bundle_path, char* placed_path) {
    const char* source_name = name_part(bundle_path);
    const char* dot = std::strrchr(source_name, '.');
    if (dot == nullptr) return 0;

    // Today's name: the source's name up to its last dot, the day code and a
    // digit, in upper case like every name the program builds.
    if (std::strlen(bundle_path) >= static_cast<std::size_t>(PATH_SIZE)) {
        log_message(LOG_ERROR, "Error opening %s", bundle_path);
        return 0;
    }
    char dest[PATH_SIZE];
    int stem = static_cast<int>(dot - source_name) + 1;
    int len = std::snprintf(dest, sizeof dest, "%s%.*s%s0", dest_dir, stem, source_name, day_code());
    if (len < 0 || len >= PATH_SIZE) {
        log_message(LOG_ERROR, "Error opening %s%.*s%s0", dest_dir, stem, source_name, day_code());
        return 0;
    }
    for (char* p = dest + std::strlen(dest_dir); *p != '\0'; ++p) {
        *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    }
    int digit_at = len - 1;

    int32_t incoming = size_of(bundle_path);
    if (incoming < 0) incoming = 0;
    int digit = 0;
    int32_t existing = SIZE_MISSING;
    for (int d = 9; d >= 0 && existing == SIZE_MISSING; --d) {
        dest[digit_at] = static_cast<char>('0' + d);
        existing = size_of(dest);
        digit = d;
    }
    if (existing == SIZE_UNKNOWN) {
        log_message(LOG_ERROR, "Error opening %s", dest);
        return 0;
    }
    if (existing == SIZE_MISSING) digit = 0;

    int mark = journal_mark();
    if (existing == 0) {
        // An empty bundle (the mailer sent it and truncated it) gives way to
        // the next digit.
        dest[digit_at] = static_cast<char>('0' + digit);
        if (journal_removed_empty(dest) != 0) return 0;
        dos_delete(dest);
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

    if (move_bundle(dest, digit_at, bundle_path, source_name) == 0) {
        journal_undo(mark);
        return 0;
    }
    std::snprintf(placed_path, PATH_SIZE, "%s", dest);
    return -1;
}

int copy_whole(int dest, int source) {
    bool ok = dos_seek(source, 0, DOS_SEEK_SET) == 0 && dos_seek(dest, 0, DOS_SEEK_SET) == 0;
    int32_t copied = 0;
    while (ok) {
        int32_t got = dos_read(source, bundle_buffer, BLOCK_SIZE);
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        if (got > INT32_MAX - copied || dos_write(dest, bundle_buffer, got) != got) ok = false;
        copied += got;
    }
    if (ok && dos_truncate(dest, copied) != 0) ok = false;
    dos_close(source);
    dos_close(dest);
    return ok ? -1 : 0;
}
