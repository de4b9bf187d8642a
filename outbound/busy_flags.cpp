// Busy flags: a flag made through a temporary file and a no-replace rename,
// the two flags of a node, and the once-per-run report of a busy node.
#include "outbound/busy_flags.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "outbound/journal.h"
#include "outbound/shared_open.h"
#include "run/dos.h"
#include "run/log.h"
#include "run/settings.h"

namespace {

// Length of the folder part of path: up to and including its last separator
// or drive colon.
std::size_t folder_length(const char* path) {
    std::size_t keep = 0;
    for (std::size_t i = 0; path[i] != '\0'; ++i) {
        if (path[i] == '\\' || path[i] == '/' || path[i] == ':') keep = i + 1;
    }
    return keep;
}

}  // namespace

bool busy_flag_path(char* out, const char* dir, const char* file_name) {
    const char* dot = std::strrchr(file_name, '.');
    int stem = dot != nullptr ? static_cast<int>(dot - file_name) : static_cast<int>(std::strlen(file_name));
    int n = std::snprintf(out, PATH_SIZE, "%s%.*s%s", dir, stem, file_name, BUSY_EXT);
    return n >= 0 && n < PATH_SIZE;
}

int create_flag(const char* flag_path) {
    DosStat st;
    if (dos_stat(flag_path, &st) == 0) return -1;

    char temp_path[PATH_SIZE];
    int dir_len = static_cast<int>(folder_length(flag_path));
    int n = std::snprintf(temp_path, sizeof temp_path, "%.*sTARNWICK%s", dir_len, flag_path, settings.task_ext);
    if (n < 0 || n >= PATH_SIZE) return -1;

    flag_handle = open_shared(nullptr, nullptr, temp_path, OPEN_EXCLUSIVE, settings.share_mode);
    if (flag_handle < 0) return -1;
    if (settings.task_number != 0) {
        char text[4];
        std::snprintf(text, sizeof text, "%02x\n", static_cast<unsigned>(settings.task_number) & 0xffu);
        dos_write(flag_handle, text, 4);  // the terminating zero belongs to the flag's content
    }
    dos_close(flag_handle);
    flag_handle = -1;

    if (dos_rename(temp_path, flag_path) != 0) {
        dos_delete(temp_path);
        return -1;
    }

    char path[PATH_SIZE];
    std::snprintf(path, sizeof path, "%s", flag_path);
    flag_handle = open_shared(nullptr, nullptr, path, OPEN_UPDATE, settings.share_mode);
    if (flag_handle < 0) {
        // A flag nobody holds open would keep the node busy in every later
        // pass and run: take it away again.
        dos_delete(flag_path);
        return 1;
    }
    return 0;
}

int claim_node(const char* dest_dir, const char* file_name, const char* source_dir) {
    char dest_flag[PATH_SIZE];
    if (!busy_flag_path(dest_flag, dest_dir, file_name) || create_flag(dest_flag) != 0) {
        return note_busy(file_name);
    }
    dos_close(flag_handle);
    flag_handle = -1;

    char source_flag[PATH_SIZE];
    if (!busy_flag_path(source_flag, source_dir, file_name) || create_flag(source_flag) != 0) {
        // The destination flag alone keeps every writer of the destination
        // away, so a journal found now is a killed run's: roll it back before
        // letting go, or the mailer sends what that run half wrote for as
        // long as its source flag stays.
        journal_recover(dest_dir, file_name);
        dos_delete(dest_flag);
        return note_busy(file_name);
    }
    dos_close(flag_handle);
    flag_handle = -1;
    return 0;
}

int note_busy(const char* file_name) {
    for (const BusyNode* b = settings.busy_list; b != nullptr; b = b->next) {
        if (std::strcmp(b->name, file_name) == 0) return -1;
    }
    // Plain malloc: the list is freed with free at the end of the run.
    BusyNode* node = static_cast<BusyNode*>(std::malloc(sizeof(BusyNode)));
    if (node == nullptr) return -1;
    std::size_t len = std::strlen(file_name) + 1;
    node->name = static_cast<char*>(std::malloc(len));
    if (node->name == nullptr) {
        std::free(node);
        return -1;
    }
    std::memcpy(node->name, file_name, len);
    node->next = settings.busy_list;
    settings.busy_list = node;
    log_message(LOG_BUSY, "Busy %-12s -> %-12s     %s", file_name, dest_label, node_address);
    return -1;
}
