// Paths and the search: DOS paths mapped onto the host with the case-blind
// lookup, answered from the folder index where it can, the directory search
// over 8.3 names, and the absolute host form of a path.
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <optional>

#include "platform/dos_path.h"
#include "platform/linux/dos_host.h"
#include "platform/linux/linux_host.h"

namespace linux_host {
namespace {

bool exists_exact(const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

// The real name of comp in the root folder: its exact spelling, else its
// lower-case form, each looked at once and remembered for the run; "" when
// neither exists. The root is never read or watched (see folder_index.h), so
// a root name in another mixed case is not found from a DOS path (a host
// path that spells it exactly is).
std::string find_in_root(const std::string& comp, bool* indexed) {
    const std::string low = dos_lower(comp);
    const std::string* spellings[] = {&comp, &low};
    const std::size_t n = low == comp ? 1 : 2;
    *indexed = true;
    // A name found before is answered from memory, in either spelling, before
    // the kernel is asked about the other.
    for (std::size_t k = 0; k < n; ++k) {
        if (folder_index::root_has(*spellings[k])) return *spellings[k];
    }
    for (std::size_t k = 0; k < n; ++k) {
        if (exists_exact("/" + *spellings[k])) {
            folder_index::root_found(*spellings[k]);
            return *spellings[k];
        }
    }
    *indexed = false;
    return std::string();
}

// The real name of comp in host folder dir, or "" when it exists in no case.
// The folder index answers when it can (indexed is then set); a folder it
// cannot index is looked at here, as the index would.
// kept: the answer is one a remembered mapping rests on
// (folder_index::find_kept). type gets the index's type of the name found.
std::string find_in_folder(const std::string& dir, const std::string& comp, bool* indexed, bool kept = false,
                           folder_index::NameType* type = nullptr) {
    if (dir == "/") return find_in_root(comp, indexed);
    if (std::optional<std::string> known =
            kept ? folder_index::find_kept(dir, comp, type) : folder_index::find(dir, comp, type)) {
        *indexed = true;
        return *known;
    }
    *indexed = false;
    if (exists_exact(join(dir, comp))) return comp;
    std::string low = dos_lower(comp);
    if (low != comp && exists_exact(join(dir, low))) return low;
    std::string listed = folder_index::listed_variant(dir, comp).value_or(std::string());
    // A listed name that is gone (renamed to another case, say) means the
    // listing is out of date: the folder is read again.
    if (!listed.empty() && !exists_exact(join(dir, listed))) {
        folder_index::forget_listing(dir);
        listed = folder_index::listed_variant(dir, comp).value_or(std::string());
    }
    return listed;
}

// The host folder a path starts from: the drive's folder, the root, or ""
// (the working folder); i is set past the drive. no_file for an unmapped
// drive.
DosResult<std::string> path_base(const std::string& p, std::size_t* i) {
    *i = 0;
    if (p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]))) {
        std::string var = "TARNWICK_DRIVE_";
        var += static_cast<char>(std::toupper(static_cast<unsigned char>(p[0])));
        const char* root = std::getenv(var.c_str());
        if (root == nullptr || *root == '\0') return DosError::no_file;
        *i = 2;
        return std::string(root);
    }
    if (!p.empty() && is_sep(p[0])) return std::string("/");
    return std::string();
}

}  // namespace

DosResult<Mapped> map_path_now(const std::string& p) {
    std::size_t i = 0;
    DosResult<std::string> base = path_base(p, &i);
    if (!base.ok()) return base.error();
    std::string cur = base.value();
    bool found = true;
    // The last component's answer came from the folder index (see map_path
    // for how far it is trusted): no need to ask the kernel again.
    bool last_indexed = false;
    bool missed = false;
    bool used = false;
    // The folders above the last component, mapped as before while no name
    // their answers rest on has changed (folder_index::find_kept): a pass looks
    // up every name of an outbound under the same folders.
    std::size_t folder_end = p.size();
    while (folder_end > i && !is_sep(p[folder_end - 1])) --folder_end;
    if (folder_end == i) folder_end = std::string::npos;
    const std::string& base_folder = base.value();
    const std::string_view given = std::string_view(p).substr(0, folder_end == std::string::npos ? 0 : folder_end);
    bool keepable = false;
    folder_index::NameType last_type = folder_index::NameType::unknown;
    if (folder_end != std::string::npos && !cur.empty()) {
        if (const std::string* host = folder_index::kept_mapping(base_folder, given)) {
            cur = *host;
            used = true;
            // Every component kept was the index's answer: so is the last
            // one of a path that names the folder itself.
            last_indexed = true;
            i = folder_end;
        } else {
            keepable = true;
        }
    }
    while (i < p.size()) {
        while (i < p.size() && is_sep(p[i])) ++i;
        if (keepable && i >= folder_end) {
            folder_index::keep_mapping(base_folder, given, cur);
            keepable = false;
        }
        std::size_t j = i;
        while (j < p.size() && !is_sep(p[j])) ++j;
        if (j > i) {
            std::string c = p.substr(i, j - i);
            last_indexed = false;
            if (c == "." || c == "..") {
                keepable = false;
                cur = cur.empty() ? c : join(cur, c);
            } else {
                last_type = folder_index::NameType::unknown;
                std::string real = found ? find_in_folder(cur, c, &last_indexed, keepable, &last_type) : std::string();
                if (real.empty() && last_indexed) missed = true;
                if (last_indexed) used = true;
                if (real.empty()) {
                    found = false;
                    real = dos_lower(c);
                }
                // Only what the index (or the root's names found) answered is
                // remembered.
                if (!last_indexed || real.empty() || !found) keepable = false;
                cur = join(cur, real);
            }
        }
        i = j;
    }
    Mapped m;
    m.host = cur.empty() ? std::string(".") : cur;
    m.indexed = last_indexed;
    m.missed = missed;
    m.used = used;
    m.exists = found && (last_indexed || exists_exact(m.host));
    if (m.indexed && m.exists) m.type = last_type;
    return m;
}

// Which answers of the index are exact and which advisory. The index takes
// in this program's own creations, renames and deletions at once (noted),
// and other programs' changes when it catches up. An answer that a name
// exists in no case is exact, as of now: the index first takes in every
// change noted so far, then maps again; so is every answer of a mapping
// asked fresh, which a create asks for, so that a new name is made in lower
// case. Only while the run holds the names of a node (dos_hold_names: from
// just before it makes the node's busy flags until it is done with the node)
// is that catch-up made once for the two flags and once more after both are
// held (dos_refresh_names), at the first lookup that needs it, and the rest
// of the node's lookups are exact as of then: under the node's busy flags no
// program that honours them changes the node's files, and what one that does
// not could do is what it always could between a lookup and the call acting
// on it, add a letter-case variant of a name, while the kernel still decides
// on the exact name (an exclusive create fails, a link or rename never
// replaces). An answer that a name exists is taken as the index stands,
// since the call that acts on the name asks the kernel anyway: an open,
// status, delete or rename of a name another program removed meanwhile
// fails with no_file, and is then tried once more with the index caught up
// (on_mapped); a refusal that would rest on it alone (an exclusive create, a
// rename or link onto the name) is made only after a catch-up.
DosResult<Mapped> map_path(const std::string& p, bool fresh) {
    if (fresh) (void)folder_index::settle();
    DosResult<Mapped> m = map_path_now(p);
    if (!fresh && m.ok() && m.value().missed && folder_index::settle()) m = map_path_now(p);
    return m;
}

}  // namespace linux_host

using namespace linux_host;

namespace {

// The folder part and the name part of a search pattern ("\" or "/" ends the
// folder; a bare drive is a folder too).
void split_pattern(const std::string& pattern, std::string* dir_part, std::string* base) {
    std::size_t cut = pattern.find_last_of("\\/");
    if (cut != std::string::npos) {
        *dir_part = pattern.substr(0, cut + 1);
        *base = pattern.substr(cut + 1);
    } else if (pattern.size() >= 2 && pattern[1] == ':') {
        *dir_part = pattern.substr(0, 2);
        *base = pattern.substr(2);
    } else {
        *base = pattern;
    }
}

// Puts the names in name order, each once, and gives back the room left over.
DosError finish_found(std::vector<DosFound>& found) {
    // The index hands names out in the order of their upper-case forms,
    // letter-case variants together; a folder read here comes unordered.
    auto by_name = [](const DosFound& a, const DosFound& b) { return a.name < b.name; };
    if (!std::is_sorted(found.begin(), found.end(), by_name)) std::sort(found.begin(), found.end(), by_name);
    // Spellings of one name become one entry, which counts them.
    auto kept = found.begin();
    for (auto it = found.begin(); it != found.end(); ++it) {
        if (it != found.begin() && it->name == (kept - 1)->name) {
            ++(kept - 1)->spellings;
            continue;
        }
        if (kept != it) *kept = std::move(*it);
        ++kept;
    }
    found.erase(kept, found.end());
    if (found.empty()) return DosError::no_file;
    // The list is kept while its nodes are handled: not with room to spare.
    if (found.capacity() - found.size() > found.size() / 8) found.shrink_to_fit();
    return DosError::none;
}

}  // namespace

namespace dos_host {

void hold_names(bool held) {
    folder_index::hold(held);
}

void refresh_names() {
    folder_index::refresh();
}

void forget_names() {
    folder_index::forget();
}

std::string mapped(const std::string& path) {
    DosResult<Mapped> m = map_path(path);
    return m.ok() ? m.value().host : std::string();
}

DosResult<std::vector<DosFound>> search(const std::string& pattern, DosSearchWith with, bool fresh) {
    std::string dir_part, base;
    split_pattern(pattern, &dir_part, &base);
    return search(dir_part, std::vector<std::string>{base}, with, fresh);
}

DosResult<std::vector<DosFound>> search(const std::string& dir_part, const std::vector<std::string>& patterns,
                                        DosSearchWith with, bool fresh) {
    std::string host = ".";
    if (!dir_part.empty()) {
        DosResult<Mapped> m = map_path(dir_part);
        if (!m.ok()) return m.error();
        host = m.value().host;
    }
    std::vector<std::array<char, 11>> pats(patterns.size());
    for (std::size_t k = 0; k < patterns.size(); ++k) {
        if (!fcb_form(patterns[k], pats[k].data(), true)) return DosError::no_file;
    }
    if (pats.empty()) return DosError::no_file;
    // The pattern a name matches first, or -1. One pattern is matched in
    // one pass over the name; with several, the name's 11-character form is
    // made once and held against each.
    auto matching = [&pats](std::string_view n) -> int {
        if (n.empty() || n[0] == '.') return -1;
        if (pats.size() == 1) return fcb_name_matches(pats[0].data(), n) ? 0 : -1;
        char form[11];
        if (!fcb_name_form(n, form)) return -1;
        for (std::size_t k = 0; k < pats.size(); ++k) {
            if (fcb_match(pats[k].data(), form)) return static_cast<int>(k);
        }
        return -1;
    };
    std::vector<DosFound> found;
    // Which names are ordinary files. The index knows the type of each name
    // its read of the folder listed (a link and a file system that lists no
    // types excepted) and of each folder a note announced; it forgets the
    // type when a note says the name was made or replaced. A name's type
    // changes only with its removal or replacement, and every one of those
    // up to the catch-up below is noted, so a type the index knows is the
    // one a stat at that moment would have seen; a change after it is the
    // same race a stat always had with the caller's use of the name, and
    // the caller's open of the file asks the kernel again (and fails on a
    // name gone or no longer a file's). Only a name of unknown type, or one
    // whose size is asked for, is looked at here.
    // A folder the index keeps is asked through its handle: the kernel
    // looks up each name alone, not the folders above it again.
    int folder = -1;
    auto take = [&](std::string_view n, folder_index::NameType type) {
        if (type == folder_index::NameType::folder || type == folder_index::NameType::other) return;
        const int matched = matching(n);
        if (matched < 0) return;
        int32_t size = 0;
        if (type != folder_index::NameType::regular || with == DosSearchWith::sizes) {
            struct stat s;
            const std::string name(n);
            const int got = folder >= 0 ? fstatat(folder, name.c_str(), &s, 0) : ::stat(join(host, name).c_str(), &s);
            if (got != 0 || !S_ISREG(s.st_mode)) return;
            if (with == DosSearchWith::sizes) size = size32(s.st_size);
        }
        found.push_back(DosFound{dos_upper(n), size, 1, static_cast<std::int16_t>(matched)});
    };
    if (fresh) {
        folder_index::catch_up();
    } else {
        (void)folder_index::settle();
    }
    // Only names that begin with the pattern's letters before its first
    // wildcard or dot can match: the index hands out just those, in place.
    // With several patterns, the letters all of them begin with.
    const std::string first = dos_upper(patterns[0]);
    std::size_t common = std::min(first.size(), first.find_first_of("?*."));
    for (const std::string& p : patterns) {
        const std::string up = dos_upper(p);
        const auto first_end = first.begin() + static_cast<std::ptrdiff_t>(common);
        common = static_cast<std::size_t>(std::mismatch(first.begin(), first_end, up.begin(), up.end()).first -
                                          first.begin());
    }
    const std::string_view prefix = std::string_view(patterns[0]).substr(0, common);
    // Room for every name of the range: the pages of what stays unused are
    // never touched, and the list never grows by copying itself (over a
    // folder of many nodes it is the pass's largest piece of memory).
    if (std::optional<std::size_t> range = folder_index::count_names(host, prefix)) {
        found.reserve(*range);
        folder = folder_index::folder_fd(host);
        (void)folder_index::for_each_name(host, prefix, take);
    } else {
        // A folder the index does not keep (the root, a relative or remote
        // one) is read here, for this search only.
        DIR* d = opendir(host.c_str());
        if (d == nullptr) return DosError::no_file;
        std::vector<std::string> names;
        while (dirent* e = readdir(d)) {
            take(e->d_name, folder_index::NameType::unknown);
            if (host != "/") names.emplace_back(e->d_name);
        }
        closedir(d);
        // Read anyway: the listing of the lookups' case-blind step.
        if (host != "/") folder_index::listed(host, std::move(names));
    }
    DosError err = finish_found(found);
    if (err != DosError::none) return err;
    return found;
}

DosResult<std::string> host_path(const std::string& path) {
    DosResult<Mapped> m = map_path(path);
    if (!m.ok()) return m.error();
    std::string host = m.value().host;
    if (host[0] != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) == nullptr) return host_error();
        host = host == "." ? std::string(cwd) : join(cwd, host);
    }
    // Fold "." and ".." so that two spellings of one folder compare equal.
    std::vector<std::string> parts;
    std::size_t i = 0;
    while (i < host.size()) {
        std::size_t j = host.find('/', i);
        if (j == std::string::npos) j = host.size();
        std::string c = host.substr(i, j - i);
        if (c == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!c.empty() && c != ".") {
            parts.push_back(c);
        }
        i = j + 1;
    }
    std::string folded;
    for (const std::string& c : parts) folded += "/" + c;
    if (folded.empty()) folded.assign(1, '/');
    if (!path.empty() && is_sep(path.back()) && folded != "/") folded += "/";
    return folded;
}

}  // namespace dos_host
