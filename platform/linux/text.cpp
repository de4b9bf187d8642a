// Text streams and the console: the configuration read line by line, the log
// file appended to, standard output and standard error.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/linux/dos_host.h"
#include "platform/linux/linux_host.h"

using namespace linux_host;

namespace dos_host {

DosResult<void*> open_text(const std::string& path, DosTextMode mode) {
    return on_mapped(path, [mode](const Mapped& m) -> DosResult<void*> {
        // Opened without waiting, so that a named pipe or a device put under the
        // name cannot hang the run; only a regular file is read or appended to.
        int flags = mode == DosTextMode::read ? O_RDONLY : (O_WRONLY | O_CREAT | O_APPEND);
        int fd = ::open(m.host.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
        if (fd < 0) return host_error();
        if ((flags & O_CREAT) != 0 && !m.exists) {
            folder_index::noted(m.host, true);
            give_to_folder_owner(fd, host_folder(m.host));
        }
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            return DosError::access;
        }
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        std::FILE* f = fdopen(fd, mode == DosTextMode::read ? "r" : "a");
        if (f == nullptr) {
            DosError err = host_error();
            ::close(fd);
            return err;
        }
        return static_cast<void*>(f);
    });
}

DosResult<DosLineRead> read_line(void* stream, std::string& line, std::size_t max) {
    std::FILE* f = static_cast<std::FILE*>(stream);
    line.assign(max, '\0');
    errno = 0;
    if (std::fgets(line.data(), static_cast<int>(max), f) == nullptr) {
        line.clear();
        // The stream tells an end from a failed read; errno says why it failed.
        if (std::ferror(f) != 0) return host_error();
        return DosLineRead::end;
    }
    line.resize(std::strlen(line.c_str()));
    return DosLineRead::line;
}

DosError write_text(void* stream, std::string_view bytes) {
    std::FILE* f = static_cast<std::FILE*>(stream);
    errno = 0;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // A run that is killed must not take its last lines with it.
    ok = std::fflush(f) == 0 && ok;
    return ok ? DosError::none : host_error();
}

void close_text(void* stream) {
    std::fclose(static_cast<std::FILE*>(stream));
}

void console_out(std::string_view bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
}

int console_err(std::string_view bytes) {
    std::size_t n = std::fwrite(bytes.data(), 1, bytes.size(), stderr);
    std::fflush(stderr);
    return n == bytes.size() ? static_cast<int>(n) : -1;
}

bool console_is_terminal() {
    return isatty(STDERR_FILENO) == 1;
}

}  // namespace dos_host
