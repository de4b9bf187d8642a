// The four archive formats of mail bundles, each owning its signature test,
// its bundle-line tag and its append operation, in one table.
#pragma once

#include <string>

#include "platform/dos.h"
#include "store/file_job.h"
#include "store/outcome.h"

enum class BundleFormat { None, Arj, Zip, Lzh, Arc };

// Appends the input archive's members to the output archive of the same
// format; out_path names the output for the journal. A member whose name the
// output holds already, or an earlier input member, goes in under a free
// name of its form (a packet's name), its data byte for byte. moved on
// success; failed after one level-0 line, the output put back; failed with
// name_taken set (when given) after one level-2 line, the output put back,
// when a taken name cannot change or a member name cannot be read. Closes
// input, then output.
using BundleAppend = Outcome (*)(FileJob& job, DosFile output, DosFile input, const std::string& out_path,
                                 bool* name_taken);

struct BundleKind {
    BundleFormat format;
    const char* tag;                                  // in the bundle line: "Arj", "Zip", "Lzh", "Arc"
    bool (*signature)(const unsigned char* head, int n);  // a file shorter than the test fails it
    BundleAppend append;
};

// Each format's entry lives in its own file.
extern const BundleKind ARJ_BUNDLE;  // arj_append.cpp
extern const BundleKind ZIP_BUNDLE;  // zip_merge.cpp
extern const BundleKind LZH_BUNDLE;  // lzh_append.cpp
extern const BundleKind ARC_BUNDLE;  // arc_append.cpp

// The entry of a format; nullptr for None.
const BundleKind* bundle_kind(BundleFormat format);

// Classifies the first n bytes of a file by the tests in the order ARJ, ZIP,
// LZH, ARC.
BundleFormat bundle_format(const unsigned char* head, int n);

// Whether the first n bytes pass the test of format (None passes nothing).
bool passes_format(BundleFormat format, const unsigned char* head, int n);
