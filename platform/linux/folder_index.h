// The index of folder names behind the case-blind lookup and the directory
// search: each folder read once, then kept current by the kernel's change
// notes (inotify), so that a lookup costs no folder read.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/name_index.h"

namespace folder_index {

// The compact name set each folder's names are kept in.
using name_index::case_blind_less;
using name_index::NameIndex;
using name_index::NameType;

// Brings every index up to date with the changes noted since the last call
// (the program's own and other programs'): one read of the note queue.
void catch_up();

// Between hold(true) and hold(false) other programs' changes matter only
// at the first catch-up: settle() then catches up once, at its first call.
// Outside, settle() always catches up.
void hold(bool on);
// While held: the next settle() catches up again.
void refresh();
// Catches up unless held and caught up since; true when it read the queue.
bool settle();

// This program's own change of host_path, applied at once (its note, read
// later, changes nothing more): the name was made (present) or went.
void noted(const std::string& host_path, bool present);

// The real name of comp in the host folder dir by the lookup rules (the exact
// name, then its lower-case form, then the first case-blind match in byte
// order), "" when it exists in no case; nullopt when dir cannot be indexed
// (a relative path, an unreadable folder, no notes to be had), and the caller
// must look itself. type (when given) gets the index's type of the name
// found.
std::optional<std::string> find(const std::string& dir, const std::string& comp, NameType* type = nullptr);

// As find, and the answer is one a remembered mapping may rest on: any
// change of a name of comp's letters in dir (made, gone, renamed) ends the
// epoch, as does every index dropped or read anew.
std::optional<std::string> find_kept(const std::string& dir, const std::string& comp, NameType* type = nullptr);
// The host form of a path's folder part (given, from the host folder base)
// that keep_mapping remembered in this epoch; nullptr when none. Valid until
// the next keep_mapping.
const std::string* kept_mapping(std::string_view base, std::string_view given);
void keep_mapping(std::string_view base, std::string_view given, const std::string& host);

// The type of the exact name in the indexed host folder dir, as the
// folder's read or a note said; unknown when no index or no type says.
NameType type_of(const std::string& dir, const std::string& name);

// Calls fn with each name of dir whose upper-case form starts with that of
// prefix, and its type, in the index's order (case_blind_less); false, and
// fn never called, when dir cannot be indexed (as for find). fn must not
// look anything up.
bool for_each_name(const std::string& dir, std::string_view prefix,
                   const std::function<void(std::string_view, NameType)>& fn);
// How many names for_each_name would hand fn; nullopt when dir cannot be
// indexed.
std::optional<std::size_t> count_names(const std::string& dir, std::string_view prefix);

// The root folder is never read into the index, nor watched: it is no
// outbound, it may hold many names, and its entries (/tmp, /var, /srv) are
// the file system's own, which do not come and go under a running mailer.
// The lookup looks at a root name by its exact spelling and by its lower-case
// form, once each; a name found there is remembered for the run instead.
bool root_has(const std::string& comp);
void root_found(const std::string& comp);

// A folder the index cannot keep (a network file system's: another machine
// changes it unnoted) answers only the case-blind step of its lookups from a
// listing, after the exact name and its lower-case form have been asked of
// the kernel: the first case-blind match of comp in byte order as of the
// folder's last read, "" when none; nullopt when the folder cannot be read.
// The folder is read again once it has answered about as many lookups as it
// has names (at least 64), and whenever a search reads it anyway (listed), so
// that a pass over a folder of N names reads it a bounded number of times
// rather than at each lookup. A name acted on is still decided by the kernel:
// a listed variant that is gone has the folder read again at once (and a call
// that fails with no_file maps again with the listings dropped:
// forget_listings). A variant another program made since the read is missed
// until the next read, as a lookup always missed one made between it and the
// call acting on its answer: a name made meanwhile is made in lower case
// beside it, and both are the node's files.
std::optional<std::string> listed_variant(const std::string& dir, const std::string& comp);
// The names of dir, read by the caller just now: its listing from here on.
void listed(const std::string& dir, std::vector<std::string> names);
// Drops every listing, or dir's: the next variant lookup reads its folder
// again.
void forget_listings();
void forget_listing(const std::string& dir);

// Drops every index and the note queue without reading it; the next lookup
// starts afresh. A forked child that kept the parent's queue would take the
// parent's notes away from it (the fault seam calls this in a test build's
// children; the program never forks).
void forget();

// A handle on the indexed host folder dir for syncing its entries and for
// the status of its names, kept open while the folder is indexed; -1 when
// it cannot be had.
int folder_fd(const std::string& dir);

}  // namespace folder_index
