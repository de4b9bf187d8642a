// What lives for the whole run and every floor may use: the read-only
// settings, the log, and the nodes already reported busy.
#pragma once

#include <string>
#include <unordered_set>

#include "store/log.h"
#include "store/settings.h"

struct RunContext {
    RunContext(const Settings& s, Log& l) : settings(s), log(l) {}

    const Settings& settings;
    Log& log;
    std::unordered_set<std::string> busy_reported;  // file names reported busy in this run
};
