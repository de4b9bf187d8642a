// binkd's own busy flag during a session keeps the node's mail where it is.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "support/log_line.h"
#include "support/packets.h"
#include "support/test_support.h"

namespace {

// A binkp peer that answers a call with its system name and address (so the
// caller takes the node's busy flag) and then says nothing more, which keeps
// the caller's session open.
class SilentPeer {
public:
    // A failed socket, bind, listen or getsockname leaves port_ at -1 and starts no thread, so the
    // test has to check port() before it goes on. The zeroed address asks for port 0, which lets
    // the kernel pick a free one; getsockname then reads the chosen port back into the same
    // structure.
    SilentPeer() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 4) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            return;
        }
        port_ = ntohs(a.sin_port);
        // Takes a single call. client_ is written here without a lock, which works because the
        // destructor reads it only after joining the thread.
        thread_ = std::thread([this] {
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            std::string frames = frame(0, "SYS Silent peer") + frame(1, "2:5020/2@fidonet");
            if (write(c, frames.data(), frames.size()) < 0) {
                // The caller went away; nothing to hold open.
            }
            client_ = c;
        });
    }
    // The order matters: shutdown wakes a thread still waiting in accept, so that the join can
    // return, and the descriptors are closed only when the thread no longer uses them.
    ~SilentPeer() {
        if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        if (client_ >= 0) close(client_);
        if (fd_ >= 0) close(fd_);
    }
    SilentPeer(const SilentPeer&) = delete;
    SilentPeer& operator=(const SilentPeer&) = delete;
    int port() const { return port_; }

private:
    // A binkp command frame: 15-bit length with the command bit, then the
    // command number and its text.
    static std::string frame(int command, const std::string& text) {
        // The length counts the command byte too: "SYS Silent peer" has 15 characters, so n is 16
        // and the header bytes are 0x80 0x10. n must stay below 0x8000, or its top bit would run
        // into the command bit.
        std::size_t n = text.size() + 1;
        std::string f;
        f += static_cast<char>(0x80 | (n >> 8));
        f += static_cast<char>(n & 0xff);
        f += static_cast<char>(command);
        return f + text;
    }
    int fd_ = -1;
    int port_ = -1;
    int client_ = -1;
    std::thread thread_;
};

TEST(OutboundBinkdTest, ANodeInASessionIsLeftAlone) {
    if (!have_program("binkd")) GTEST_SKIP() << "binkd is not installed";
    SilentPeer peer;
    ASSERT_GT(peer.port(), 0);
    TempDir t;
    for (const char* d : {"A/outb", "A/inb", "A/inb-ns", "A/tmp", "tosser"}) make_dir(t / d);
    // The file names below follow from the address 2:5020/2: net 5020 is 139c in hexadecimal and
    // node 2 is 0002, hence 139c0002.
    std::string cfg = "domain fidonet " + t / "A/outb" + " 2\naddress 2:5020/1@fidonet\nsysname \"Node A\"\n"
                      "sysop \"Sysop A\"\nlocation \"Test\"\nnodeinfo 115200,TCP,BINKP\nlog " + t / "A/binkd.log" +
                      "\nloglevel 4\nconlog 0\npid-file " + t / "A/binkd.pid" + "\ninbound " + t / "A/inb" +
                      "\ninbound-nonsecure " + t / "A/inb-ns" + "\ntemp-inbound " + t / "A/tmp" +
                      "\ntry 0\ncall-delay 1\nrescan-delay 1\ntimeout 20\n"
                      "node 2:5020/2@fidonet 127.0.0.1:" + std::to_string(peer.port()) + " secret\n";
    write_file(t / "A/binkd.cfg", cfg);
    // Mail for 2:5020/2 waiting in binkd's outbound makes it call.
    write_file(t / "A/outb/139c0002.out", make_packet({{}, {}, {netmail("waiting")}}));
    // With binkd's output redirected, the process number from echo is all that comes back. timeout
    // puts an end to binkd after 30 seconds at the latest and passes a SIGTERM it receives on to
    // it.
    RunResult started = run_shell("setsid timeout 30 binkd -p -q -P 2:5020/2 " + t / "A/binkd.cfg" +
                                  " >/dev/null 2>&1 </dev/null & echo $!");
    int pid = std::atoi(started.out.c_str());
    ASSERT_GT(pid, 0);
    bool busy = false;
    // Polls for at most 200 times 50 ms, ten seconds in all.
    for (int i = 0; i < 200 && !busy; ++i) {
        busy = file_exists(t / "A/outb/139c0002.bsy");
        if (!busy) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    std::string fresh = make_packet({{}, {}, {netmail("fresh")}});
    write_file(t / "tosser/139c0002.cut", fresh);
    write_file(t / "tarnwick.cfg", "NOWAIT\nLOG " + t / "tw.log" + "\nCOPY 2 " + t / "tosser" + " " + t / "A/outb\n");
    RunResult r = run_tarnwick({}, t.path());
    // Has to be read before the kill, since it shows that the session outlasted the run.
    bool still_busy = file_exists(t / "A/outb/139c0002.bsy");
    kill(pid, SIGTERM);
    run_shell("for i in $(seq 50); do kill -0 " + std::to_string(pid) + " 2>/dev/null || exit 0; sleep 0.1; done");

    // The assertions wait until binkd has been told to stop, because a failing ASSERT returns at
    // once and would leave it running in a folder about to be removed.
    ASSERT_TRUE(busy) << "binkd made no busy flag:\n" << read_file(t / "A/binkd.log");
    ASSERT_TRUE(still_busy) << "the session ended before the check";
    EXPECT_EQ(r.exit_code, 255) << r.err;
    EXPECT_EQ(read_file(t / "tosser/139c0002.cut"), fresh);
    EXPECT_FALSE(file_exists(t / "A/outb/139c0002.cut"));
    std::vector<std::string> texts = log_texts(read_file(t / "tw.log"));
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Busy 139C0002.CUT -> OUTB             2:5020/2"), texts.end())
        << read_file(t / "tw.log");
}

}  // namespace
