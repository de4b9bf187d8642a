// open_shared: the configured sharing mode, the retry in compatibility mode
// after a refusal, and the one line that reports a failed open.
#include "store/shared_open.h"

#include "platform/dos_path.h"

DosResult<DosFile> open_shared(Log& log, const std::string& path, unsigned flags, int share) {
    if (!dos_path_fits(path)) {
        log_message(log, LOG_ERROR, "%s %s", dos_error_text(DosError::invalid), path.c_str());
        return DosError::invalid;
    }
    DosResult<DosFile> file = dos_open(path, flags, dos_version() < 3 ? DOS_SHARE_NONE
                                                                       : share == -1 ? DOS_SHARE_DENYNONE : share);
    if (dos_version() >= 3 && file.error() == DosError::access) file = dos_open(path, flags, DOS_SHARE_COMPAT);
    if (!file.ok()) log_message(log, LOG_ERROR, "%s %s", dos_error_text(file.error()), path.c_str());
    return file;
}
