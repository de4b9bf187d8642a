// The fuzz targets' temporary outbounds and file helpers.
#include "fuzz/fuzz_support.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <fstream>
#include <sstream>

namespace {

// Swaps each "/" for a backslash and upper-cases the rest: "/tmp/a/src/" gives "\TMP\A\SRC\". The
// case of the host name is lost.
std::string dos_form(const std::string& host) {
    std::string d;
    for (char c : host) d += c == '/' ? '\\' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return d;
}

// Names are appended straight to dir, so it must end in "/". A folder that cannot be opened is
// skipped silently.
void clear_dir(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        // Subfolders are left alone, so clearing root keeps src and dst for the next input.
        if (e->d_type == DT_REG || e->d_type == DT_LNK) std::remove((dir + n).c_str());
    }
    closedir(d);
}

}  // namespace

FuzzOutbound::FuzzOutbound() {
    // The program's limit is 143 characters: short paths.
    // Short paths: a memory file system when there is one.
    char tmpl[] = "/dev/shm/twfz-XXXXXX";
    // The array is sized by the longer path, so this one fits; it must be writable because mkdtemp
    // fills in the X's in place.
    if (access("/dev/shm", W_OK) != 0) std::snprintf(tmpl, sizeof tmpl, "%s", "/tmp/twfzz-XXXXXX");
    const char* made = mkdtemp(tmpl);
    if (made == nullptr) fuzz_fail("mkdtemp");
    root = std::string(made) + "/";
    src = root + "src/";
    dst = root + "dst/";
    if (mkdir(src.c_str(), 0755) != 0 || mkdir(dst.c_str(), 0755) != 0) fuzz_fail("mkdir");
    settings.share_mode = 64;
    entry.zone = 2;
    // The same two folders as src and dst, in the form the code under test takes.
    entry.source = dos_form(src);
    entry.destination = dos_form(dst);
}

void FuzzOutbound::clear() const {
    clear_dir(root);
    clear_dir(src);
    clear_dir(dst);
}

std::unique_ptr<FileJob> FuzzOutbound::job(const std::string& name, DosFile source) {
    std::optional<NodeName> node = NodeName::parse(name);
    if (!node) fuzz_fail("no node's file name");
    return std::make_unique<FileJob>(run, entry, *node, name, "DST", entry.source + name, std::move(source));
}

FuzzOutbound& fuzz_outbound() {
    // Never deleted, so its folders outlive the process; targets call clear() before each input
    // instead.
    static FuzzOutbound* o = new FuzzOutbound();
    return *o;
}

std::string fuzz_read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    // A missing file and an empty one both give ""; fuzz_exists tells them apart.
    s << f.rdbuf();
    return s.str();
}

bool fuzz_exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

void fuzz_write(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    // The stream's destructor flushes and closes the file before the caller goes on to open it.
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string fuzz_bytes(const uint8_t* data, std::size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

void fuzz_fail(const char* what) {
    // Setup failures end here too, so "mkdtemp" or "mkdir" in the report means no input was
    // tested.
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}
