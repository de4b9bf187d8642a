// Whole-file reads, line splitting, the journalled tail write, the "Copy"
// line and the endings of the flow-file and request-file merges and the
// packet append.
#include "outbound/merge_text.h"

#include <cstring>

#include "outbound/journal.h"
#include "run/dos.h"
#include "run/log.h"
#include "run/settings.h"

bool read_whole(int handle, std::string& out) {
    out.clear();
    int32_t length = dos_length(handle);
    if (length > 0) out.reserve(static_cast<std::size_t>(length));
    for (;;) {
        std::size_t at = out.size();
        out.resize(at + BLOCK_SIZE);
        int32_t n = dos_read(handle, out.data() + at, BLOCK_SIZE);
        if (n < 0) {
            out.clear();
            return false;
        }
        out.resize(at + static_cast<std::size_t>(n));
        if (n == 0) return true;
    }
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t end = text.find_first_of("\r\n", i);
        if (end == std::string_view::npos) end = text.size();
        if (end > i) lines.push_back(text.substr(i, end - i));
        i = text.find_first_not_of("\r\n", end);
        if (i == std::string_view::npos) break;
    }
    return lines;
}

bool ends_open(std::string_view text) {
    return !text.empty() && text.back() != '\n' && text.back() != '\r';
}

const char* name_part(const char* path) {
    const char* slash = std::strrchr(path, '\\');
    return slash != nullptr ? slash + 1 : path;
}

int write_at(const char* path, int handle, int32_t at, const std::string& bytes) {
    if (journal_keep(path, handle, at) != 0) return -1;
    int32_t size = static_cast<int32_t>(bytes.size());
    if (dos_seek(handle, at, DOS_SEEK_SET) != at || dos_write(handle, bytes.data(), size) != size) {
        log_message(LOG_ERROR, "Unable to write output file %s", path);
        return -1;
    }
    return 0;
}

void undo_changes() {
    int err = dos_errno();
    journal_undo(0);
    dos_set_errno(err);
}

void log_copy(bool adding) {
    log_message(LOG_COPY, "Copy %-12s -> %-12s %3s %s", name_part(dest_path), dest_label, adding ? "Add" : "",
                node_address);
}

bool read_texts(std::string& dest_text, std::string& source_text) {
    if (!read_whole(dest_handle, dest_text)) {
        // Writing over a text that was not read would cost its lines.
        log_message(LOG_ERROR, "Unable to read output file %s", dest_path);
        return false;
    }
    log_copy(!dest_text.empty());
    if (!read_whole(source_handle, source_text)) {
        log_message(LOG_ERROR, "Unable to read input file %s", source_path);
        return false;
    }
    return true;
}

bool commit_destination() {
    if (journal_commit() != 0) {
        fail_destination();
        return false;
    }
    dos_close(dest_handle);
    dest_handle = -1;
    return true;
}

int fail_destination() {
    undo_changes();
    dos_close(dest_handle);
    dest_handle = -1;
    return 0;
}
