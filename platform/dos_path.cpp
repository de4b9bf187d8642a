// DOS-form path rules: name and folder parts, letter case, and 8.3 names
// matched against DOS wildcards.
#include "platform/dos_path.h"

#include <cctype>
#include <cstring>

#include "platform/dos_error.h"

// Both split a path at its last separator, looked for from the end (a
// pass splits a path or two a node).
std::string_view name_part(std::string_view path) {
    std::size_t at = path.size();
    while (at > 0 && path[at - 1] != '\\' && path[at - 1] != '/') --at;
    return path.substr(at);
}

std::string_view folder_part(std::string_view path) {
    std::size_t at = path.size();
    while (at > 0 && path[at - 1] != '\\' && path[at - 1] != '/' && path[at - 1] != ':') --at;
    return path.substr(0, at);
}

namespace {

// The letter case of DOS names: ASCII letters only, as the C locale the
// program runs in has it, without a library call a byte (the searches
// fold every name of a folder).
char upper_ascii(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

char lower_ascii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// A byte of an 8.3 name in its 11-character form: upper case, or 0 for the
// bytes a name may not hold there (a blank, a wildcard, a second dot).
struct NameBytes {
    char form[256];
    constexpr NameBytes() : form() {
        for (int b = 0; b < 256; ++b) {
            const char c = static_cast<char>(b);
            form[b] = c == ' ' || c == '?' || c == '*' || c == '.' ? '\0'
                      : c >= 'a' && c <= 'z'                     ? static_cast<char>(c - 'a' + 'A')
                                                                 : c;
        }
    }
};
constexpr NameBytes NAME_BYTES;

}  // namespace

std::string dos_upper(std::string_view text) {
    std::string s(text);
    for (char& c : s) c = upper_ascii(c);
    return s;
}

std::string dos_lower(std::string_view text) {
    std::string s(text);
    for (char& c : s) c = lower_ascii(c);
    return s;
}

bool fcb_form(std::string_view name, char out[11], bool pattern) {
    std::memset(out, ' ', 11);
    std::size_t dot = name.find('.');
    std::string_view base = name.substr(0, dot);
    std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
    if (base.empty() || base.size() > 8 || ext.size() > 3 || ext.find('.') != std::string_view::npos) return false;
    if (dot != std::string_view::npos && ext.empty() && !pattern) return false;
    auto fill = [pattern](std::string_view part, char* dst, std::size_t width) {
        for (std::size_t k = 0; k < part.size() && k < width; ++k) {
            char c = upper_ascii(part[k]);
            if (pattern && c == '*') {
                for (std::size_t m = k; m < width; ++m) dst[m] = '?';
                return true;
            }
            if (c == ' ' || (!pattern && (c == '?' || c == '*'))) return false;
            dst[k] = c;
        }
        return true;
    };
    return fill(base, out, 8) && fill(ext, out + 8, 3);
}

bool fcb_match(const char pattern[11], const char name[11]) {
    // The extension first: a search for one kind of file turns most of a
    // folder's names away there.
    for (int k : {8, 9, 10, 0, 1, 2, 3, 4, 5, 6, 7}) {
        if (pattern[k] != '?' && pattern[k] != name[k]) return false;
    }
    return true;
}

bool fcb_name_form(std::string_view name, char out[11]) {
    std::memset(out, ' ', 11);
    // The first dot, looked for where it can be: within the first nine
    // bytes (a longer name part is no 8.3 name).
    const std::size_t limit = name.size() < 9 ? name.size() : 9;
    std::size_t dot = 0;
    while (dot < limit && name[dot] != '.') ++dot;
    if (dot == 0) return false;
    std::size_t ext = 0;
    if (dot == limit) {
        if (name.size() > 8) return false;
    } else {
        ext = name.size() - dot - 1;
        if (ext == 0 || ext > 3) return false;
    }
    // No folder lists a name with a byte 0 in it: 0 stands for a refused byte.
    for (std::size_t k = 0; k < dot; ++k) {
        out[k] = NAME_BYTES.form[static_cast<unsigned char>(name[k])];
        if (out[k] == '\0') return false;
    }
    for (std::size_t k = 0; k < ext; ++k) {
        out[8 + k] = NAME_BYTES.form[static_cast<unsigned char>(name[dot + 1 + k])];
        if (out[8 + k] == '\0') return false;
    }
    return true;
}

bool fcb_name_matches(const char pattern[11], std::string_view name) {
    // One part of the name against its places of the pattern, blanks after.
    auto part = [pattern](std::string_view text, std::size_t at, std::size_t width) {
        if (text.size() > width) return false;
        for (std::size_t k = 0; k < width; ++k) {
            char c = k < text.size() ? upper_ascii(text[k]) : ' ';
            if (k < text.size() && (c == ' ' || c == '?' || c == '*' || c == '.')) return false;
            if (pattern[at + k] != '?' && pattern[at + k] != c) return false;
        }
        return true;
    };
    // The first dot, looked for where it can be: within the first nine
    // bytes (a longer name part never matches).
    const std::size_t limit = name.size() < 9 ? name.size() : 9;
    std::size_t dot = 0;
    while (dot < limit && name[dot] != '.') ++dot;
    if (dot == 0) return false;
    if (dot == limit) return name.size() <= 8 && part(name, 0, 8) && part(std::string_view(), 8, 3);
    std::string_view base = name.substr(0, dot);
    std::string_view ext = name.substr(dot + 1);
    // The extension first: a search for one kind of file (*.?UT, *.BSY)
    // turns most of a folder's names away there.
    return !ext.empty() && part(ext, 8, 3) && part(base, 0, 8);
}

const char* dos_error_text(DosError err) {
    switch (err) {
        case DosError::no_file:
            return "No such file or directory";
        case DosError::access:
        case DosError::refused:
            return "Permission denied";
        case DosError::read_only:
            return "Read-only file system";
        case DosError::io:
            return "Input/output error";
        case DosError::exists:
            return "File exists";
        case DosError::invalid:
            return "Invalid argument";
        case DosError::too_many:
            return "Too many open files";
        case DosError::disk_full:
            return "No space left on device";
        default:
            return "Unknown error";
    }
}

DosError dos_error_from_number(int number) {
    switch (number) {
        case 0:
            return DosError::none;
        case 2:
            return DosError::no_file;
        case 13:
            return DosError::access;
        case 17:
            return DosError::exists;
        case 19:
            return DosError::read_only;
        case 22:
            return DosError::invalid;
        case 24:
            return DosError::too_many;
        case 31:
            return DosError::io;
        case 39:
            return DosError::disk_full;
        case 65:
            return DosError::refused;
        default:
            return DosError::unknown;
    }
}
