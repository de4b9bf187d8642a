// The error numbers of the platform layer, with their DOS numbers: the six
// that the shared open reports by text, and the full disk.
#pragma once

enum class [[nodiscard]] DosError : int {
    none = 0,
    no_file = 2,      // missing file or directory
    access = 13,      // access denied, every sharing or lock violation
    exists = 17,      // exclusive create or rename onto an existing name
    invalid = 22,     // an argument that makes no sense (a path too long)
    too_many = 24,    // no free handle
    disk_full = 39,   // no space left on the disk (or over the user's quota)
    unknown = -1,
};

// The text of an error.
const char* dos_error_text(DosError err);

// The DOS number of an error (tests and the fault seam speak numbers).
inline int dos_error_number(DosError err) {
    return static_cast<int>(err);
}
DosError dos_error_from_number(int number);
