// Network file systems in tests, through FUSE: a server folder (the other
// machine's disk) seen through sshfs, onto an sshd of the test's own on
// 127.0.0.1, or through bindfs. The mount is taken down whatever happens.
#pragma once

#include <memory>
#include <string>

#include "support/peer_tools.h"

namespace netfs {

enum class MountKind {
    Sshfs,            // sshfs with its defaults (names and attributes cached)
    SshfsNoDirCache,  // sshfs -o dir_cache=no
    Bindfs,           // bindfs over a local folder
};

// "sshfs", "sshfs dir_cache=no", "bindfs".
const char* kind_name(MountKind kind);

// Why mounts of this kind cannot be made here (no usable /dev/fuse, a program
// missing), for GTEST_SKIP; "" when they can.
std::string unavailable(MountKind kind);

// An sshd on a free port of 127.0.0.1, with its own configuration, host key
// and authorised key in a folder of the caller's; root may log in with the key
// only. Stopped by the destructor.
class SshServer {
public:
    SshServer() = default;
    ~SshServer();
    SshServer(const SshServer&) = delete;
    SshServer& operator=(const SshServer&) = delete;

    // Writes its files into dir and starts; "" when it listens, otherwise why
    // not (with sshd's output).
    std::string start(const std::string& dir);
    void stop();
    int port() const { return port_; }
    const std::string& identity() const { return identity_; }  // the client's private key

private:
    peers::Background sshd_;
    int port_ = -1;
    std::string identity_;
};

// A server folder seen through a FUSE mount. server() is the folder
// underneath, where the other machine writes; view() is the mount, this
// machine's way to it.
class NetMount {
public:
    NetMount() = default;
    ~NetMount();  // unmounts and stops the sshd
    NetMount(const NetMount&) = delete;
    NetMount& operator=(const NetMount&) = delete;

    // Makes the folders server_dir and view_dir (and work_dir, for the sshd's
    // files), then mounts server_dir at view_dir; "" when mounted, otherwise
    // why not.
    std::string mount(MountKind kind, const std::string& server_dir, const std::string& view_dir,
                      const std::string& work_dir);
    // fusermount3 -u, retried while busy, then a lazy unmount; stops the sshd.
    void unmount();

    MountKind kind() const { return kind_; }
    const std::string& server() const { return server_; }
    const std::string& view() const { return view_; }

private:
    MountKind kind_ = MountKind::Bindfs;
    std::string server_, view_;
    bool mounted_ = false;
    std::unique_ptr<SshServer> sshd_;
};

// Whether path is the mount point of a FUSE file system now.
bool is_fuse_mount(const std::string& path);

}  // namespace netfs
