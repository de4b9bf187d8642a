// Busy flags between tarnwick and binkd: tarnwick leaves a node alone while
// binkd holds it (a real session, and binkd's exact flag), waits and moves its
// mail on the first pass after the flag is gone; binkd, in turn, sends
// nothing of a node while tarnwick's flag is there, not even a packet a
// killed run left half-merged.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <map>
#include <sstream>
#include <thread>

#include "support/binkd_nodes.h"
#include "support/mail_check.h"
#include "support/test_support.h"

namespace {

using namespace peers;
using Clock = std::chrono::steady_clock;

constexpr int RATE_LIMITED_BYTES = 20000;  // at 4k a second: a session of about five seconds

int count_lines(const std::string& log, const std::string& what) {
    int n = 0;
    for (const std::string& line : raw_lines(log)) {
        if (line.find(what) != std::string::npos) ++n;
    }
    return n;
}

// Every file of a folder with its bytes.
std::map<std::string, std::string> snapshot(const std::string& dir) {
    std::map<std::string, std::string> s;
    for (const std::string& name : list_dir(dir)) s[name] = read_file(dir + "/" + name);
    return s;
}

bool have_binkd() {
    return have_program("binkd") && have_program("timeout");
}

// A tosser's outbound holding mail for node B, the outbound binkd sends from,
// and tarnwick's configurations for one NOWAIT and one waiting run.
struct Scene {
    TempDir t;
    BinkdPair pair;
    MailWriter mail{"busy", 0x00b50000};
    std::string src = t / "src";
    std::string nb = node_base(2);
    std::string attach = t / "files/report.txt";
    std::vector<std::string> source_names;

    explicit Scene(const std::vector<std::string>& a_extra = {}) : pair(t.path(), a_extra) {
        make_dir(src);
        make_dir(t / "files");
        write_file(attach, "a file for B\n");
        write_file(src + "/" + nb + ".cut", mail.packet(2));
        write_file(src + "/" + nb + ".flo", attach + "\n");
        write_file(src + "/" + nb + ".req", "FILES\n");
        source_names = list_dir(src);
        write_config("nowait.cfg", "NOWAIT");
        write_config("wait.cfg", "WAIT 60");
    }
    void write_config(const std::string& name, const std::string& mode) {
        write_file(t / name, "LOG " + t / (name + ".log") + "\n" + mode + "\nCOPY 2 " + src + " " + pair.a.outb + "\n");
    }
    std::string cfg(const std::string& name) const { return t / name; }
    std::string log(const std::string& name) const { return read_file(t / (name + ".log")); }

    // Each source file reported busy exactly once in the log.
    void expect_busy_once(const std::string& log_text) const {
        for (const std::string& name : source_names) {
            std::string upper;
            for (char c : name) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            EXPECT_EQ(count_lines(log_text, "Busy " + upper), 1) << name << " in\n" << log_text;
        }
    }

    // What B has received so far: every message of the scene exactly once,
    // the attach and the request.
    void expect_b_has_everything() const {
        MailSeen seen;
        bool attach_seen = false, request_seen = false;
        for (const std::string& name : list_dir(pair.b.inbound)) {
            std::string path = pair.b.inbound + "/" + name;
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".pkt") == 0) {
                see_packet(path, seen, true);
            } else if (name == "report.txt") {
                attach_seen = read_file(path) == "a file for B\n";
            } else if (name.size() > 4 && name.compare(name.size() - 4, 4, ".req") == 0) {
                request_seen = read_file(path).find("FILES") != std::string::npos;
            }
        }
        for (const std::string& p : seen.problems) ADD_FAILURE() << p;
        EXPECT_EQ(exactly_once(seen, mail.tokens), "");
        EXPECT_TRUE(attach_seen);
        EXPECT_TRUE(request_seen);
        EXPECT_TRUE(pair.missing_file_lines().empty()) << pair.a_log();
    }
};

// A flag exactly as binkd makes it (lower case, its pid and a line feed), in
// the outbound binkd sends from or in the tosser's outbound: a NOWAIT run
// reports each file busy once and touches nothing; a waiting run moves the
// mail on its first pass after the flag is removed.
TEST(BinkdBusy, TarnwickWaitsForABusyFlagAndMovesOnceItIsGone) {
    for (bool in_source : {false, true}) {
        SCOPED_TRACE(in_source ? "flag in the source outbound" : "flag in binkd's outbound");
        Scene s;
        const std::string flag = (in_source ? s.src : s.pair.a.outb) + "/" + s.nb + ".bsy";
        write_file(flag, "4711\n");
        auto src_before = snapshot(s.src);
        auto dst_before = snapshot(s.pair.a.outb);

        RunResult r = run_tarnwick({s.cfg("nowait.cfg")}, s.t.path());
        EXPECT_EQ(r.exit_code, 255) << r.err;
        s.expect_busy_once(s.log("nowait.cfg"));
        EXPECT_NE(s.log("nowait.cfg").find("Mail is still pending.  NOWAIT was specified."), std::string::npos);
        EXPECT_EQ(snapshot(s.src), src_before);
        EXPECT_EQ(snapshot(s.pair.a.outb), dst_before);

        Background waiting;
        const std::string out = s.t / "wait.out";
        ASSERT_TRUE(waiting.start({TARNWICK_BIN, s.cfg("wait.cfg")}, s.t.path(), out));
        ASSERT_TRUE(wait_for_text(out, "Waiting for busy nodes.  Any key aborts.", 20000)) << read_file(out);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // a few waiting passes
        EXPECT_EQ(snapshot(s.src), src_before);
        EXPECT_EQ(snapshot(s.pair.a.outb), dst_before);
        Clock::time_point released = Clock::now();
        std::remove(flag.c_str());
        int rc = waiting.wait(10000);
        double seconds = std::chrono::duration<double>(Clock::now() - released).count();
        EXPECT_EQ(rc, 0) << read_file(out);
        // Passes are a second apart; without the flag the run would wait its 60 s.
        EXPECT_LT(seconds, 10.0) << "not moved on the first pass after the flag went";
        s.expect_busy_once(s.log("wait.cfg"));
        EXPECT_EQ(count_lines(s.log("wait.cfg"), "Waiting for busy nodes."), 1);
        EXPECT_TRUE(list_dir(s.src).empty());
        EXPECT_TRUE(file_exists(s.pair.a.outb + "/" + s.nb + ".cut"));
        EXPECT_TRUE(file_exists(s.pair.a.outb + "/" + s.nb + ".flo"));
        EXPECT_TRUE(file_exists(s.pair.a.outb + "/" + s.nb + ".req"));
    }
}

// The real thing: binkd in a session with B (slowed by a rate limit, so the
// session lasts seconds) holds 139c0002.bsy in its outbound. Tarnwick leaves
// B's mail alone meanwhile, a waiting run moves it once binkd let go, and the
// next call delivers all of it.
TEST(BinkdBusy, TarnwickLeavesNodeAloneDuringARealBinkdSession) {
    if (!have_binkd()) GTEST_SKIP() << "binkd not installed (tests/run-all.sh installs it)";
    Scene s({"limit-rate all 4k *"});
    const std::string big = s.t / "files/big.bin";
    std::string bytes;
    for (int i = 0; i < RATE_LIMITED_BYTES; ++i) bytes.push_back(static_cast<char>((i * 7919) >> 3));
    write_file(big, bytes);
    write_file(s.pair.a.outb + "/" + s.nb + ".flo", big + "\n");
    const std::string binkd_flag = s.pair.a.outb + "/" + s.nb + ".bsy";
    auto src_before = snapshot(s.src);

    ASSERT_TRUE(s.pair.start_b());
    Background poll;
    ASSERT_TRUE(s.pair.start_poll_b(poll));
    ASSERT_TRUE(wait_for_file(binkd_flag, 20000)) << "binkd never held B\n" << s.pair.a_log();

    RunResult r = run_tarnwick({s.cfg("nowait.cfg")}, s.t.path());
    ASSERT_TRUE(file_exists(binkd_flag)) << "the session ended before the run; the machine is too slow for this test";
    EXPECT_EQ(r.exit_code, 255) << r.err;
    s.expect_busy_once(s.log("nowait.cfg"));
    EXPECT_EQ(snapshot(s.src), src_before);
    for (const std::string& name : list_dir(s.pair.a.outb)) {
        EXPECT_TRUE(name == s.nb + ".bsy" || name == s.nb + ".csy" || name == s.nb + ".flo" || name == s.nb + ".dlo")
            << name << " appeared in binkd's outbound during its session";
    }

    Background waiting;
    const std::string out = s.t / "wait.out";
    ASSERT_TRUE(waiting.start({TARNWICK_BIN, s.cfg("wait.cfg")}, s.t.path(), out));
    ASSERT_TRUE(wait_for_text(out, "Waiting for busy nodes.  Any key aborts.", 20000)) << read_file(out);
    ASSERT_TRUE(file_exists(binkd_flag)) << "the session ended before the waiting run waited";
    ASSERT_TRUE(wait_for_file(binkd_flag, 30000, true)) << "binkd never let B go";
    Clock::time_point released = Clock::now();
    int rc = waiting.wait(10000);
    double seconds = std::chrono::duration<double>(Clock::now() - released).count();
    EXPECT_EQ(rc, 0) << read_file(out);
    EXPECT_LT(seconds, 10.0) << "not moved on the first pass after binkd let go";
    s.expect_busy_once(s.log("wait.cfg"));
    EXPECT_TRUE(list_dir(s.src).empty());
    EXPECT_EQ(poll.wait(30000), 0);

    // binkd may already have found the new mail before it quit; a second
    // call sends whatever is left.
    ASSERT_TRUE(s.pair.poll_b());
    s.pair.stop_b();
    EXPECT_GE(s.pair.sessions_ok(), 1) << s.pair.a_log();
    EXPECT_TRUE(file_exists(s.pair.b.inbound + "/big.bin"));
    s.expect_b_has_everything();
}

// Tarnwick's own flag (as it makes it for task 1: "01", a line feed and a
// zero) makes binkd skip the node: it sends nothing, not even what a run
// killed half-way through a packet append left. Once the sysop has removed
// the killed run's flags, the next run puts the packet right and binkd
// delivers every message once.
TEST(BinkdBusy, BinkdSendsNothingWhileTarnwickHoldsTheNode) {
    if (!have_binkd()) GTEST_SKIP() << "binkd not installed (tests/run-all.sh installs it)";
    Scene s;
    const std::string flag = s.pair.a.outb + "/" + s.nb + ".bsy";
    const std::string packet = s.pair.a.outb + "/" + s.nb + ".cut";
    ASSERT_TRUE(s.pair.start_b());

    // A flag made as tarnwick makes it.
    write_file(packet, s.mail.packet(3));
    write_file(flag, std::string("01\n\0", 4));
    auto before = snapshot(s.pair.a.outb);
    ASSERT_TRUE(s.pair.poll_b());
    EXPECT_EQ(s.pair.sessions_ok(), 0) << s.pair.a_log();
    EXPECT_TRUE(list_dir(s.pair.b.inbound).empty());
    before.erase(s.nb + ".dlo");  // the poll binkd -P asks for
    auto after = snapshot(s.pair.a.outb);
    after.erase(s.nb + ".dlo");
    EXPECT_EQ(after, before);
    std::remove(flag.c_str());

    // A run killed in the middle of appending the tosser's packet to the one
    // binkd would send: find the first platform call at which the kill leaves
    // the destination packet changed but the source not yet deleted.
    const std::string original = read_file(packet);
    const auto source = snapshot(s.src);
    bool half_merged = false;
    for (int nth = 1; nth <= 400 && !half_merged; ++nth) {
        for (const std::string& dir : {s.pair.a.outb, s.src}) {
            for (const std::string& name : list_dir(dir)) std::remove((dir + "/" + name).c_str());
        }
        write_file(packet, original);
        for (const auto& [name, bytes] : source) write_file(s.src + "/" + name, bytes);
        RunResult r = run_tarnwick({s.cfg("nowait.cfg")}, s.t.path(),
                                   {{"TARNWICK_FAULTS", "crash:" + std::to_string(nth)}});
        // The source lies under its name or its claim's.
        half_merged = r.signal == SIGKILL && file_exists(flag) && read_file(packet) != original &&
                      (file_exists(s.src + "/" + s.nb + ".cut") || file_exists(s.src + "/" + s.nb + ".cu$"));
    }
    ASSERT_TRUE(half_merged) << "no call left the packet half-merged under tarnwick's flag";
    ASSERT_TRUE(s.pair.poll_b());
    EXPECT_EQ(s.pair.sessions_ok(), 0) << s.pair.a_log();
    EXPECT_TRUE(list_dir(s.pair.b.inbound).empty()) << "binkd sent from a node tarnwick held";

    // The sysop clears the killed run's flags (binkd's kill-old-bsy would);
    // the next run rolls the half-merged packet back and merges again.
    for (const std::string& dir : {s.pair.a.outb, s.src}) {
        for (const std::string& name : list_dir(dir)) {
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".bsy") == 0) {
                std::remove((dir + "/" + name).c_str());
            }
        }
    }
    RunResult r = run_tarnwick({s.cfg("nowait.cfg")}, s.t.path());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    ASSERT_TRUE(s.pair.poll_b());
    s.pair.stop_b();
    EXPECT_EQ(s.pair.sessions_ok(), 1) << s.pair.a_log();
    s.expect_b_has_everything();
}

}  // namespace

namespace {

// A run with a task number, which takes over flags that its own ended runs
// left, finds binkd's live session flag (binkd's pid and a line feed, no
// lock): it is binkd's, never taken over, never changed.
TEST(BinkdBusy, ARunWithATaskNumberNeverTakesBinkdsFlag) {
    if (!have_binkd()) GTEST_SKIP() << "binkd not installed (tests/run-all.sh installs it)";
    Scene s({"limit-rate all 4k *"});
    const std::string big = s.t / "files/big.bin";
    write_file(big, std::string(RATE_LIMITED_BYTES, 'b'));
    write_file(s.pair.a.outb + "/" + s.nb + ".flo", big + "\n");
    make_dir(s.t / "flags");
    write_file(s.t / "task.cfg", "LOG " + s.t / "task.log" + "\nNOWAIT\nTASK 1\nFLAGS " + s.t / "flags" + "\nCOPY 2 " +
                                     s.src + " " + s.pair.a.outb + "\n");
    const std::string binkd_flag = s.pair.a.outb + "/" + s.nb + ".bsy";
    auto src_before = snapshot(s.src);

    ASSERT_TRUE(s.pair.start_b());
    Background poll;
    ASSERT_TRUE(s.pair.start_poll_b(poll));
    ASSERT_TRUE(wait_for_file(binkd_flag, 20000)) << "binkd never held B\n" << s.pair.a_log();
    std::string held;
    for (int i = 0; i < 100 && (held.empty() || held.back() != '\n'); ++i) {
        held = read_file(binkd_flag);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // binkd's flag: its session's pid in decimal and a line feed.
    ASSERT_FALSE(held.empty());
    for (std::size_t i = 0; i + 1 < held.size(); ++i) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(held[i]))) << held;

    RunResult r = run_tarnwick({s.cfg("task.cfg")}, s.t.path());
    ASSERT_TRUE(file_exists(binkd_flag)) << "the session ended before the run; the machine is too slow for this test";
    EXPECT_EQ(r.exit_code, 255) << r.err;
    EXPECT_EQ(read_file(binkd_flag), held);
    std::string log = read_file(s.t / "task.log");
    EXPECT_EQ(log.find("taken over"), std::string::npos) << log;
    s.expect_busy_once(log);
    EXPECT_EQ(snapshot(s.src), src_before);
    EXPECT_TRUE(list_dir(s.t / "flags").empty());
    EXPECT_EQ(poll.wait(30000), 0);
    s.pair.stop_b();
    EXPECT_GE(s.pair.sessions_ok(), 1) << s.pair.a_log();
}

}  // namespace
