// Random kills: several runs with different task numbers move mail from three
// source outbounds into one destination while a tosser keeps writing, and are
// killed (SIGKILL) at random moments. After the sysop's clean-up a final run
// must deliver everything: nothing lost, nothing corrupt, and a second copy
// only of what a killed run had committed but not yet deleted. One node's
// files are named in upper case, and its flow file now and then lists every
// bundle name of its stem (40) at once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "support/crash_support.h"
#include "support/ftn_files.h"
#include "support/packets.h"
#include "support/test_support.h"

extern char** environ;

namespace {

constexpr const char* CLOCK = "clock=1767614400";  // a Monday: bundles ".mo"
constexpr int DEFAULT_SECONDS = 60;
constexpr int RUNNERS = 3;
constexpr int SOURCES = 3;
constexpr int NODES = 4;  // node k gets bundles of format k
const BundleFormat NODE_FORMAT[NODES] = {BundleFormat::Arc, BundleFormat::Arj, BundleFormat::Lzh, BundleFormat::Zip};

int test_seconds() {
    const char* v = std::getenv("TARNWICK_KILL_SECONDS");
    int s = v != nullptr ? std::atoi(v) : 0;
    return s > 0 ? s : DEFAULT_SECONDS;
}

std::string node_name(int k) {
    char b[16];
    std::snprintf(b, sizeof b, "%04x%04x", 1, k + 2);
    return b;
}

// Node 3's tosser names its files in upper case ("00010005.OUT", bundles
// "00010005.WE0"), as DOS tossers do; the others in lower case.
constexpr int UPPER_NODE = 3;
// Node 3's tosser now and then packs bundles (ZIP) in a burst, up to every
// free bundle name of its stem (40) at once, so that one flow file lists
// that many.
constexpr int BURST_NODE = 3;

std::string in_case(int k, std::string ext) {
    if (k == UPPER_NODE) {
        for (char& c : ext) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return ext;
}

std::string token(char kind, int seq) {
    char b[16];
    std::snprintf(b, sizeof b, "%c%07d", kind, seq);
    return b;
}

// The tokens a text carries: a letter of "mlrw" and seven digits.
std::set<std::string> tokens_in(const std::string& text) {
    std::set<std::string> found;
    for (std::size_t i = 0; i + 8 <= text.size(); ++i) {
        char c = text[i];
        if (c != 'm' && c != 'l' && c != 'r' && c != 'w') continue;
        bool digits = true;
        for (std::size_t j = 1; j < 8 && digits; ++j) digits = std::isdigit(static_cast<unsigned char>(text[i + j])) != 0;
        if (digits) found.insert(text.substr(i, 8));
    }
    return found;
}

// The lower-case text of every file of a node in a folder.
std::string node_text(const std::string& dir, const std::string& node) {
    std::string all;
    for (const std::string& name : list_dir(dir)) {
        std::string low = lower(name);
        if (low.compare(0, 8, node) == 0 && low.size() > 4 && low.compare(low.size() - 4, 4, ".twj") != 0) {
            all += lower(read_file(dir + "/" + name)) + '\n';
        }
    }
    return all;
}

bool append_file(const std::string& path, const std::string& bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0) return false;
    bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::close(fd);
    return ok;
}

// What the tosser wrote (read once everything has stopped).
struct Written {
    std::map<std::string, std::string> key_of;  // token -> inventory key
    int messages = 0, lines = 0, requests = 0, members = 0, bundles = 0;
};

class KillTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (BundleFormat f : NODE_FORMAT) {
            if (!peers::have_archiver(f)) GTEST_SKIP() << peers::format_name(f) << " archiver missing";
        }
        for (int s = 0; s < SOURCES; ++s) make_dir(source(s));
        make_dir(top_ / "dst");
        make_dir(top_ / "flags");
        for (int t = 1; t <= RUNNERS; ++t) {
            std::string cfg = "NOWAIT\nFLAGS C:\\FLAGS\nTASK " + std::to_string(t) + "\n";
            // Each run takes the sources in another order, so runs meet on nodes.
            for (int i = 0; i < SOURCES; ++i) cfg += "COPY 2 C:\\SRC" + std::to_string((t + i) % SOURCES) + " C:\\DST\n";
            write_file(top_ / ("task" + std::to_string(t) + ".cfg"), cfg);
        }
        std::string all = "NOWAIT\n";
        for (int s = 0; s < SOURCES; ++s) all += "COPY 2 C:\\SRC" + std::to_string(s) + " C:\\DST\n";
        write_file(top_ / "final.cfg", all);
    }

    std::string source(int s) const { return top_ / ("src" + std::to_string(s)); }

    // One piece of mail for node k in source s, written under the node's busy
    // flag as a tosser does; false when the node was busy.
    bool write_mail(int s, int k, int what, std::mt19937& rng) {
        std::string dir = source(s);
        std::string node = node_name(k);
        std::string bsy = dir + "/" + node + ".bsy";
        int fd = ::open(bsy.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd < 0) return false;
        if (::write(fd, "tosser\n", 7) != 7) ADD_FAILURE() << "flag write";
        ::close(fd);

        std::string existing;
        for (const std::string& name : list_dir(dir)) {
            std::string low = lower(name);
            if (low.compare(0, 9, node + ".") == 0 && low.size() == 12 && low.substr(10) == (what == 0 ? "ut" : "lo")) {
                existing = name;
            }
        }
        if (what == 0) {  // a packet, or messages added to the one there
            std::vector<std::string> subjects;
            for (int i = 0, n = 1 + static_cast<int>(rng() % 3); i < n; ++i) {
                subjects.push_back(token('m', ++seq_));
                written_.key_of[subjects.back()] = "msg:" + subjects.back();
                ++written_.messages;
            }
            std::string pkt = packet_of(subjects);
            if (existing.empty()) {
                std::string name = node + in_case(k, rng() % 2 ? ".out" : ".cut");
                std::string tmp = dir + "/tosser.tmp";
                write_file(tmp, pkt);
                std::rename(tmp.c_str(), (dir + "/" + name).c_str());
            } else {
                std::string path = dir + "/" + existing;
                std::string old = read_file(path);
                write_file(path, old.substr(0, old.size() - 2) + pkt.substr(58));
            }
        } else {
            std::string flow =
                dir + "/" + (existing.empty() ? node + in_case(k, rng() % 2 ? ".flo" : ".clo") : existing);
            if (what == 1) {
                std::string t = token('l', ++seq_);
                std::string line = "/files/" + t + ".txt";
                written_.key_of[t] = "line:" + line;
                ++written_.lines;
                append_file(flow, line + "\n");
            } else if (what == 2) {
                std::string t = token('r', ++seq_);
                written_.key_of[t] = "req:" + t;
                ++written_.requests;
                std::string req = node + in_case(k, ".req");
                for (const std::string& n : list_dir(dir)) {
                    if (lower(n) == node + ".req") req = n;
                }
                append_file(dir + "/" + req, t + "\n");
            } else {
                for (int burst = k == BURST_NODE && rng() % 10 == 0 ? 40 : 1; burst > 0; --burst) {
                    std::set<std::string> taken;
                    for (const std::string& e : list_dir(dir)) taken.insert(lower(e));
                    std::string name;
                    for (const char* day : {"we", "th", "fr", "sa"}) {
                        for (char d = '0'; d <= '9' && name.empty(); ++d) {
                            std::string n = node + in_case(k, std::string(".") + day + d);
                            if (taken.count(lower(n)) == 0) name = n;
                        }
                    }
                    if (name.empty()) break;
                    std::map<std::string, std::string> members;
                    for (int i = 0, n = 1 + static_cast<int>(rng() % 2); i < n; ++i) {
                        std::string t = token('w', ++seq_);
                        members[t + ".pkt"] = packet_of({"inner"}) + std::string(rng() % 200, 'x');
                        written_.key_of[t] = "member:" + t + ".pkt";
                        ++written_.members;
                    }
                    std::string why;
                    if (!name.empty() && make_bundle(NODE_FORMAT[k], dir + "/" + name, members, &why)) {
                        ++written_.bundles;
                        append_file(flow, "#" + dir + "/" + name + "\n");
                    } else {
                        for (const auto& [m, c] : members) written_.key_of.erase(m.substr(0, 8));
                        written_.members -= static_cast<int>(members.size());
                        if (!name.empty()) ADD_FAILURE() << why;
                    }
                }
            }
        }
        std::remove(bsy.c_str());
        return true;
    }

    // After the run of task t was killed: note what it had committed but not
    // yet deleted (its flags still hold the nodes), then, when the sysop
    // clears up, take away its busy flags, its temporary and its task flag.
    void after_kill(int t) {
        char mine[4] = {static_cast<char>("0123456789abcdef"[t / 16]), static_cast<char>("0123456789abcdef"[t % 16]),
                        '\n', '\0'};
        std::string task_text(mine, 4);
        std::string dst = top_ / "dst";
        for (int s = 0; s < SOURCES; ++s) {
            for (int k = 0; k < NODES; ++k) {
                std::string node = node_name(k);
                if (read_file(dst + "/" + node + ".bsy") != task_text ||
                    read_file(source(s) + "/" + node + ".bsy") != task_text || file_exists(dst + "/" + node + ".twj")) {
                    continue;
                }
                std::string dst_text = node_text(dst, node);
                std::lock_guard<std::mutex> g(window_lock_);
                bool in_window = false;
                for (const std::string& tk : tokens_in(node_text(source(s), node))) {
                    if (dst_text.find(tk) == std::string::npos) continue;
                    ++window_[tk];
                    in_window = true;
                }
                if (in_window) ++window_kills_;
            }
        }
        if (!sysop_clears_) return;
        char ext[8];
        std::snprintf(ext, sizeof ext, ".%02x", t);
        std::vector<std::string> dirs = {dst, top_ / "flags"};
        for (int s = 0; s < SOURCES; ++s) dirs.push_back(source(s));
        for (const std::string& dir : dirs) {
            for (const std::string& name : list_dir(dir)) {
                std::string low = lower(name);
                std::string path = dir + "/" + name;
                int* counter = nullptr;
                if (low.size() == 12 && low.substr(8) == ".bsy" && read_file(path) == task_text) counter = &during_.busy_flags;
                if (low == "tarnwick" + std::string(ext)) counter = &during_.temporaries;
                if (low == "task" + std::string(ext)) counter = &during_.task_flags;
                if (counter != nullptr && std::remove(path.c_str()) == 0) ++*counter;
            }
        }
    }

    // Runs the program of task t over and over, killing most runs at a random
    // moment, until stop.
    void runner(int t, unsigned seed) {
        std::mt19937 rng(seed);
        std::string cfg = "task" + std::to_string(t) + ".cfg";
        std::string log = top_ / ("task" + std::to_string(t) + ".log");
        std::vector<std::string> envs = {"TARNWICK_DRIVE_C=" + top_.path(), std::string("TARNWICK_FAULTS=") + CLOCK};
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::strncmp(*e, "TARNWICK_", 9) != 0) envs.emplace_back(*e);
        }
        std::vector<char*> envp;
        for (std::string& e : envs) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string bin = TARNWICK_BIN;
        std::vector<char*> argv = {bin.data(), cfg.data(), nullptr};
        long usual_us = 5000;  // how long an undisturbed run takes, learnt as it goes
        while (!stop_) {
            posix_spawn_file_actions_t fa;
            posix_spawn_file_actions_init(&fa);
            posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
            posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
            posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            posix_spawn_file_actions_addchdir_np(&fa, top_.path().c_str());
            pid_t pid = -1;
            int rc = posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), envp.data());
            posix_spawn_file_actions_destroy(&fa);
            if (rc != 0) {
                ADD_FAILURE() << "spawn failed";
                return;
            }
            ++runs_;
            auto began = std::chrono::steady_clock::now();
            // Most runs are killed, at a moment spread over a run's usual length.
            if (rng() % 4 != 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(rng() % (usual_us + 1)));
                kill(pid, SIGKILL);
            }
            int status = 0;
            waitpid(pid, &status, 0);
            if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
                ++killed_;
                after_kill(t);
            } else {
                ++finished_;
                long took = static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                  std::chrono::steady_clock::now() - began)
                                                  .count());
                usual_us = (usual_us * 7 + took) / 8;
            }
        }
    }

    TempDir top_;
    Written written_;
    std::mutex window_lock_;
    std::map<std::string, int> window_;  // token -> kills that fell in its commit window
    int window_kills_ = 0;
    Cleared during_;
    std::atomic<bool> stop_{false};
    std::atomic<int> runs_{0}, killed_{0}, finished_{0};
    int seq_ = 0;
    bool sysop_clears_ = true;  // the sysop removes what a killed run left

    void kill_runs_for(int seconds);
};

void KillTest::kill_runs_for(int seconds) {
    unsigned seed = static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
    auto start = std::chrono::steady_clock::now();
    auto deadline = start + std::chrono::seconds(seconds);

    std::vector<std::thread> runners;
    for (int t = 1; t <= RUNNERS; ++t) runners.emplace_back([this, t, seed] { runner(t, seed + static_cast<unsigned>(t)); });
    std::mt19937 rng(seed);
    int busy = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        int what = static_cast<int>(rng() % 10);  // 4 packets, 3 flow lines, 1 request, 2 bundles
        what = what < 4 ? 0 : what < 7 ? 1 : what < 8 ? 2 : 3;
        if (!write_mail(static_cast<int>(rng() % SOURCES), static_cast<int>(rng() % NODES), what, rng)) ++busy;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    stop_ = true;
    for (std::thread& r : runners) r.join();

    std::vector<std::string> dirs = {top_ / "dst", top_ / "flags"};
    for (int s = 0; s < SOURCES; ++s) dirs.push_back(source(s));
    if (!sysop_clears_) {
        // Nobody cleared up: one undisturbed run of each task number takes
        // over what its killed runs left, and nothing stays behind.
        for (int t = 1; t <= RUNNERS; ++t) {
            RunResult r = run_tarnwick({"task" + std::to_string(t) + ".cfg"}, top_.path(),
                                       {{"TARNWICK_DRIVE_C", top_.path()}, {"TARNWICK_FAULTS", CLOCK}}, 240);
            EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 255) << r.err.substr(0, 4000);
        }
    }
    Cleared final_clear = clear_leftover_flags(dirs);
    if (!sysop_clears_) {
        EXPECT_EQ(final_clear.busy_flags, 0);
        EXPECT_EQ(final_clear.temporaries, 0);
        EXPECT_EQ(final_clear.task_flags, 0);
    }
    RunResult last = run_tarnwick({"final.cfg"}, top_.path(),
                                  {{"TARNWICK_DRIVE_C", top_.path()}, {"TARNWICK_FAULTS", CLOCK}}, 240);
    EXPECT_EQ(last.exit_code, 0) << last.err.substr(0, 4000);

    Inventory inv = take_inventory(top_ / "dst");
    int lost = 0, duplicated = 0, too_many = 0;
    std::vector<std::string> bad;
    std::set<std::string> expected;
    for (const auto& [tk, key] : written_.key_of) {
        expected.insert(key);
        int n = inv.counts.count(key) ? inv.counts.at(key) : 0;
        int allowed = 1 + (window_.count(tk) ? window_.at(tk) : 0);
        if (n == 0) ++lost;
        if (n > 1) ++duplicated;
        if (n > allowed) ++too_many;
        if ((n == 0 || n > allowed) && bad.size() < 10) bad.push_back(key + " arrived " + std::to_string(n) + " times");
    }
    for (const auto& [key, n] : inv.counts) {
        bool listed_bundle = key.compare(0, 7, "bundle:") == 0 && n == 1;
        if (!expected.count(key) && !listed_bundle) bad.push_back("unexpected " + key + " x" + std::to_string(n));
    }
    // Every bundle in the destination is listed in a flow file, or it is never sent.
    for (const std::string& name : list_dir(top_ / "dst")) {
        if (is_bundle_name(name) && file_size(top_ / ("dst/" + name)) > 0 && !inv.counts.count("bundle:" + lower(name))) {
            bad.push_back("bundle listed in no flow file: " + name);
        }
    }
    // A real tosser reads every destination packet whole.
    int tossed = 0;
    for (const std::string& name : list_dir(top_ / "dst")) {
        std::string low = lower(name);
        if (low.size() != 12 || low.substr(10) != "ut") continue;
        std::string bytes = read_file(top_ / ("dst/" + name));
        std::string report;
        int n = crashmail_read_count(bytes, &report);
        if (n == -2) break;
        ++tossed;
        int want = static_cast<int>(check_packet(bytes).subjects.size());
        if (n != want) bad.push_back("crashmail read " + std::to_string(n) + " of " + std::to_string(want) + " in " + name);
    }
    for (int s = 0; s < SOURCES; ++s) {
        for (const std::string& name : list_dir(source(s))) bad.push_back("left in source: " + name);
    }
    for (const std::string& l : inv.leftovers) bad.push_back("left in destination: " + l);
    for (const std::string& name : list_dir(top_ / "flags")) bad.push_back("left in flags: " + name);

    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("[ random kills%s ] %.0f s, seed %u: %d runs (%d killed, %d finished); tosser wrote %d messages, "
                "%d flow lines, %d requests, %d bundles with %d members (%d times busy)\n"
                "[ random kills ] cleared after kills: %d busy flags, %d temporaries, %d task flags; before the final "
                "run: %d busy flags, %d temporaries, %d task flags\n"
                "[ random kills ] lost %d, corrupted %d, duplicated %d (kills in a commit window %d, items in one %zu, "
                "duplicated beyond it %d); %d packets read whole by crashmail; %zu lines kept for bundles "
                "already gone\n",
                sysop_clears_ ? "" : ", no clean-up", took, seed, runs_.load(), killed_.load(), finished_.load(), written_.messages, written_.lines,
                written_.requests, written_.bundles, written_.members, busy, during_.busy_flags, during_.temporaries,
                during_.task_flags, final_clear.busy_flags, final_clear.temporaries, final_clear.task_flags, lost,
                static_cast<int>(inv.errors.size()), duplicated, window_kills_, window_.size(), too_many, tossed,
                inv.missing_bundle_lines.size());
    EXPECT_GT(killed_.load(), 0);
    EXPECT_EQ(lost, 0);
    EXPECT_TRUE(inv.errors.empty()) << inv.errors.front();
    EXPECT_EQ(duplicated, 0);
    EXPECT_EQ(too_many, 0);
    for (const std::string& b : bad) ADD_FAILURE() << b;
}

TEST_F(KillTest, RandomKillsLoseNothing) {
    kill_runs_for(test_seconds());
}

// The same with nobody clearing up after the kills: the runs take over what
// their killed predecessors left (a third of the time, to keep the test
// command short).
TEST_F(KillTest, RandomKillsNeedNoCleanUp) {
    sysop_clears_ = false;
    kill_runs_for(std::max(10, test_seconds() / 3));
}

}  // namespace
