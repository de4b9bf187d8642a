// What lives for the whole run and every floor may use: the read-only
// settings, the log, the nodes already reported busy and the sources already
// reported unclaimable; and where the scan at hand keeps its spare busy
// flags. What a pass left is its result, not a field here.
#pragma once

#include <string>
#include <unordered_map>
#include <unordered_set>

#include "platform/name_index.h"
#include "store/log.h"
#include "store/settings.h"
#include "store/spare_flags.h"

struct RunContext {
    RunContext(const Settings& s, Log& l) : settings(s), log(l) {}

    const Settings& settings;
    Log& log;
    // File names reported busy in this run, sixteen bytes a name: a pass
    // over a large outbound whose nodes are all busy keeps one a node.
    name_index::NameIndex busy_reported;
    std::unordered_set<std::string> claim_reported;  // sources reported unclaimable in this run
    // Folders reported refusing new files, and names listed but not found,
    // in this run.
    std::unordered_set<std::string> refusal_reported;
    std::unordered_set<std::string> bundles_moved;   // source bundles (host paths) moved in this run
    // Files under an outbound file's claim name found to be no mail of
    // their kind (host paths): a stranger's, which keeps its node's file
    // from its claim name, so that file is claimed under another.
    std::unordered_set<std::string> strangers;
    // Busy flags (names by folder) that the take-over at the run's start
    // found held by a maker not known to have ended: the first pass's nodes
    // under them are busy without their flags being read again. Emptied
    // after each pass, so a later pass judges every flag anew.
    std::unordered_map<std::string, name_index::NameIndex> flags_held_at_start;
    // Where busy flags let go are kept for the next node's flag in their
    // folder: the spares of the scan at hand (ScanSpares), none outside one.
    SpareFlags* spare_flags = nullptr;
};

// The spares of one scan of an outbound, lent to run's busy flags while the
// scan lasts and deleted at its end: none is left while the run waits for
// its next pass, nor after it ends.
class ScanSpares {
public:
    explicit ScanSpares(RunContext& run) : run_(run), before_(run.spare_flags) { run.spare_flags = &spares_; }
    ~ScanSpares() { run_.spare_flags = before_; }
    ScanSpares(const ScanSpares&) = delete;
    ScanSpares& operator=(const ScanSpares&) = delete;

private:
    RunContext& run_;
    SpareFlags* before_;
    SpareFlags spares_;  // released after the run's pointer is restored
};
