// Test helpers for runs that were killed: copying a fixture tree into a fresh
// folder, the clean-up a sysop does after a crash, and what a killed run left
// in the outbounds.
#pragma once

#include <map>
#include <string>
#include <vector>

// Copies the folder tree from into to (which exists); in flow and request
// files ("*.?lo", "*.req") and in "*.cfg" every key of subst is replaced by its
// value, so fixtures can name host paths of the copy.
void copy_fixture(const std::string& from, const std::string& to, const std::map<std::string, std::string>& subst);

// What the sysop removed after a crash.
struct Cleared {
    int busy_flags = 0;   // "*.bsy"
    int temporaries = 0;  // "tarnwick.??" of create_flag
    int task_flags = 0;   // "task.??"
    Cleared& operator+=(const Cleared& o) {
        busy_flags += o.busy_flags;
        temporaries += o.temporaries;
        task_flags += o.task_flags;
        return *this;
    }
};

// Removes, in each folder, the busy flags, the flag temporary and task flags,
// as the README tells a sysop to do after a crash. Journals stay: they are the
// program's to roll back.
Cleared clear_leftover_flags(const std::vector<std::string>& dirs);

// The names (lower case) of the journals in a folder.
std::vector<std::string> journals_in(const std::string& dir);

// All bytes of every file in the folder, journals left out, lower case, for
// telling whether a text appears there at all.
std::string folder_text(const std::string& dir);
