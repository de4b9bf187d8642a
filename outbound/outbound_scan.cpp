// The outbound scan: every file of one kind in one source outbound, handled
// under its node's busy flags, deleted from the source once it is merged.
#include "outbound/outbound_scan.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "outbound/busy_flags.h"
#include "outbound/flow_merge.h"
#include "outbound/journal.h"
#include "outbound/packet_append.h"
#include "outbound/request_merge.h"
#include "outbound/shared_open.h"
#include "run/dos.h"
#include "run/log.h"
#include "run/settings.h"

namespace {

// Net and node of an outbound file name: eight hexadecimal digits before the
// dot. False for any other name, which is no outbound file of ours.
bool node_numbers(const char* name, uint16_t* net, uint16_t* node) {
    unsigned value[2] = {0, 0};
    for (int i = 0; i < 8; ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (!std::isxdigit(c)) return false;
        unsigned digit = std::isdigit(c) ? c - '0' : static_cast<unsigned>(std::toupper(c) - 'A' + 10);
        value[i / 4] = value[i / 4] * 16 + digit;
    }
    if (name[8] != '.') return false;
    *net = static_cast<uint16_t>(value[0]);
    *node = static_cast<uint16_t>(value[1]);
    return true;
}

// The last component of a destination folder, cut to 12 characters.
void set_dest_label(const char* dest_dir) {
    std::size_t end = std::strlen(dest_dir);
    if (end > 0 && (dest_dir[end - 1] == '\\' || dest_dir[end - 1] == '/')) --end;
    std::size_t start = end;
    while (start > 0 && dest_dir[start - 1] != '\\' && dest_dir[start - 1] != '/' && dest_dir[start - 1] != ':') {
        --start;
    }
    std::snprintf(dest_label, sizeof dest_label, "%.*s", static_cast<int>(end - start), dest_dir + start);
}

bool fits(const char* dir, const char* name) {
    return std::strlen(dir) + std::strlen(name) < static_cast<std::size_t>(PATH_SIZE);
}

void release_node(const char* dest_dir, const char* name, const char* source_dir) {
    char flag[PATH_SIZE];
    if (busy_flag_path(flag, dest_dir, name)) dos_delete(flag);
    if (busy_flag_path(flag, source_dir, name)) dos_delete(flag);
}

int merge_kind(int kind, const CopyEntry& entry, const char* name) {
    switch (kind) {
        case KIND_FLOW:
            return merge_flow_file(entry.destination, name, entry.source);
        case KIND_PACKET:
            return append_packet(name, entry.destination);
        default:
            return merge_request_file(name, entry.destination);
    }
}

}  // namespace

int scan_outbound(const char* pattern, int kind, const CopyEntry& entry) {
    char search[PATH_SIZE];
    int n = std::snprintf(search, sizeof search, "%s%s", entry.source, pattern);
    if (n < 0 || n >= PATH_SIZE) {
        // A folder with no room for its files behind it would pass for an
        // empty one while its mail stays there unseen.
        log_message(LOG_ERROR, "Unable to open %s%s", entry.source, pattern);
        return 0;
    }

    int result = 0;
    DosFind find;
    for (int r = dos_find_first(search, &find); r == 0; r = dos_find_next(&find)) {
        const char* name = find.name;
        uint16_t net = 0;
        uint16_t node = 0;
        if (!node_numbers(name, &net, &node)) continue;
        settings.zone = static_cast<uint16_t>(entry.zone);
        settings.net = net;
        settings.node = node;
        std::snprintf(node_address, sizeof node_address, "%u:%u/%u", settings.zone, settings.net, settings.node);
        set_dest_label(entry.destination);

        if (settings.no_out && name[9] == 'O') continue;

        if (!fits(entry.source, name) || !fits(entry.destination, name)) {
            // No path of this node fits: leave it, it would never get further.
            log_message(LOG_ERROR, "Unable to open %s%s", fits(entry.source, name) ? entry.destination : entry.source,
                        name);
            continue;
        }
        if (claim_node(entry.destination, name, entry.source) != 0) {
            result = -1;
            continue;
        }
        // A run stopped half-way through this node left its journal: put the
        // destination back before anything else touches it.
        dos_set_errno(0);
        if (journal_recover(entry.destination, name) != 0) {
            if (dos_errno() == DOS_EACCES) result = -1;
            release_node(entry.destination, name, entry.source);
            continue;
        }

        std::snprintf(source_path, sizeof source_path, "%s%s", entry.source, name);
        source_handle = open_shared(nullptr, nullptr, source_path, OPEN_READ, settings.share_mode);
        if (source_handle < 0) {
            release_node(entry.destination, name, entry.source);
            continue;
        }

        dos_set_errno(0);
        int merged = 0;
        if (journal_begin(entry.destination, name) == 0) merged = merge_kind(kind, entry, name);
        int err = dos_errno();
        journal_end();
        dos_close(source_handle);
        source_handle = -1;

        if (merged != 0) {
            // A source that stays is moved again by the next pass: say so.
            if (dos_delete(source_path) != 0) log_message(LOG_ERROR, "Unable to delete %s", source_path);
        } else if (err == DOS_EACCES) {
            result = -1;
        }
        release_node(entry.destination, name, entry.source);
    }
    return result;
}
