// Shared by the platform's tests and those above it: the names of the
// platform's errors in a failed check, and the DOS form of a host path.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>

#include "platform/dos.h"

// Shows a platform error by its name in a failed check.
inline void PrintTo(DosError err, std::ostream* os) {
    switch (err) {
    case DosError::none: *os << "none"; return;
    case DosError::no_file: *os << "no_file"; return;
    case DosError::access: *os << "access"; return;
    case DosError::exists: *os << "exists"; return;
    case DosError::invalid: *os << "invalid"; return;
    case DosError::too_many: *os << "too_many"; return;
    case DosError::disk_full: *os << "disk_full"; return;
    case DosError::refused: *os << "refused"; return;
    case DosError::read_only: *os << "read_only"; return;
    case DosError::io: *os << "io"; return;
    case DosError::unknown: *os << "unknown"; return;
    }
    *os << dos_error_number(err);
}

// A path as the program holds it: upper case, backslashes.
inline std::string dos_form(const std::string& path) {
    std::string s = path;
    for (char& c : s) c = c == '/' ? '\\' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}
