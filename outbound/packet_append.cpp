// Packet append: the source's messages behind the destination packet's, over
// its end marker, or the whole source into a destination without messages.
#include "outbound/packet_append.h"

#include "outbound/flavour.h"
#include "outbound/journal.h"
#include "outbound/merge_text.h"
#include "run/dos.h"
#include "run/log.h"
#include "run/settings.h"

namespace {

constexpr int32_t PACKET_HEADER = 58;
constexpr int32_t PACKET_END = 2;

}  // namespace

int append_packet(const char* file_name, const char* dest_dir) {
    if (open_destination(file_name, dest_dir) < 0) {
        log_message(LOG_ERROR, "Unable to open %s", dest_path);
        undo_changes();
        return 0;
    }
    int32_t length = dos_length(dest_handle);
    if (length < 0) {
        // Without its length a packet would be written over from its start.
        log_message(LOG_ERROR, "Unable to read output file %s", dest_path);
        return fail_destination();
    }
    int32_t from = 0;
    int32_t source_from = 0;
    log_copy(length > PACKET_HEADER);
    if (length > PACKET_HEADER) {
        from = length - PACKET_END;
        source_from = PACKET_HEADER;
    }
    if (journal_keep(dest_path, dest_handle, from) != 0) return fail_destination();
    if (dos_seek(dest_handle, from, DOS_SEEK_SET) != from) {
        log_message(LOG_ERROR, "Unable to write output file %s", dest_path);
        return fail_destination();
    }
    if (dos_seek(source_handle, source_from, DOS_SEEK_SET) != source_from) {
        log_message(LOG_ERROR, "Unable to read input file %s", source_path);
        return fail_destination();
    }

    for (;;) {
        int32_t n = dos_read(source_handle, work_buffer, BLOCK_SIZE);
        if (n < 0) {
            log_message(LOG_ERROR, "Unable to read input file %s", source_path);
            return fail_destination();
        }
        if (n == 0) break;
        if (dos_write(dest_handle, work_buffer, n) != n) {
            log_message(LOG_ERROR, "Unable to write output file %s", dest_path);
            return fail_destination();
        }
    }
    return commit_destination() ? -1 : 0;
}
