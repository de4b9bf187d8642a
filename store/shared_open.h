// open_shared: the one way outbound files, flags and bundles are opened.
#pragma once

#include <string>

#include "platform/dos.h"
#include "store/log.h"

// Open-flag combinations in use.
constexpr unsigned OPEN_READ = 0x8000;       // binary, read-only, must exist
constexpr unsigned OPEN_UPDATE = 0x8102;     // binary, read/write, created if missing, never truncated
constexpr unsigned OPEN_EXCLUSIVE = 0x8501;  // binary, write-only, created, exists if it exists

// Opens path with the flags and sharing mode (-1 counts as deny-none; a
// refusal with access denied is tried once more in compatibility mode). The
// file, or the error after logging "%s %s" with the error text and the path
// (a path longer than the program's limit is an invalid argument).
DosResult<DosFile> open_shared(Log& log, const std::string& path, unsigned flags, int share);
