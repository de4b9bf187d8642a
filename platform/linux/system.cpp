// What a flag says of its maker and where it lies: the type of a folder's
// file system, this process and whether another runs, the machine's name,
// and random bytes.
#include <signal.h>
#include <sys/random.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <map>
#include <string>

#include "platform/linux/dos_host.h"
#include "platform/linux/linux_host.h"

using namespace linux_host;

namespace dos_host {

DosResult<uint32_t> file_system_type(const std::string& path) {
    DosResult<Mapped> m = map_path(path);
    if (!m.ok()) return m.error();
    // Asked of the system once per folder: a folder's file system does not
    // change under a run.
    static std::map<std::string, uint32_t> known;
    const std::string folder = host_folder(m.value().host);
    if (auto it = known.find(folder); it != known.end()) return it->second;
    struct statfs fs{};
    if (::statfs(folder.c_str(), &fs) != 0) return host_error();
    const uint32_t type = static_cast<uint32_t>(fs.f_type);
    known.emplace(folder, type);
    return type;
}

int32_t process_id() {
    return static_cast<int32_t>(::getpid());
}

DosResult<bool> process_running(int32_t pid) {
    if (pid < 1) return DosError::invalid;
    if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
    if (errno == EPERM) return true;
    if (errno == ESRCH) return false;
    return host_error();
}

std::string host_name() {
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return std::string();
    return std::string(name);
}

DosError random(void* buf, int32_t n) {
    if (n < 0) return DosError::invalid;
    char* p = static_cast<char*>(buf);
    int32_t got = 0;
    while (got < n) {
        ssize_t r = ::getrandom(p + got, static_cast<std::size_t>(n - got), 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            return host_error();
        }
        got += static_cast<int32_t>(r);
    }
    return DosError::none;
}

}  // namespace dos_host
