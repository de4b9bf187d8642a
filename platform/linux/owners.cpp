// Files made as root take the owner and group of the folder they are made
// in, so that the mailer and the tosser, which run as that owner, keep full
// use of them; and the owners given so far, for the run's one line about it.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/dos_host.h"
#include "platform/linux/linux_host.h"

namespace {

// The owners (user and group) that files made as root were given, and the
// owner of each folder a file was made in, looked at once per run.
std::set<std::pair<uid_t, gid_t>> g_owners_given;
std::map<std::string, std::pair<uid_t, gid_t>> g_folder_owners;

}  // namespace

namespace linux_host {

// Run as anyone else, the file is that user's as it should be, and chown is
// refused anyway (as it is to a sandboxed run): nothing is tried. A refusal
// as root leaves the file as it is: it is no reason to stop the run.
void give_to_folder_owner(int fd, const std::string& dir) {
    static const bool root = geteuid() == 0;
    static const gid_t group = getegid();
    if (!root) return;
    auto known = g_folder_owners.find(dir);
    if (known == g_folder_owners.end()) {
        struct stat folder;
        if (::stat(dir.c_str(), &folder) != 0) return;
        known = g_folder_owners.emplace(dir, std::make_pair(folder.st_uid, folder.st_gid)).first;
    }
    const auto [uid, gid] = known->second;
    if (uid == 0 && gid == group) return;
    if (fchown(fd, uid, gid) != 0) return;
    g_owners_given.insert({uid, gid});
}

}  // namespace linux_host

namespace dos_host {

std::vector<std::string> owners_given() {
    std::vector<std::string> names;
    for (const auto& [uid, gid] : g_owners_given) {
        struct passwd* pw = getpwuid(uid);
        struct group* gr = getgrgid(gid);
        names.push_back((pw != nullptr ? std::string(pw->pw_name) : std::to_string(uid)) + ":" +
                        (gr != nullptr ? std::string(gr->gr_name) : std::to_string(gid)));
    }
    return names;
}

}  // namespace dos_host
