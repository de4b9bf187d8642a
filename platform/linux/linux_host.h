// What the rooms of the Linux body share: the one errno mapping, the path
// mapping onto the host (with the folder index behind it), and the stop
// flag's sleep. Internal to the platform layer.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "platform/dos.h"
#include "platform/linux/folder_index.h"

namespace linux_host {

// The DOS error of a host errno value.
DosError map_errno(int e);
// The error of the host call that just failed (errno): every wrapper's one
// way to report a failure.
DosError host_error();

inline bool is_sep(char c) {
    return c == '\\' || c == '/';
}
// dir/name, without a doubled "/".
std::string join(const std::string& dir, const std::string& name);
// The folder of a host path ("." for a bare name, "/" for a name in the root).
std::string host_folder(const std::string& host);
// Run as root, gives the file fd, just made in the host folder dir, that
// folder's owner and group (owners.cpp); does nothing otherwise.
void give_to_folder_owner(int fd, const std::string& dir);
// A size as the DOS calls report it: INT32_MAX for anything larger.
int32_t size32(off_t v);

// A path mapped onto the host. The components that exist keep their real
// case; the rest are lower case. exists tells whether the whole path exists
// (in some case).
struct Mapped {
    std::string host;
    bool exists = false;
    bool indexed = false;  // exists is the folder index's answer
    bool missed = false;   // the index said some component exists in no case
    bool used = false;     // the index answered for some component
    // With indexed and exists: the type the index has for the name (see
    // dos_host::search for why it can be trusted).
    folder_index::NameType type = folder_index::NameType::unknown;
};

// Maps a DOS or host path onto the host with the index as it stands; no_file
// for an unmapped drive.
DosResult<Mapped> map_path_now(const std::string& p);
// Maps a path onto the host, catching the index up where its answer must be
// exact (see paths.cpp); fresh catches up first in any case.
DosResult<Mapped> map_path(const std::string& p, bool fresh = false);

inline DosError error_of(DosError e) {
    return e;
}
template <typename T>
DosError error_of(const DosResult<T>& r) {
    return r.error();
}

// Runs act on the mapping of path. When it fails for a name that is not
// there, or that is, and the mapping rested on a found name of the index,
// the index catches up and act runs once more if the mapping changed: the
// found name was gone or was no longer the one the rules pick.
template <typename Act>
auto on_mapped(const std::string& path, Act act, bool fresh = false) -> decltype(act(Mapped{})) {
    DosResult<Mapped> m = map_path(path, fresh);
    if (!m.ok()) return m.error();
    auto r = act(m.value());
    DosError e = error_of(r);
    // A failure on a name the index said was missing is final: misses are
    // answered as exactly as map_path can.
    if ((e != DosError::no_file && e != DosError::exists) || !m.value().used || !m.value().exists) return r;
    folder_index::catch_up();
    folder_index::forget_listings();
    DosResult<Mapped> again = map_path_now(path);
    if (!again.ok() || (again.value().host == m.value().host && again.value().exists == m.value().exists)) return r;
    return act(again.value());
}

// Sleeps ms milliseconds, ending early at a stop request.
void sleep_ms(int ms);
// A monotonic clock in milliseconds (it wraps; only differences count).
int32_t now_ms();
// Whether a stop was requested (the signal handler's note).
bool stop_noted();

}  // namespace linux_host
