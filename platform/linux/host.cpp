// The helpers every room of the Linux body uses: the errno mapping and the
// pieces of host paths.
#include <cerrno>
#include <climits>

#include "platform/linux/linux_host.h"

namespace linux_host {

// The one table of what a refusal means (platform/dos_error.h): held by
// another program for now (access, exists: busy, waited for), or refused
// for good (refused, read_only, disk_full, io: a failure). A lock held is
// told by the lock call itself (files.cpp), which maps its EACCES and
// EAGAIN to access before this table is asked.
DosError map_errno(int e) {
    switch (e) {
        case ENOENT:
        case ENOTDIR:
        case ENAMETOOLONG:
            return DosError::no_file;
        case EACCES:
        case EPERM:
            return DosError::refused;
        case EROFS:
            return DosError::read_only;
        case EIO:
            return DosError::io;
        case EBUSY:
        case ETXTBSY:
        case EISDIR:
            return DosError::access;
        case EEXIST:
        case ENOTEMPTY:
            return DosError::exists;
        case EINVAL:
            return DosError::invalid;
        case EMFILE:
        case ENFILE:
            return DosError::too_many;
        case ENOSPC:
        case EDQUOT:
            return DosError::disk_full;
        default:
            return DosError::unknown;
    }
}

DosError host_error() {
    return map_errno(errno);
}

std::string join(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    std::string path;
    path.reserve(dir.size() + 1 + name.size());
    path += dir;
    if (dir.back() != '/') path += '/';
    path += name;
    return path;
}

std::string host_folder(const std::string& host) {
    std::size_t slash = host.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : host.substr(0, slash);
}

int32_t size32(off_t v) {
    return v > INT32_MAX ? INT32_MAX : static_cast<int32_t>(v);
}

}  // namespace linux_host
