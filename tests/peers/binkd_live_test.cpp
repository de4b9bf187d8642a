// Tarnwick merging into the outbound of a binkd that keeps calling: while A's
// binkd runs as a client (calling B within a second of new mail), a tosser
// keeps adding mail for B and tarnwick runs again and again. B must get
// every message, attach and bundle exactly once and intact: binkd never sends
// a file tarnwick is still merging, and tarnwick never merges into one binkd
// is sending. TARNWICK_LIVE_SECONDS (default 10) sets how long mail flows.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "support/binkd_nodes.h"
#include "support/mail_check.h"
#include "support/test_support.h"

namespace {

using namespace peers;
using Clock = std::chrono::steady_clock;

constexpr int MAX_BUNDLES = 8;  // fewer than ten digits, so B never gets one bundle name twice

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

int count_of(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

void append_file(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::app);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Whether A's outbound still holds mail for B: a packet, flow or request
// file, a bundle with bytes, or a busy flag.
bool mail_waits_for_b(const std::string& outb, const std::string& nb) {
    for (const std::string& name : list_dir(outb)) {
        if (name.rfind(nb + ".", 0) != 0) continue;
        std::string ext = name.substr(nb.size() + 1);
        if (ext == "bsy" || ext == "csy" || ext == "req" || ext.substr(1) == "ut" || ext.substr(1) == "lo") return true;
        if (file_size(outb + "/" + name) > 0) return true;
    }
    return false;
}

TEST(BinkdLive, MailMergedWhileBinkdKeepsCallingArrivesOnce) {
    for (const char* p : {"binkd", "timeout"}) {
        if (!have_program(p)) GTEST_SKIP() << p << " not installed (tests/run-all.sh installs it)";
    }
    if (!have_archiver(ArcFormat::Zip)) GTEST_SKIP() << "zip not installed";
    const char* env = std::getenv("TARNWICK_LIVE_SECONDS");
    const int seconds = env != nullptr && std::atoi(env) > 0 ? std::atoi(env) : 10;

    TempDir t;
    BinkdPair pair(t.path());
    const std::string src = t / "tosser", files = t / "files", nb = node_base(2);
    make_dir(src);
    make_dir(files);
    write_file(t / "nowait.cfg", "NOWAIT\nLOG " + t / "tarnwick.log" + "\nCOPY 2 " + src + " " + pair.a.outb + "\n");
    write_file(t / "wait.cfg", "WAIT 60\nLOG " + t / "tarnwick.log" + "\nCOPY 2 " + src + " " + pair.a.outb + "\n");
    MailWriter mail("live", 0x11000000);
    std::map<std::string, std::string> attaches;

    ASSERT_TRUE(pair.start_b());
    Background client;
    ASSERT_TRUE(client.start({"timeout", "-k", "5", "600", "binkd", "-c", "-q", pair.a.cfg}, pair.a.dir,
                             pair.a.dir + "/client.out"));

    const char* const days[7] = {"su", "mo", "tu", "we", "th", "fr", "sa"};
    Clock::time_point start = Clock::now(), deadline = start + std::chrono::seconds(seconds);
    int rounds = 0, runs = 0, bundles = 0;
    while (Clock::now() < deadline) {
        // The tosser adds under the node's flag in its outbound.
        const std::string flag = src + "/" + nb + ".bsy", temp = src + "/tosser.tmp";
        write_file(temp, "tosser\n");
        bool taken = link(temp.c_str(), flag.c_str()) == 0;
        unlink(temp.c_str());
        if (taken) {
            ++rounds;
            std::string packet = src + "/" + nb + ".cut";
            if (file_exists(packet)) {
                std::string bytes = read_file(packet);
                write_file(packet, bytes.substr(0, bytes.size() - 2) + mail.more_messages(2));
            } else {
                write_file(packet, mail.packet(2));
            }
            std::string name = "f" + std::to_string(rounds) + ".txt";
            attaches[name] = "attach " + name + "\n";
            write_file(files + "/" + name, attaches[name]);
            std::string lines = "^" + files + "/" + name + "\n";
            if (rounds % 4 == 0 && bundles < MAX_BUNDLES) {
                std::string bundle = src + "/" + nb + "." + days[bundles % 7] + std::to_string(bundles);
                std::string log;
                ASSERT_TRUE(mail.bundle(ArcFormat::Zip, bundle, t / "stage", 1, 2, &log)) << log;
                lines += "#" + bundle + "\n";
                ++bundles;
            }
            append_file(src + "/" + nb + ".clo", lines);
            unlink(flag.c_str());
        }
        RunResult r = run_tarnwick({t / "nowait.cfg"}, t.path());
        ++runs;
        ASSERT_TRUE(r.exit_code == 0 || r.exit_code == 255) << r.err;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    RunResult last = run_tarnwick({t / "wait.cfg"}, t.path(), {}, 90);
    EXPECT_EQ(last.exit_code, 0) << last.err;
    EXPECT_TRUE(list_dir(src).empty());

    // binkd sends what is left within a few calls.
    Clock::time_point wait_until = Clock::now() + std::chrono::seconds(60);
    while (mail_waits_for_b(pair.a.outb, nb) && Clock::now() < wait_until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_FALSE(mail_waits_for_b(pair.a.outb, nb)) << "binkd did not send everything";
    client.stop(SIGTERM);
    pair.stop_b();

    const std::string a_log = pair.a_log();
    EXPECT_GE(pair.sessions_ok(), 1) << a_log;
    // A call that finds tarnwick's flag on B ends at once ("n/a or busy"):
    // the only way a session may fail here.
    const int refused = count_of(a_log, "all AKAs are busy");
    EXPECT_EQ(count_of(a_log, "done (to " + pair.b.address + "@fidonet, failed"), refused) << a_log;
    std::vector<std::string> missing_files = pair.missing_file_lines();
    EXPECT_TRUE(missing_files.empty()) << missing_files.front();

    MailSeen seen;
    std::map<std::string, std::string> received;
    for (const std::string& name : list_dir(pair.b.inbound)) {
        std::string path = pair.b.inbound + "/" + name;
        if (ends_with(name, ".pkt")) {
            see_packet(path, seen, true);
        } else if (name.rfind(nb + ".", 0) == 0) {
            see_bundle(path, t / ("unpack/" + name), seen, false);
        } else {
            received[name] = read_file(path);
        }
    }
    for (const std::string& p : seen.problems) ADD_FAILURE() << p;
    EXPECT_EQ(exactly_once(seen, mail.tokens), "");
    // Bundles that met in today's bundle before binkd sent it arrive as one.
    EXPECT_GE(seen.bundles, 1);
    EXPECT_LE(seen.bundles, bundles);
    EXPECT_EQ(received, attaches) << "every attach once, under its own name";
    for (const auto& [name, content] : attaches) {
        EXPECT_FALSE(file_exists(files + "/" + name)) << name << " not deleted after sending";
    }
    std::printf("live: %.1f s, %d tosser rounds, %d tarnwick runs, %d binkd sessions (%d more found B busy), "
                "%zu messages, %zu attaches, %d bundles arriving as %d\n",
                std::chrono::duration<double>(Clock::now() - start).count(), rounds, runs, pair.sessions_ok(), refused,
                mail.tokens.size(), attaches.size(), bundles, seen.bundles);
}

}  // namespace
