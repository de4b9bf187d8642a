// Busy flags a node let go, kept for the next node's flag in the same
// folder: a rename there instead of a file made and another deleted.
#pragma once

#include <string>
#include <vector>

#include "platform/dos.h"

// The spares of a scan, one a folder at most, each a busy flag file this
// run made, still open with its lock held and holding the run's text:
// still under the flag name of the node that let it go, until the next
// node's flag in the folder takes it by a rename from that name to its own
// (the node's flag goes as that one's comes, in one call), or parked under
// the folder's flag temporary name when the next node is busy (see
// busy_flags.cpp). Each is known by that temporary's path. The owner
// deletes them (the name while the lock is still held, as a flag goes) when
// it goes: none is left while the run waits for its next pass or after it
// ends. A killed run's spare is an ended run's flag (or flag temporary),
// which the next run's start takes over (or removes).
class SpareFlags {
public:
    SpareFlags() = default;
    ~SpareFlags() { release(); }
    SpareFlags(const SpareFlags&) = delete;
    SpareFlags& operator=(const SpareFlags&) = delete;

    bool empty() const { return spares_.empty(); }
    // The name the spare of the folder whose temporary is temp is under
    // now; nullptr when the folder has none.
    const std::string* name_of(const std::string& temp) const;
    // Keeps file, a flag let go and still under its name named, as the
    // spare of the folder whose temporary is temp.
    void add(const std::string& temp, const std::string& named, DosFile file);
    // The file of temp's spare, no longer kept: the caller has renamed it to
    // a flag's name (or found it under the one it needs). Closed when there
    // is none.
    DosFile take(const std::string& temp);
    // Renames temp's spare from its node's flag name to temp, so that the
    // node's flag goes now; deleted instead when that rename is refused.
    void park(const std::string& temp);
    // Deletes temp's spare under its name and lets its lock go.
    void drop(const std::string& temp);
    // Deletes every spare.
    void release();

private:
    struct Spare {
        std::string temp;   // the folder's flag temporary, which names the spare
        std::string named;  // the name it is under
        DosFile file;
    };
    std::vector<Spare>::iterator find(const std::string& temp);
    std::vector<Spare> spares_;
};
