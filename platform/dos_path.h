// The DOS-form path rules that need no host: the 143-character limit, name
// parts, letter case, and the 8.3 wildcard match of the directory search.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The longest path the program builds or accepts.
constexpr std::size_t DOS_PATH_MAX = 143;

// Whether a path keeps to DOS_PATH_MAX.
inline bool dos_path_fits(std::string_view path) {
    return path.size() <= DOS_PATH_MAX;
}

// The name part of a path: what follows its last "\" or "/".
std::string_view name_part(std::string_view path);

// The folder part of a path: up to and including its last separator or
// drive colon.
std::string_view folder_part(std::string_view path);

std::string dos_upper(std::string_view text);
std::string dos_lower(std::string_view text);

// The 11-character form of an 8.3 name or pattern ("*" fills with "?");
// false when the name is not an 8.3 name.
bool fcb_form(std::string_view name, char out[11], bool pattern);
// Whether an 11-character name matches an 11-character pattern.
bool fcb_match(const char pattern[11], const char name[11]);
// Whether name is an 8.3 name whose 11-character form matches pattern: the
// same answer as fcb_form and fcb_match, in one pass over the name (a
// search asks it of every name of a folder).
bool fcb_name_matches(const char pattern[11], std::string_view name);
// The 11-character form of an 8.3 name, as fcb_form makes it, in one pass
// (a search with several patterns makes it of every name of a folder).
bool fcb_name_form(std::string_view name, char out[11]);
