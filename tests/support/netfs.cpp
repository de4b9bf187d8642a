// FUSE mounts for tests: an sshd of the test's own, sshfs onto it, bindfs,
// and the unmount that runs whatever the test did.
#include "support/netfs.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/test_support.h"

namespace netfs {

namespace {

// Seconds for one run of bindfs or sshfs. Both go to the background once mounted, so this bounds
// the mounting and not the life of the mount.
constexpr int MOUNT_TIMEOUT_S = 30;

// The full path of a program on PATH or in the system folders (sshd lives in
// /usr/sbin, which a test's PATH may lack; sshd also insists on a full path).
std::string find_program(const std::string& name) {
    std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    // Appended, so a program found on the caller's own PATH wins over the system's copy.
    path += ":/usr/sbin:/sbin:/usr/bin:/bin";
    std::istringstream dirs(path);
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // An empty entry would otherwise make "/name", a file in the root folder.
        if (dir.empty()) continue;
        std::string full = dir + "/" + name;
        if (access(full.c_str(), X_OK) == 0) return full;
    }
    return "";
}

std::string output_of(const RunResult& r) {
    std::string text = r.out + r.err;
    if (text.size() > 2000) text = text.substr(0, 2000) + "...";
    return text;
}

}  // namespace

const char* kind_name(MountKind kind) {
    // There is no default case, so a compiler that checks switches can point out a kind added to
    // the enum but not here.
    switch (kind) {
        case MountKind::Sshfs: return "sshfs";
        case MountKind::SshfsNoDirCache: return "sshfs dir_cache=no";
        case MountKind::Bindfs: return "bindfs";
    }
    return "?";
}

// Opens the device for reading and writing instead of looking whether it exists, because a
// container may show the node and still refuse its use. fusermount3 is needed for all kinds, as
// unmount() runs it for each of them.
std::string unavailable(MountKind kind) {
    int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) return "/dev/fuse cannot be opened here: no FUSE mounts";
    close(fd);
    std::vector<std::string> needed = {"fusermount3"};
    if (kind == MountKind::Bindfs) {
        needed.push_back("bindfs");
    } else {
        for (const char* p : {"sshfs", "sshd", "ssh", "ssh-keygen"}) needed.push_back(p);
    }
    for (const std::string& p : needed) {
        if (find_program(p).empty()) {
            return p + " not installed (tests/run-all.sh installs sshfs, bindfs, openssh-server and fuse3)";
        }
    }
    return "";
}

SshServer::~SshServer() { stop(); }

void SshServer::stop() {
    // Signals only when there is a process id, as the destructor also runs for a server whose
    // start() returned before sshd was launched.
    if (sshd_.pid() > 0) sshd_.stop(SIGTERM);
}

// Each step feeds the next: the keys are named in the configuration, the port is written into it,
// and only then is sshd launched and waited for. dir should be new, because ssh-keygen asks before
// it overwrites a key file that exists.
std::string SshServer::start(const std::string& dir) {
    std::string sshd = find_program("sshd"), keygen = find_program("ssh-keygen");
    if (sshd.empty() || keygen.empty()) return "sshd or ssh-keygen not installed";
    // sshd wants its privilege-separation folder, even when it never uses it.
    mkdir("/run/sshd", 0755);
    make_dir(dir);
    const std::string host_key = dir + "/host_key";
    identity_ = dir + "/client_key";
    for (const std::string& key : {host_key, identity_}) {
        RunResult r = run_process({keygen, "-q", "-t", "ed25519", "-N", "", "-f", key}, dir, {}, 30);
        if (r.exit_code != 0) return "ssh-keygen failed: " + output_of(r);
    }
    write_file(dir + "/authorized_keys", read_file(identity_ + ".pub"));
    chmod((dir + "/authorized_keys").c_str(), 0600);
    port_ = peers::free_port();
    if (port_ <= 0) return "no free port";
    std::ostringstream cfg;
    // StrictModes is off because sshd would otherwise refuse an authorized_keys file below a
    // folder others can write to, such as /tmp. Root may log in by key because mount() connects as
    // root, and internal-sftp spares the search for a separate sftp-server program.
    cfg << "Port " << port_ << "\nListenAddress 127.0.0.1\nHostKey " << host_key << "\nPidFile " << dir
        << "/sshd.pid\nAuthorizedKeysFile " << dir << "/authorized_keys\n"
        << "PermitRootLogin prohibit-password\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
        << "UsePAM no\nStrictModes no\nSubsystem sftp internal-sftp\nLogLevel ERROR\n";
    write_file(dir + "/sshd_config", cfg.str());
    const std::string log = dir + "/sshd.log";
    // With -D sshd stays in the foreground, so the process started here is the listener itself and
    // stop() signals the right one. With -e its messages go to standard error instead of syslog.
    if (!sshd_.start({sshd, "-D", "-e", "-f", dir + "/sshd_config"}, dir, log)) return "sshd could not be started";
    // Returning before the port answers would let sshfs run into a refused connection. On failure
    // sshd is killed first, then its log becomes part of the reason.
    if (!peers::wait_listening(port_, 10000)) {
        sshd_.stop(SIGKILL);
        return "sshd does not listen on 127.0.0.1:" + std::to_string(port_) + ": " + read_file(log);
    }
    return "";
}

NetMount::~NetMount() { unmount(); }

// The paths are stored and the folders made before anything can fail, so server() and view() hold
// even when the mount is refused. mounted_ stays false on such a return.
std::string NetMount::mount(MountKind kind, const std::string& server_dir, const std::string& view_dir,
                            const std::string& work_dir) {
    kind_ = kind;
    server_ = server_dir;
    view_ = view_dir;
    make_dir(server_dir);
    make_dir(view_dir);
    make_dir(work_dir);
    std::string why = unavailable(kind);
    if (!why.empty()) return why;
    RunResult r;
    if (kind == MountKind::Bindfs) {
        r = run_process({find_program("bindfs"), server_dir, view_dir}, work_dir, {}, MOUNT_TIMEOUT_S);
    } else {
        sshd_ = std::make_unique<SshServer>();
        why = sshd_->start(work_dir + "/sshd");
        if (!why.empty()) return why;
        // The host key is new for every server, so no known_hosts file could list it; /dev/null
        // keeps it out of the user's own. BatchMode makes ssh fail where it would otherwise wait
        // for an answer nobody gives.
        std::string options = "IdentityFile=" + sshd_->identity() +
                              ",StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null,BatchMode=yes,LogLevel=ERROR";
        // The one difference between the two sshfs kinds. With the cache on, a file made directly
        // in the server folder may take a while to appear in the view.
        if (kind == MountKind::SshfsNoDirCache) options += ",dir_cache=no";
        r = run_process({find_program("sshfs"), "-p", std::to_string(sshd_->port()), "-o", options,
                         "root@127.0.0.1:" + server_dir, view_dir},
                        work_dir, {}, MOUNT_TIMEOUT_S);
    }
    // A zero exit code alone is not enough: the folder must also be listed as a FUSE mount.
    // Otherwise a test would work in the plain, empty view folder without noticing.
    if (r.exit_code != 0 || !is_fuse_mount(view_dir)) {
        sshd_.reset();
        return std::string(kind_name(kind)) + " could not mount " + server_dir + ": " + output_of(r);
    }
    mounted_ = true;
    return "";
}

// The mount goes before the sshd: an sshfs whose server has gone can hang whoever touches it. Up
// to 20 tries with 100 ms after each failed one give a busy mount about two seconds, besides the
// time fusermount3 itself takes.
void NetMount::unmount() {
    if (mounted_) {
        std::string fusermount = find_program("fusermount3");
        // A mount still busy (a killed run's file being closed) frees itself
        // within moments; after that it is detached lazily, never left.
        for (int tries = 0; tries < 20 && is_fuse_mount(view_); ++tries) {
            if (run_process({fusermount, "-u", view_}, "", {}, 30).exit_code == 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (is_fuse_mount(view_)) run_process({fusermount, "-u", "-z", view_}, "", {}, 30);
        mounted_ = false;
    }
    // Outside the condition, so a server is stopped even when no mount was made.
    sshd_.reset();
}

bool is_fuse_mount(const std::string& path) {
    char resolved[4096];
    // The kernel lists mount points with symbolic links resolved, so a path through a link would
    // match no line. A path that cannot be resolved counts as not mounted.
    if (realpath(path.c_str(), resolved) == nullptr) return false;
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    while (std::getline(mounts, line)) {
        // id parent major:minor root mount-point options ... - type source ...
        std::istringstream f(line);
        std::string id, parent, dev, root, point;
        f >> id >> parent >> dev >> root >> point;
        if (point != resolved) continue;
        // The number of optional fields before " - " varies, so the type is looked for behind the
        // dash and not by its position. Four characters are compared, so "fuse" and "fuse.sshfs"
        // both match. The loop goes on after another type, since several mounts can be stacked on
        // one point.
        std::size_t dash = line.find(" - ");
        if (dash != std::string::npos && line.compare(dash + 3, 4, "fuse") == 0) return true;
    }
    return false;
}

}  // namespace netfs
