// The error numbers of the platform layer, with their DOS numbers.
//
// What a refusal means for the mail (linux/host.cpp maps the system's errors):
//   held by another program, try later (the node is busy, waited for):
//     access     a lock held (EACCES, EAGAIN on a lock), EBUSY, ETXTBSY, a
//                folder where a file is expected, and the sharing refusal a
//                test stages (DOS 13)
//     exists     an exclusive create or rename onto a name taken (a flag
//                that exists)
//   lasting, until the sysop acts (a failure: not waited for):
//     refused    EACCES, EPERM on a folder or a file (modes, immutable)
//     read_only  EROFS (a read-only mount)
//     disk_full  ENOSPC, EDQUOT
//     io         EIO (the disk or the server failed)
#pragma once

enum class [[nodiscard]] DosError : int {
    none = 0,
    no_file = 2,      // missing file or directory
    access = 13,      // held by another program: a sharing or lock violation, a busy file
    exists = 17,      // exclusive create or rename onto an existing name
    read_only = 19,   // the file system is mounted read-only (DOS: a write-protected disk)
    invalid = 22,     // an argument that makes no sense (a path too long)
    too_many = 24,    // no free handle
    io = 31,          // the device or the server failed (DOS: general failure)
    disk_full = 39,   // no space left on the disk (or over the user's quota)
    refused = 65,     // access denied for good: the folder's or file's modes or attributes
    unknown = -1,
};

// The text of an error, as the system words it.
const char* dos_error_text(DosError err);

// Whether an error is a lasting refusal of the file system: no later pass
// of this run will see another answer, so it is a failure, not a busy node.
inline bool dos_lasting_refusal(DosError err) {
    return err == DosError::refused || err == DosError::read_only || err == DosError::disk_full ||
           err == DosError::io;
}

// The DOS number of an error (tests and the fault seam speak numbers).
inline int dos_error_number(DosError err) {
    return static_cast<int>(err);
}
DosError dos_error_from_number(int number);
