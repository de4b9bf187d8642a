// Test helpers for killed runs: fixture copies, the sysop's clean-up, and what
// a killed run left behind.
#include "support/crash_support.h"

#include <filesystem>

#include "support/ftn_files.h"
#include "support/test_support.h"

namespace {

// Expects a lower-case name. The size test comes before substr(1), which would throw on the empty
// extension of a name like "a.".
bool has_text_placeholders(const std::string& low) {
    std::size_t dot = low.rfind('.');
    if (dot == std::string::npos) return false;
    std::string ext = low.substr(dot + 1);
    return (ext.size() == 3 && ext.substr(1) == "lo") || ext == "req" || ext == "cfg";
}

// "name.??" with two characters behind the dot.
bool named_with_two(const std::string& low, const std::string& stem) {
    // For "task" the length must be 4 + 3 = 7, as in "task.01"; the two last characters may be
    // anything.
    return low.size() == stem.size() + 3 && low.compare(0, stem.size() + 1, stem + ".") == 0;
}

}  // namespace

void copy_fixture(const std::string& from, const std::string& to, const std::map<std::string, std::string>& subst) {
    for (const std::string& name : list_dir(from)) {
        std::string src = from + "/" + name;
        std::string dst = to + "/" + name;
        if (std::filesystem::is_directory(src)) {
            make_dir(dst);
            copy_fixture(src, dst, subst);
            continue;
        }
        std::string bytes = read_file(src);
        if (has_text_placeholders(lower(name))) {
            for (const auto& [key, value] : subst) {
                // The search goes on behind the inserted value, so a value that contains its own
                // key is not replaced again. Keys run in map order, and a later key can match text
                // that an earlier one put in.
                for (std::size_t at = bytes.find(key); at != std::string::npos; at = bytes.find(key, at + value.size())) {
                    bytes.replace(at, key.size(), value);
                }
            }
        }
        write_file(dst, bytes);
    }
}

Cleared clear_leftover_flags(const std::vector<std::string>& dirs) {
    Cleared c;
    for (const std::string& dir : dirs) {
        for (const std::string& name : list_dir(dir)) {
            std::string low = lower(name);
            int* counter = nullptr;
            // The size must exceed 4, so a file named just ".bsy" is left alone.
            if (low.size() > 4 && low.compare(low.size() - 4, 4, ".bsy") == 0) counter = &c.busy_flags;
            if (named_with_two(low, "tarnwick")) counter = &c.temporaries;
            if (named_with_two(low, "task")) counter = &c.task_flags;
            // No counter means the name is none of the three kinds, and the file stays.
            if (counter == nullptr) continue;
            std::error_code ec;
            // With the error code, a failed removal returns false instead of throwing, so the
            // counts hold only files that were really removed.
            if (std::filesystem::remove(dir + "/" + name, ec)) ++*counter;
        }
    }
    return c;
}

std::vector<std::string> journals_in(const std::string& dir) {
    std::vector<std::string> found;
    for (const std::string& name : list_dir(dir)) {
        std::string low = lower(name);
        if (low.size() > 4 && low.compare(low.size() - 4, 4, ".twj") == 0) found.push_back(low);
    }
    return found;
}

std::string folder_text(const std::string& dir) {
    std::string all;
    for (const std::string& name : list_dir(dir)) {
        std::string low = lower(name);
        if (low.size() > 4 && low.compare(low.size() - 4, 4, ".twj") == 0) continue;
        std::string path = dir + "/" + name;
        // The newline keeps the end of one file and the start of the next from joining into a text
        // that neither holds. Subfolders are passed over, and callers must search for lower-case
        // text.
        if (std::filesystem::is_regular_file(path)) all += lower(read_file(path)) + '\n';
    }
    return all;
}
