// Several tarnwick processes (task numbers 1 to n) run over and over on
// source outbounds that feed one destination, while a tosser keeps adding
// packets, flow-file lines, bundles and request lines, each under the node's
// busy flag. After a last clean run every message and line written is in the
// destination exactly once, every bundle passes its tester, and no flag or
// temporary file is left. TARNWICK_STRESS_SECONDS (default 30) and
// TARNWICK_STRESS_TASKS (default 4) set the load; the figures go to stdout.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "support/mail_check.h"
#include "support/peer_tools.h"
#include "support/test_support.h"

namespace {

using namespace peers;
using Clock = std::chrono::steady_clock;

constexpr int SOURCES = 3;
constexpr int NODES = 4;
const ArcFormat NODE_FORMAT[NODES] = {ArcFormat::Arc, ArcFormat::Arj, ArcFormat::Lzh, ArcFormat::Zip};
const char* const PACKET_FLAVOURS[] = {"out", "cut", "hut", "dut"};
const char* const FLOW_FLAVOURS[] = {"flo", "clo", "hlo", "dlo"};
const char* const DAY_CODES_LOWER[7] = {"su", "mo", "tu", "we", "th", "fr", "sa"};

int env_number(const char* name, int fallback) {
    const char* v = std::getenv(name);
    int n = v != nullptr ? std::atoi(v) : 0;
    return n > 0 ? n : fallback;
}

std::string node_name(int node) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "139c%04x", node + 2);
    return buf;
}

// The one file of a node and kind in a folder (any flavour), or "".
std::string find_node_file(const std::string& dir, const std::string& node, const char* const* flavours, int n) {
    for (int i = 0; i < n; ++i) {
        std::string path = dir + "/" + node + "." + flavours[i];
        if (file_exists(path)) return path;
    }
    return "";
}

void append_file(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::app);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// What the tosser wrote, and how often it did what.
struct Written {
    std::vector<std::string> flow_lines[NODES];
    std::vector<std::string> request_lines[NODES];
    long packets_new = 0, packets_added = 0, flow_files = 0, bundles = 0, requests = 0, busy_waits = 0;
    long files() const { return packets_new + packets_added + flow_files + bundles + requests; }
};

// A tosser: takes the node's busy flag as tossers do (a temporary file
// linked to the flag name, which never replaces one), adds mail, removes the
// flag.
class Tosser {
public:
    Tosser(const std::string& root, const std::vector<std::string>& sources, unsigned seed)
        : root_(root), sources_(sources), rng_(seed), mail_("st", 0x57000000) {}

    // One addition to a random node of a random source; false when the node
    // was busy (nothing written).
    bool step(Written& w, std::string* failure) {
        std::uniform_int_distribution<int> pick_source(0, SOURCES - 1), pick_node(0, NODES - 1), pick(0, 99);
        const std::string& src = sources_[pick_source(rng_)];
        int node = pick_node(rng_);
        int what = pick(rng_);
        // A bundle is packed before the flag is taken, as a tosser packs in
        // its own work folder.
        std::string staged;
        if (what >= 80 && what < 90) {
            staged = root_ + "/stage/bundle.bdl";  // with an extension, so no archiver adds its own
            std::remove(staged.c_str());
            // Its tokens count as written once the bundle is in the source.
            std::size_t before = mail_.tokens.size();
            std::string log;
            int members = 1 + pick(rng_) % 2, per = 1 + pick(rng_) % 3;
            if (!mail_.bundle(NODE_FORMAT[node], staged, root_ + "/stage/members", members, per, &log)) {
                *failure = std::string("making a ") + format_name(NODE_FORMAT[node]) + " bundle failed: " + log;
                return false;
            }
            pending_tokens_.assign(mail_.tokens.begin() + static_cast<long>(before), mail_.tokens.end());
            mail_.tokens.resize(before);
        }
        const std::string base = src + "/" + node_name(node);
        const std::string flag = base + ".bsy", temp = src + "/tosser.tmp";
        write_file(temp, "tosser\n");
        bool taken = link(temp.c_str(), flag.c_str()) == 0;
        unlink(temp.c_str());
        if (!taken) {
            ++w.busy_waits;
            if (!staged.empty()) std::remove(staged.c_str());
            return false;
        }
        if (!staged.empty()) {
            add_bundle(src, node, staged, w);
        } else if (what < 50) {
            add_packet(src, node, pick(rng_) % 4 + 1, w);
        } else if (what < 80) {
            add_flow_lines(src, node, w);
        } else {
            add_request_lines(src, node, w);
        }
        unlink(flag.c_str());
        return true;
    }

    const std::vector<std::string>& tokens() const { return mail_.tokens; }

private:
    void add_packet(const std::string& src, int node, int messages, Written& w) {
        std::string existing = find_node_file(src, node_name(node), PACKET_FLAVOURS, 4);
        if (!existing.empty() && file_size(existing) >= 60) {
            // Over the end marker, as a tosser adds to its packet.
            std::string more = mail_.more_messages(messages);
            int fd = open(existing.c_str(), O_WRONLY);
            if (fd >= 0) {
                off_t end = lseek(fd, 0, SEEK_END);
                ssize_t n = pwrite(fd, more.data(), more.size(), end - 2);
                close(fd);
                if (n == static_cast<ssize_t>(more.size())) {
                    ++w.packets_added;
                    return;
                }
            }
            ADD_FAILURE() << "the tosser could not add to " << existing;
            return;
        }
        std::uniform_int_distribution<int> flavour(0, 3);
        write_file(src + "/" + node_name(node) + "." + PACKET_FLAVOURS[flavour(rng_)], mail_.packet(messages));
        ++w.packets_new;
    }

    std::string flow_file(const std::string& src, int node, Written& w) {
        std::string existing = find_node_file(src, node_name(node), FLOW_FLAVOURS, 4);
        if (!existing.empty()) return existing;
        std::uniform_int_distribution<int> flavour(0, 3);
        ++w.flow_files;
        return src + "/" + node_name(node) + "." + FLOW_FLAVOURS[flavour(rng_)];
    }

    void add_flow_lines(const std::string& src, int node, Written& w) {
        std::uniform_int_distribution<int> count(1, 3), prefix(0, 2), crlf(0, 1);
        std::string path = flow_file(src, node, w);
        std::string text;
        for (int i = count(rng_); i > 0; --i) {
            std::string line = std::string(prefix(rng_) == 0 ? "" : prefix(rng_) == 1 ? "^" : "#") + "/srv/ftn/files/" +
                               node_name(node) + "/f" + std::to_string(next_line_++) + ".txt";
            w.flow_lines[node].push_back(line);
            text += line + (crlf(rng_) ? "\r\n" : "\n");
        }
        append_file(path, text);
    }

    void add_bundle(const std::string& src, int node, const std::string& staged, Written& w) {
        // A name not in the source yet: any day code and digit.
        std::uniform_int_distribution<int> day(0, 6), digit(0, 9);
        for (int tries = 0; tries < 200; ++tries) {
            std::string name = node_name(node) + "." + DAY_CODES_LOWER[day(rng_)] + std::to_string(digit(rng_));
            std::string path = src + "/" + name;
            if (file_exists(path)) continue;
            if (std::rename(staged.c_str(), path.c_str()) != 0) {
                ADD_FAILURE() << "the tosser could not move its bundle to " << path;
                break;
            }
            append_file(flow_file(src, node, w), "#" + path + "\n");
            for (const std::string& t : pending_tokens_) mail_.tokens.push_back(t);
            ++w.bundles;
            return;
        }
        std::remove(staged.c_str());
    }

    void add_request_lines(const std::string& src, int node, Written& w) {
        std::string path = src + "/" + node_name(node) + ".req";
        if (!file_exists(path)) ++w.requests;
        std::string line = "FILE" + std::to_string(next_line_++);
        w.request_lines[node].push_back(line);
        append_file(path, line + "\r\n");
    }

    std::string root_;
    std::vector<std::string> sources_;
    std::mt19937 rng_;
    MailWriter mail_;
    std::vector<std::string> pending_tokens_;
    long next_line_ = 0;
};

// Lines that occur other than exactly once in got, for the wanted ones, and
// the lines of got that nobody wanted.
std::string lines_exactly_once(const std::vector<std::string>& got, const std::vector<std::string>& want) {
    std::map<std::string, int> seen;
    for (const std::string& l : got) ++seen[l];
    std::string out;
    int bad = 0;
    for (const std::string& l : want) {
        int n = seen.count(l) != 0 ? seen[l] : 0;
        if (n != 1 && ++bad <= 10) out += " " + l + " x" + std::to_string(n);
        seen.erase(l);
    }
    for (const auto& [l, n] : seen) {
        if (++bad <= 10) out += " unexpected " + l;
    }
    return bad == 0 ? "" : std::to_string(bad) + " lines wrong:" + out;
}

TEST(ConcurrencyStress, ConcurrentRunsAndATosserLoseAndDoubleNothing) {
    for (ArcFormat f : NODE_FORMAT) {
        if (!have_archiver(f)) {
            GTEST_SKIP() << format_name(f) << " archivers not installed (tests/run-all.sh installs them)";
        }
    }
    const int seconds = env_number("TARNWICK_STRESS_SECONDS", 30);
    const int tasks = env_number("TARNWICK_STRESS_TASKS", 4);
    const unsigned seed = static_cast<unsigned>(env_number("TARNWICK_STRESS_SEED", 20261224));

    TempDir t;
    const std::string dst = t / "outb", flags = t / "flags";
    std::vector<std::string> sources;
    for (int i = 0; i < SOURCES; ++i) sources.push_back(t / ("tosser" + std::to_string(i)));
    for (const std::string& d : sources) make_dir(d);
    make_dir(dst);
    make_dir(flags);
    make_dir(t / "stage");
    make_dir(t / "logs");

    // Each task copies every source, starting with another one, so the runs
    // meet on the same nodes in the sources and in the destination. Bundles
    // move on to the next digit at 32 kilobytes.
    std::vector<std::string> configs;
    for (int task = 1; task <= tasks; ++task) {
        std::string cfg = "NOWAIT\nMAXSIZE 32\nFLAGS " + flags + "\n";
        cfg += "LOG " + t / ("logs/task" + std::to_string(task) + ".log") + "\n";
        for (int i = 0; i < SOURCES; ++i) cfg += "COPY 2 " + sources[(task + i) % SOURCES] + " " + dst + "\n";
        configs.push_back(t / ("task" + std::to_string(task) + ".cfg"));
        write_file(configs.back(), cfg);
    }

    Clock::time_point start = Clock::now();
    Clock::time_point deadline = start + std::chrono::seconds(seconds);
    std::atomic<bool> stop{false};
    std::atomic<long> runs{0}, runs_pending{0};
    std::mutex failures_lock;
    std::vector<std::string> failures;
    std::vector<std::thread> workers;
    for (int task = 1; task <= tasks; ++task) {
        workers.emplace_back([&, task] {
            while (!stop.load()) {
                int rc = run_spawned({TARNWICK_BIN, "/T" + std::to_string(task), configs[task - 1]}, t.path(),
                                     "/dev/null", 120);
                ++runs;
                if (rc == 255) ++runs_pending;
                if (rc != 0 && rc != 255) {
                    std::lock_guard<std::mutex> g(failures_lock);
                    failures.push_back("task " + std::to_string(task) + " ended with " + std::to_string(rc));
                }
            }
        });
    }

    Tosser tosser(t.path(), sources, seed);
    Written written;
    std::string tosser_failure;
    while (Clock::now() < deadline && tosser_failure.empty()) {
        if (!tosser.step(written, &tosser_failure)) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    stop = true;
    for (std::thread& w : workers) w.join();
    ASSERT_EQ(tosser_failure, "");
    for (const std::string& f : failures) ADD_FAILURE() << f;

    // A last clean run takes what the concurrent runs left for later.
    std::string last = "NOWAIT\nMAXSIZE 32\nLOG " + t / "logs/last.log" + "\n";
    for (const std::string& s : sources) last += "COPY 2 " + s + " " + dst + "\n";
    write_file(t / "last.cfg", last);
    RunResult final_run = run_tarnwick({t / "last.cfg"}, t.path(), {}, 120);
    EXPECT_EQ(final_run.exit_code, 0) << final_run.err;
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

    // Nothing left behind: the sources are empty, no flag, no temporary.
    int left = 0;
    for (const std::string& s : sources) {
        for (const std::string& name : list_dir(s)) {
            ADD_FAILURE() << s << "/" << name << " left in a source";
            ++left;
        }
    }
    for (const std::string& name : list_dir(flags)) {
        ADD_FAILURE() << name << " left in the flag folder";
        ++left;
    }

    // The destination: each node's packets, flow files, request file and
    // bundles, and nothing else.
    MailSeen seen, packets;
    int dst_bundles = 0;
    for (const std::string& name : list_dir(dst)) {
        bool of_a_node = false;
        for (int node = 0; node < NODES; ++node) of_a_node = of_a_node || name.rfind(node_name(node) + ".", 0) == 0;
        if (!of_a_node) {
            ADD_FAILURE() << name << " left in the destination";
            ++left;
        }
    }
    for (int node = 0; node < NODES; ++node) {
        std::vector<std::string> flow, requests;
        std::set<std::string> bundle_paths;
        for (const std::string& name : list_dir(dst)) {
            if (name.rfind(node_name(node) + ".", 0) != 0) continue;
            std::string ext = name.substr(9), path = dst + "/" + name;
            if (ext.size() == 3 && ext.substr(1) == "ut") {
                see_packet(path, packets, true);
            } else if (ext.size() == 3 && ext.substr(1) == "lo") {
                for (const std::string& l : text_lines(read_file(path))) flow.push_back(l);
            } else if (ext == "req") {
                requests = text_lines(read_file(path));
            } else if (ext.size() == 3 && std::isdigit(static_cast<unsigned char>(ext[2])) &&
                       std::string("sumotuwethfrsa").find(ext.substr(0, 2)) != std::string::npos) {
                bundle_paths.insert(path);
                ++dst_bundles;
                EXPECT_EQ(detect_format(read_file(path).substr(0, 30)), NODE_FORMAT[node]) << path;
                see_bundle(path, t / ("unpack/" + name), seen, false);
            } else {
                ADD_FAILURE() << name << " left in the destination";
                ++left;
            }
        }
        // Every bundle is listed once by its destination path; every other
        // line is one the tosser wrote.
        std::vector<std::string> plain;
        std::map<std::string, int> listed;
        for (const std::string& l : flow) {
            if (l[0] == '#' && l.rfind("#" + dst + "/", 0) == 0) {
                ++listed[l.substr(1)];
            } else {
                plain.push_back(l);
            }
        }
        for (const std::string& b : bundle_paths) {
            EXPECT_EQ(listed[b], 1) << b << " listed " << listed[b] << " times";
            listed.erase(b);
        }
        for (const auto& [b, n] : listed) ADD_FAILURE() << "#" << b << " lists no bundle in the destination";
        EXPECT_EQ(lines_exactly_once(plain, written.flow_lines[node]), "") << node_name(node) << " flow lines";
        EXPECT_EQ(lines_exactly_once(requests, written.request_lines[node]), "") << node_name(node) << " requests";
    }
    // crashmail read every message of the destination's packets.
    int in_packets = 0;
    for (const auto& [token, n] : packets.tokens) {
        seen.tokens[token] += n;
        in_packets += n;
    }
    if (have_program("crashmail")) {
        EXPECT_EQ(packets.crashmail_read, in_packets);
    }
    for (const std::string& p : packets.problems) ADD_FAILURE() << p;
    for (const std::string& p : seen.problems) ADD_FAILURE() << p;
    std::string account = exactly_once(seen, tosser.tokens());
    EXPECT_EQ(account, "");

    long lines = 0;
    for (int node = 0; node < NODES; ++node) {
        lines += static_cast<long>(written.flow_lines[node].size() + written.request_lines[node].size());
    }
    std::printf("stress: %d tasks, %.1f s; %ld runs (%ld left mail pending); tosser: %ld files "
                "(%ld new packets, %ld added to, %ld new flow files, %ld bundles, %ld new request files), "
                "%zu messages, %ld lines, %ld waits on busy nodes; destination: %d packets, %d bundles "
                "with %d members, crashmail read %d messages; %s; %d files left\n",
                tasks, elapsed, runs.load(), runs_pending.load(), written.files(), written.packets_new,
                written.packets_added, written.flow_files, written.bundles, written.requests, tosser.tokens().size(),
                lines, written.busy_waits, packets.packets, dst_bundles, seen.members, packets.crashmail_read,
                account.empty() ? "0 lost, 0 duplicated" : "MAIL LOST OR DUPLICATED", left);
}

}  // namespace
