// open_shared: the configured sharing mode, the retry in compatibility mode
// after a refusal, and the one line that reports a failed open.
#include "outbound/shared_open.h"

#include <cstdio>

#include "run/dos.h"
#include "run/log.h"
#include "run/settings.h"

int open_shared(const char* dir, const char* name, char* path, unsigned flags, int share) {
    if (dir != nullptr) {
        int n = std::snprintf(path, PATH_SIZE, "%s%s", dir, name);
        if (n < 0 || n >= PATH_SIZE) {
            dos_set_errno(DOS_EINVAL);
            log_message(LOG_ERROR, "%s %s%s", dos_error_text(DOS_EINVAL), dir, name);
            return -1;
        }
    }
    int handle;
    if (dos_version() < 3) {
        handle = dos_open(path, flags, DOS_SHARE_NONE);
    } else {
        handle = dos_open(path, flags, share == -1 ? DOS_SHARE_DENYNONE : share);
        if (handle < 0 && dos_errno() == DOS_EACCES) handle = dos_open(path, flags, DOS_SHARE_COMPAT);
    }
    if (handle < 0) log_message(LOG_ERROR, "%s %s", dos_error_text(dos_errno()), path);
    return handle;
}
