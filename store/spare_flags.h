// Busy flags a node let go, kept for the next node's flag in the same
// folder: a rename there instead of a file made and another deleted.
#pragma once

#include <string>
#include <vector>

#include "platform/dos.h"

// The spares of a run (or of a pass over its outbounds), one a folder at
// most, each a flag file this run made, still open with its lock held and
// holding the run's text, under its folder's flag temporary name (see
// busy_flags.cpp). The owner deletes them (the name while the lock is still
// held, as a flag goes) when it goes, and the run at the end of each pass:
// none is left while the run sleeps or after it ends. A killed run's spare
// is an ended run's flag temporary, which the next run's start removes.
class SpareFlags {
public:
    SpareFlags() = default;
    ~SpareFlags() { release(); }
    SpareFlags(const SpareFlags&) = delete;
    SpareFlags& operator=(const SpareFlags&) = delete;

    // Whether a spare is kept under path.
    bool holds(const std::string& path) const;
    // Keeps file, just renamed to path, as a spare.
    void add(const std::string& path, DosFile file);
    // The file of the spare under path, which is no longer kept: the caller
    // renamed it to a flag's name. Closed when there is none.
    DosFile take(const std::string& path);
    // Deletes the spare under path and lets its lock go.
    void drop(const std::string& path);
    // Deletes every spare.
    void release();

private:
    struct Spare {
        std::string path;
        DosFile file;
    };
    std::vector<Spare> spares_;
};
