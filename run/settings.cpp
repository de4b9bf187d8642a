// Storage of the settings record, the constant tables and the run state.
#include "run/settings.h"

#include <cstdlib>
#include <cstring>

// Defines the settings record, the name tables and the current file's state as globals, and puts
// record and state back to their start values.
Settings settings;

const char* const DAY_CODES[7] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
const char* const MONTH_NAMES[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

char source_path[PATH_SIZE];
int source_handle = -1;
char dest_path[PATH_SIZE];
int dest_handle = -1;
char dest_label[13];
char node_address[18];
int flag_handle = -1;

char work_buffer[WORK_SIZE];
unsigned char bundle_buffer[BLOCK_SIZE];

void free_busy_list() {
    while (settings.busy_list != nullptr) {
        // The link is read before the node holding it is freed; the head moves on each turn, so an
        // empty list ends as null.
        BusyNode* next = settings.busy_list->next;
        std::free(settings.busy_list->name);
        std::free(settings.busy_list);
        settings.busy_list = next;
    }
}

void reset_settings() {
    free_busy_list();
    if (settings.log_file != nullptr) std::fclose(settings.log_file);
    // Overwrites the pointers without releasing anything, so the list and the log stream must be
    // gone by now or they would leak.
    settings = Settings{};
    source_path[0] = dest_path[0] = dest_label[0] = node_address[0] = '\0';
    source_handle = dest_handle = flag_handle = -1;
}
