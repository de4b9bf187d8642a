// open_shared: the one way outbound files, flags and bundles are opened.
#pragma once

// Open-flag combinations in use.
constexpr unsigned OPEN_READ = 0x8000;     // binary, read-only, must exist
constexpr unsigned OPEN_UPDATE = 0x8102;   // binary, read/write, created if missing, never truncated
constexpr unsigned OPEN_EXCLUSIVE = 0x8501;// binary, write-only, created, error 17 if it exists

// Opens dir+name into path (or path itself when dir is null) with the flags and
// sharing mode (-1 counts as deny-none; a refusal with error 13 is tried once
// more in compatibility mode). Returns a handle, or -1 after logging
// "%s %s" with the error text and the path.
int open_shared(const char* dir, const char* name, char* path, unsigned flags, int share);
