// What the status report holds between reading the outbounds (status.cpp)
// and writing one of its forms (status_formats.cpp). Internal to run/.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "store/settings.h"

struct Item {
    std::string kind;    // mail, flag, temporary, journal, task, folder
    int copy = 0;        // the COPY statement's number from 1; 0 for the task flag
    std::string folder;  // source, destination, flags
    std::string path;    // DOS form
    std::string node;    // zone:net/node, or ""
    std::string state;
    std::string holder;  // tarnwick, none, binkd, other; "" when nothing could hold it
    std::string detail;
    std::string clears;  // what would clear a stuck item
    int32_t age = -1;    // seconds since its last change; -1 unknown
    int task = 0;        // the task number a flag or temporary names; 0 none
    int64_t files = 0;   // the files the item stands for
    int64_t bytes = 0;   // and their bytes
    bool stuck = false;
};

// The mail waiting in one COPY statement's source, in sum.
struct Waiting {
    int64_t nodes = 0;
    int64_t files = 0;
    int64_t bytes = 0;
    int32_t oldest = -1;  // the oldest file's age in seconds; -1 none
};

struct Report {
    std::vector<Item> items;
    std::vector<Waiting> waiting;  // one per COPY statement
    std::set<std::string> seen_temporaries;
};

// An age in seconds as the table shows it ("40s", "4m", "3h", "2d"; "-"
// unknown).
std::string age_text(int32_t age);
// The items that are stuck.
int stuck_count(const Report& r);

// The report's forms: the table for people, the tab-separated lines, the
// JSON object and the Prometheus text (docs/status-formats.md). readable:
// whether the configuration could be read; now: the clock when it was made.
std::string table_text(const Report& r, const Settings& settings);
std::string tsv_text(const Report& r);
std::string json_report(const Report& r, const Settings& settings, bool readable, int32_t now);
std::string prometheus_report(const Report& r, const Settings& settings, bool readable, int32_t now);
