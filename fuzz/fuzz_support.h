// What the fuzz targets share: a source and a destination outbound in a
// fresh temporary folder, a run state that logs nothing, and whole-file
// reads and writes through the host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "store/file_job.h"
#include "store/log.h"
#include "store/run_context.h"
#include "store/settings.h"

struct FuzzOutbound {
    FuzzOutbound();
    // Removes every file of both outbounds and of the folder above them.
    void clear() const;
    // A job for the source file name (DOS form), as the scan makes it, with
    // source the file open at entry.source + name (none: not opened).
    std::unique_ptr<FileJob> job(const std::string& name, DosFile source = DosFile());

    std::string root;  // host paths, each ending in "/"
    std::string src;
    std::string dst;
    Settings settings;
    SilentLog log;
    RunContext run{settings, log};
    CopyEntry entry;
};

// The one outbound pair of the process (made on first use).
FuzzOutbound& fuzz_outbound();

std::string fuzz_read(const std::string& path);  // "" when missing
bool fuzz_exists(const std::string& path);
void fuzz_write(const std::string& path, const std::string& bytes);
std::string fuzz_bytes(const uint8_t* data, std::size_t size);

// Ends the process with a report when an invariant does not hold (libFuzzer
// keeps the input that did it).
[[noreturn]] void fuzz_fail(const char* what);
#define FUZZ_CHECK(cond)                      \
    do {                                      \
        if (!(cond)) fuzz_fail(#cond);        \
    } while (0)
