// Outbounds on network file systems, with FUSE standing in for the remote
// folder: sshfs onto an sshd on 127.0.0.1 (its defaults, and dir_cache=no) and
// bindfs, for the source on the mount and for the destination on the mount.
// Each mount kind and side gets (a) a clean run, (b) runs killed at random
// while the other machine's tosser writes into the folder underneath, and (c)
// a kill at every call that makes a claim or a flag (strace's syscall
// injection); each ends with every message, line, request and bundle member
// in the destination exactly once and no flag, temporary, claim or journal
// left. TARNWICK_NETFS_SECONDS (default 20) sets the length of (b). The calls
// killed in (c) are renameat2, rename, link, linkat, unlink and unlinkat;
// making an unnamed flag (openat with O_TMPFILE) fails on every FUSE mount
// here, so it never splits a flag.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "store/journal_format.h"
#include "support/ftn_files.h"
#include "support/netfs.h"
#include "support/test_support.h"

extern char** environ;

namespace {

using netfs::MountKind;
using Clock = std::chrono::steady_clock;

constexpr const char* CLOCK = "clock=1767614400";  // a Monday: bundles ".mo"
constexpr int DEFAULT_SECONDS = 20;
constexpr int NODES = 2;  // node k gets bundles of format k
const BundleFormat NODE_FORMAT[NODES] = {BundleFormat::Zip, BundleFormat::Arc};

enum class Side { Source, Destination };

int campaign_seconds() {
    const char* v = std::getenv("TARNWICK_NETFS_SECONDS");
    int s = v != nullptr ? std::atoi(v) : 0;
    return s > 0 ? s : DEFAULT_SECONDS;
}

std::string node_name(int k) {
    char b[16];
    std::snprintf(b, sizeof b, "%04x%04x", 1, k + 2);
    return b;
}

std::string token(char kind, int seq) {
    char b[16];
    std::snprintf(b, sizeof b, "%c%07d", kind, seq);
    return b;
}

bool append_file(const std::string& path, const std::string& bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0) return false;
    bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::close(fd);
    return ok;
}

// One outbound folder as two machines see it: host is where the mail is
// written (the folder underneath a mount, or the local folder), view is the
// path the program is given.
struct Folder {
    std::string host, view;
};

// A tosser writing mail for the nodes of one folder, each piece under the
// node's busy flag, every message, line, request and member carrying a token
// of its own; it keeps the inventory key of each token for the final count.
class Tosser {
public:
    explicit Tosser(std::string stage) : stage_(std::move(stage)) { make_dir(stage_); }

    // Writes one piece of mail (0 a packet or messages added to it, 1 flow
    // lines, 2 a request, 3 a bundle and its "#" line) for node k of the
    // folder; false when the node was busy.
    bool write(const Folder& f, int k, int what, std::mt19937& rng) {
        folder_ = f.host;
        const std::string node = node_name(k);
        const std::string bsy = f.host + "/" + node + ".bsy";
        int fd = ::open(bsy.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd < 0) return false;
        ::close(fd);
        std::string existing;
        for (const std::string& name : list_dir(f.host)) {
            std::string low = lower(name);
            if (low.compare(0, 9, node + ".") == 0 && low.size() == 12 && low.substr(10) == (what == 0 ? "ut" : "lo")) {
                existing = name;
            }
        }
        if (what == 0) {
            std::vector<std::string> subjects;
            for (int i = 0, n = 1 + static_cast<int>(rng() % 3); i < n; ++i) subjects.push_back(note('m', "msg:", ""));
            std::string pkt = packet_of(subjects);
            if (existing.empty()) {
                std::string tmp = f.host + "/tosser.tmp";
                write_file(tmp, pkt);
                std::rename(tmp.c_str(), (f.host + "/" + node + (rng() % 2 ? ".out" : ".cut")).c_str());
            } else {
                // Over the old end marker, as a tosser adds to its packet.
                std::string path = f.host + "/" + existing;
                int out = ::open(path.c_str(), O_WRONLY);
                off_t end = out >= 0 ? lseek(out, 0, SEEK_END) : -1;
                std::string more = pkt.substr(58);
                if (end < 60 || pwrite(out, more.data(), more.size(), end - 2) != static_cast<ssize_t>(more.size())) {
                    ADD_FAILURE() << "the tosser could not add to " << path;
                }
                if (out >= 0) ::close(out);
            }
        } else {
            std::string flow = f.host + "/" + (existing.empty() ? node + (rng() % 2 ? ".flo" : ".clo") : existing);
            if (what == 1) {
                append_file(flow, "/files/" + note('l', "line:/files/", ".txt") + ".txt\n");
            } else if (what == 2) {
                append_file(f.host + "/" + node + ".req", note('r', "req:", "") + "\r\n");
            } else {
                add_bundle(f, k, flow);
            }
        }
        std::remove(bsy.c_str());
        return true;
    }

    // A fixed set of mail for node k: a packet of two messages, a flow file
    // with a plain line and a bundle, a request file.
    void write_set(const Folder& f, int k, std::mt19937& rng) {
        for (int what = 0; what < 4; ++what) {
            if (!write(f, k, what, rng)) ADD_FAILURE() << "node " << node_name(k) << " busy in " << f.host;
        }
    }

    const std::map<std::string, std::string>& keys() const { return key_of_; }
    // The folder a token was written into.
    std::string folder_of(const std::string& t) const { return folder_of_.count(t) ? folder_of_.at(t) : "?"; }
    int messages = 0, lines = 0, requests = 0, bundles = 0, members = 0;

private:
    // A new token, remembered under key_prefix + token + key_suffix.
    std::string note(char kind, const std::string& key_prefix, const std::string& key_suffix) {
        std::string t = token(kind, ++seq_);
        key_of_[t] = key_prefix + t + key_suffix;
        folder_of_[t] = folder_;
        int* counter = kind == 'm' ? &messages : kind == 'l' ? &lines : kind == 'r' ? &requests : &members;
        ++*counter;
        return t;
    }

    // Packed in the tosser's own folder, then moved into the outbound under
    // a free name, then listed: no half-made bundle is ever in sight.
    void add_bundle(const Folder& f, int k, const std::string& flow) {
        std::string name;
        for (const char* day : {"we", "th", "fr", "sa"}) {
            for (char d = '0'; d <= '9' && name.empty(); ++d) {
                std::string n = node_name(k) + "." + day + d;
                if (!file_exists(f.host + "/" + n)) name = n;
            }
        }
        if (name.empty()) return;
        std::map<std::string, std::string> parts;
        std::vector<std::string> tokens;
        for (int i = 0; i < 2; ++i) {
            tokens.push_back(token('w', ++seq_));
            parts[tokens.back() + ".pkt"] = packet_of({"inner"});
        }
        std::string staged = stage_ + "/bundle.bdl", why;
        std::remove(staged.c_str());
        if (!make_bundle(NODE_FORMAT[k], staged, parts, &why)) {
            ADD_FAILURE() << why;
            return;
        }
        if (std::rename(staged.c_str(), (f.host + "/" + name).c_str()) != 0) {
            ADD_FAILURE() << "the tosser could not move its bundle to " << f.host << "/" << name;
            return;
        }
        for (const std::string& t : tokens) {
            key_of_[t] = "member:" + t + ".pkt";
            folder_of_[t] = folder_;
        }
        members += 2;
        ++bundles;
        append_file(flow, "#" + f.view + "/" + name + "\n");
    }

    std::string stage_;
    std::map<std::string, std::string> key_of_, folder_of_;
    std::string folder_;
    int seq_ = 0;
};

// What a flag or other small file holds, for a message: " (holds "01\n\0")".
std::string small_text(const std::string& path) {
    std::string bytes = read_file(path);
    if (bytes.size() > 40 || (path.size() > 4 && path.compare(path.size() - 4, 4, ".twj") == 0)) return "";
    std::string shown;
    for (char c : bytes) {
        if (c == '\n') {
            shown += "\\n";
        } else if (c == '\0') {
            shown += "\\0";
        } else if (static_cast<unsigned char>(c) < 32) {
            shown += "?";
        } else {
            shown += c;
        }
    }
    return " (holds \"" + shown + "\")";
}

// What a journal a run left holds, record by record, with what lies under
// each name now: for a claim, its own name and its return's list and ways,
// each taken or free, which is what its undo tried and why it was refused.
std::string journal_dump(const std::string& path) {
    const std::string data = read_file(path);
    if (data.size() < JOURNAL_MAGIC_LEN) return path + ": " + std::to_string(data.size()) + " bytes\n";
    auto state = [](const std::string& name) {
        if (!file_exists(name)) return std::string(" (free)");
        return " (taken, " + std::to_string(file_size(name)) + " bytes)";
    };
    std::string out = path + ":\n";
    std::size_t pos = JOURNAL_MAGIC_LEN;
    for (int n = 0; pos < data.size() && n < 40; ++n) {
        JournalRecord r;
        Decoded d = decode_record(data, pos, r);
        if (d != Decoded::record) {
            out += d == Decoded::cut ? "  (a cut record)\n" : "  (bytes that are no record)\n";
            break;
        }
        out += "  " + std::string(1, static_cast<char>(r.kind)) + " " + r.path;
        if (r.kind == RecordKind::claimed) {
            out += state(r.path) + " claimed as " + r.path2 + state(r.path2) + "\n";
            ClaimReturn back = decode_return(r.bytes);
            if (!back.list.empty()) out += "    list " + back.list + state(back.list) + "\n";
            for (const ClaimReturn::Way& w : back.ways) out += "    way " + w.name + state(w.name) + "\n";
            if (back.no_way()) out += "    no way back\n";
        } else {
            out += r.path2.empty() ? "\n" : " -> " + r.path2 + "\n";
        }
    }
    return out;
}

// What the final check found.
struct Outcome {
    int lost = 0, doubled = 0, left = 0;
    std::vector<std::string> problems;
    std::string summary() const {
        return "lost " + std::to_string(lost) + ", doubled " + std::to_string(doubled) + ", left " +
               std::to_string(left);
    }
};

class NetFsTest : public ::testing::Test {
protected:
    // Mounts the kind; false (the test skipped with the reason) where FUSE or
    // the programs cannot run here.
    bool mount(MountKind kind, Side side) {
        kind_ = kind;
        side_ = side;
        for (BundleFormat f : NODE_FORMAT) {
            if (!peers::have_archiver(f)) {
                skip_ = std::string(peers::format_name(f)) + " archiver missing";
                return false;
            }
        }
        skip_ = mount_.mount(kind, top_ / "server", top_ / "mnt", top_ / "work");
        return skip_.empty();
    }

    // A fresh source, destination and flag folder for one run, the mounted
    // side on the mount (made through it, as this machine would).
    void new_case(const std::string& config_extra = "TASK 1\n") {
        const std::string name = "case" + std::to_string(++cases_);
        Folder mounted{mount_.server() + "/" + name, mount_.view() + "/" + name};
        Folder local{top_ / ("local/" + name), top_ / ("local/" + name)};
        make_dir(mounted.view);
        src_ = side_ == Side::Source ? Folder{mounted.host + "/src", mounted.view + "/src"}
                                     : Folder{local.host + "/src", local.view + "/src"};
        dst_ = side_ == Side::Destination ? Folder{mounted.host + "/dst", mounted.view + "/dst"}
                                          : Folder{local.host + "/dst", local.view + "/dst"};
        flags_ = local.host + "/flags";
        make_dir(src_.view);
        make_dir(dst_.view);
        make_dir(flags_);
        log_ = top_ / (name + ".log");
        cfg_ = top_ / (name + ".cfg");
        write_file(cfg_, "NOWAIT\n" + config_extra + "FLAGS " + flags_ + "\nLOG " + log_ + "\nCOPY 2 " + src_.view +
                             " " + dst_.view + "\n");
        tosser_ = std::make_unique<Tosser>(top_ / ("stage/" + name));
    }

    RunResult run() {
        return run_tarnwick({cfg_}, top_.path(), {{"TARNWICK_FAULTS", CLOCK}}, 120);
    }

    // The last clean run: runs again, a second apart, while a run ends 255
    // (a name a cache still shows, such as a flag the other side removed a
    // moment ago, is busy for the moment, as on any shared outbound), for up
    // to 30 s; the last run's result, and in *runs how many it took.
    RunResult last_clean_run(int* runs) {
        auto deadline = Clock::now() + std::chrono::seconds(30);
        RunResult r;
        for (*runs = 1;; ++*runs) {
            r = run();
            if (r.exit_code != 255 || Clock::now() >= deadline) return r;
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    }

    // Waits (up to 40 s) until the mount shows the folder as the server has
    // it, names and sizes: a run sees what the other machine wrote only once
    // its cache has expired, and a last clean run is only clean with the mail
    // in sight. The check reads the view with plain reads, which stop at the
    // size the kernel has cached (a second on FUSE): a line the other machine
    // appended a moment ago is on the server, not yet in sight here. (The
    // program asks the server for sizes before it reads.)
    void settle(const Folder& f) {
        auto deadline = Clock::now() + std::chrono::seconds(40);
        auto same = [&f] {
            std::vector<std::string> names = list_dir(f.host);
            if (list_dir(f.view) != names) return false;
            for (const std::string& n : names) {
                if (file_size(f.view + "/" + n) != file_size(f.host + "/" + n)) return false;
            }
            return true;
        };
        while (!same() && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }

    // Every key the tosser wrote is in the destination exactly once, every
    // bundle a flow line names exists and is named once, and nothing is left
    // in the source, the destination or the flag folder.
    Outcome check() {
        Outcome o;
        settle(dst_);
        Inventory inv = take_inventory(dst_.view);
        // What the server's own folder holds, read underneath the mount: a
        // key missing here too is lost, not just hidden by this machine's
        // cache.
        Inventory server = dst_.view != dst_.host ? take_inventory(dst_.host) : inv;
        std::set<std::string> expected;
        for (const auto& [tk, key] : tosser_->keys()) {
            expected.insert(key);
            int n = inv.counts.count(key) ? inv.counts.at(key) : 0;
            int on_server = server.counts.count(key) ? server.counts.at(key) : 0;
            if (n == 0) ++o.lost;
            if (n > 1) ++o.doubled;
            if (n != 1 && o.problems.size() < 10) {
                o.problems.push_back(key + " arrived " + std::to_string(n) + " times (" + std::to_string(on_server) +
                                     " in the server's folder; written into " + tosser_->folder_of(tk) + ")");
            }
        }
        for (const auto& [key, n] : inv.counts) {
            bool listed_bundle = key.compare(0, 7, "bundle:") == 0 && n == 1;
            if (!expected.count(key) && !listed_bundle) {
                o.problems.push_back("unexpected " + key + " x" + std::to_string(n));
            }
        }
        for (const std::string& e : inv.errors) o.problems.push_back("destination: " + e);
        for (const std::string& name : list_dir(dst_.host)) {
            std::string low = lower(name);
            bool mail = low.size() == 12 && low[8] == '.' &&
                        (low.substr(10) == "ut" || low.substr(10) == "lo" || low.substr(9) == "req" ||
                         is_bundle_name(low));
            if (!mail) {
                ++o.left;
                o.problems.push_back("left in the destination: " + name + small_text(dst_.host + "/" + name));
            } else if (is_bundle_name(low) && file_size(dst_.host + "/" + name) > 0 &&
                       !inv.counts.count("bundle:" + low)) {
                o.problems.push_back("bundle listed in no flow file: " + name);
            }
        }
        for (const std::string& name : list_dir(src_.host)) {
            ++o.left;
            o.problems.push_back("left in the source: " + name + small_text(src_.host + "/" + name));
        }
        for (const std::string& name : list_dir(flags_)) {
            ++o.left;
            o.problems.push_back("left in the flag folder: " + name + small_text(flags_ + "/" + name));
        }
        return o;
    }

    // The log of the last run, from its Start line.
    std::string last_log() const {
        std::string text = read_file(log_);
        std::size_t at = text.rfind("Start Tarnwick");
        at = at == std::string::npos ? 0 : text.rfind('\n', at);
        text = text.substr(at == std::string::npos ? 0 : at + 1);
        text = text.size() > 6000 ? text.substr(0, 6000) + "..." : text;
        // The refusals of every earlier run of the case too: where a node
        // was left alone, the line that began it is often runs back.
        // Past the first 40, the failed undos still: a roll back that fails
        // for good often began with one that failed for a moment.
        std::string earlier;
        int n = 0, undos = 0;
        for (const std::string& line : text_lines(read_file(log_))) {
            if (line.find("Bad ") == std::string::npos && line.find("Unable") == std::string::npos &&
                line.find("left alone") == std::string::npos && line.find("damaged") == std::string::npos) {
                continue;
            }
            const bool undo = line.find("put back") != std::string::npos || line.find("undo") != std::string::npos ||
                              line.find("damaged") != std::string::npos;
            if (++n > 40 && (!undo || ++undos > 40)) continue;
            earlier += line + "\n";
        }
        return text + (earlier.empty() ? "" : "refusals of the whole case:\n" + earlier);
    }

    void expect_clean(const Outcome& o, const std::string& what) {
        if (o.lost != 0 || o.doubled != 0 || o.left != 0 || !o.problems.empty()) {
            ADD_FAILURE() << what << ": " << o.summary() << "; the last run logged:\n" << last_log();
        }
        EXPECT_EQ(o.lost, 0) << what;
        EXPECT_EQ(o.doubled, 0) << what;
        EXPECT_EQ(o.left, 0) << what;
        for (const std::string& p : o.problems) ADD_FAILURE() << what << ": " << p;
    }

    std::string where() const {
        return std::string(netfs::kind_name(kind_)) + (side_ == Side::Source ? ", source" : ", destination") +
               " on the mount";
    }

    void clean_run();
    void refused_once();
    void kill_campaign();
    void kill_at_each_call();

    TempDir top_;
    netfs::NetMount mount_;  // after top_: unmounted before the folders go
    MountKind kind_ = MountKind::Bindfs;
    Side side_ = Side::Source;
    std::string skip_;
    int cases_ = 0;
    Folder src_, dst_;
    std::string flags_, log_, cfg_;
    std::unique_ptr<Tosser> tosser_;
    std::mt19937 rng_{20261225};
};

// (a) One run over a few packets, flow files with bundles and request files,
// with a task number and without one.
void NetFsTest::clean_run() {
    for (const char* task : {"TASK 1\n", ""}) {
        new_case(task);
        for (int k = 0; k < NODES; ++k) tosser_->write_set(src_, k, rng_);
        RunResult r = run();
        std::string what = where() + (*task != '\0' ? ", TASK 1" : ", no TASK");
        EXPECT_EQ(r.exit_code, 0) << what << "\n" << r.err.substr(0, 4000);
        expect_clean(check(), what);
    }
}

// (a') A file system without the no-replace rename or unnamed files (FUSE)
// says so once per folder: the run asks for neither again there, and still
// moves everything.
void NetFsTest::refused_once() {
    if (!have_program("strace")) GTEST_SKIP() << "strace not installed";
    new_case();
    for (int round = 0; round < 3; ++round) {
        for (int k = 0; k < NODES; ++k) tosser_->write_set(src_, k, rng_);
    }
    const std::string trace = top_ / "refused.trace";
    RunResult r = run_process({"strace", "-f", "-qq", "-o", trace, "-e", "trace=renameat2,openat", "-e",
                               "status=failed", TARNWICK_BIN, cfg_},
                              // The leak checker of a sanitizer build cannot run under a tracer.
                              top_.path(), {{"TARNWICK_FAULTS", CLOCK}, {"ASAN_OPTIONS", "detect_leaks=0"}}, 120);
    EXPECT_EQ(r.exit_code, 0) << where() << "\n" << r.err.substr(0, 4000);
    int renames = 0, unnamed = 0;
    for (const std::string& line : text_lines(read_file(trace))) {
        if (line.find("EINVAL") == std::string::npos && line.find("EOPNOTSUPP") == std::string::npos) continue;
        if (line.find("renameat2(") != std::string::npos) ++renames;
        if (line.find("O_TMPFILE") != std::string::npos) ++unnamed;
    }
    // One folder of the run is on the mount.
    EXPECT_EQ(renames, 1) << where();
    EXPECT_EQ(unnamed, 1) << where();
    expect_clean(check(), where());
}

// (b) Runs killed at random while the other machine's tosser writes into the
// folder underneath the mount (the source's, or the destination's beside this
// machine's tosser writing into the local source), then a last clean run.
void NetFsTest::kill_campaign() {
    new_case();
    const int seconds = campaign_seconds();
    const unsigned seed = static_cast<unsigned>(Clock::now().time_since_epoch().count());
    std::atomic<bool> stop{false};
    std::atomic<int> runs{0}, killed{0}, finished{0}, odd_exits{0};
    std::string bin = TARNWICK_BIN, cfg = cfg_, errors = top_ / "campaign.err";
    std::vector<std::string> envs = {std::string("TARNWICK_FAULTS=") + CLOCK};
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::string(*e).compare(0, 9, "TARNWICK_") != 0) envs.emplace_back(*e);
    }
    std::thread runner([&] {
        std::mt19937 rng(seed);
        std::vector<char*> envp, argv = {bin.data(), cfg.data(), nullptr};
        for (std::string& e : envs) envp.push_back(e.data());
        envp.push_back(nullptr);
        long usual_us = 20000;  // an undisturbed run's length, learnt as it goes
        while (!stop) {
            posix_spawn_file_actions_t fa;
            posix_spawn_file_actions_init(&fa);
            posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
            posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
            posix_spawn_file_actions_addopen(&fa, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            posix_spawn_file_actions_addchdir_np(&fa, top_.path().c_str());
            pid_t pid = -1;
            int rc = posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), envp.data());
            posix_spawn_file_actions_destroy(&fa);
            if (rc != 0) {
                ADD_FAILURE() << "spawn failed";
                return;
            }
            ++runs;
            auto began = Clock::now();
            if (rng() % 4 != 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(rng() % (usual_us + 1)));
                kill(pid, SIGKILL);
            }
            int status = 0;
            waitpid(pid, &status, 0);
            if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
                ++killed;
            } else {
                ++finished;
                if (!WIFEXITED(status) || (WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 255)) ++odd_exits;
                long took = static_cast<long>(
                    std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - began).count());
                usual_us = (usual_us * 7 + took) / 8;
            }
        }
    });

    // The other machine's tosser writes into the mounted folder's server side;
    // with the destination mounted, this machine's tosser fills the source.
    const Folder remote = side_ == Side::Source ? src_ : dst_;
    auto start = Clock::now(), deadline = start + std::chrono::seconds(seconds);
    std::mt19937 rng(seed ^ 0x5eed);
    int busy = 0;
    while (Clock::now() < deadline) {
        int what = static_cast<int>(rng() % 10);  // 4 packets, 3 flow lines, 1 request, 2 bundles
        what = what < 4 ? 0 : what < 7 ? 1 : what < 8 ? 2 : 3;
        const Folder& into = side_ == Side::Destination && (what == 3 || rng() % 2 == 0) ? src_ : remote;
        if (!tosser_->write(into, static_cast<int>(rng() % NODES), what, rng)) ++busy;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stop = true;
    runner.join();

    settle(src_);
    settle(dst_);
    int last_runs = 0;
    RunResult last = last_clean_run(&last_runs);
    EXPECT_EQ(last.exit_code, 0) << where() << "\n" << last.err.substr(0, 4000);
    if (last.exit_code != 0) {
        // What is stuck, as the sysop would ask: the journals and claims left,
        // with what each holds, and the folders as the server has them.
        RunResult status =
            run_tarnwick({"--status", "--format=tsv", cfg_}, top_.path(), {{"TARNWICK_FAULTS", CLOCK}}, 60);
        std::string folders;
        for (const Folder& f : {src_, dst_}) {
            for (const std::string& n : list_dir(f.host)) {
                const std::string path = f.host + "/" + n;
                folders += path + " " + std::to_string(file_size(path)) + small_text(path) + "\n";
            }
        }
        std::string journals;
        for (const std::string& n : list_dir(dst_.view)) {
            if (lower(n).size() > 4 && lower(n).compare(lower(n).size() - 4, 4, ".twj") == 0) {
                journals += journal_dump(dst_.view + "/" + n);
            }
        }
        ADD_FAILURE() << where() << ": --status says\n" << status.out.substr(0, 6000) << "\nthe folders hold\n"
                      << folders.substr(0, 6000) << "\nthe journals hold\n" << journals.substr(0, 8000);
    }
    Outcome o = check();
    double took = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("[ netfs kills ] %s: %.0f s, seed %u: %d runs (%d killed, %d finished, %d odd exits); tosser wrote "
                "%d messages, %d flow lines, %d requests, %d bundles with %d members (%d times busy); %d last "
                "runs; %s\n",
                where().c_str(), took, seed, runs.load(), killed.load(), finished.load(), odd_exits.load(),
                tosser_->messages, tosser_->lines, tosser_->requests, tosser_->bundles, tosser_->members, busy,
                last_runs, o.summary().c_str());
    EXPECT_GT(killed.load(), 0);
    EXPECT_EQ(odd_exits.load(), 0);
    expect_clean(o, where());
}

// (c) For each call that makes or undoes a claim or a flag, a run killed at
// its n-th call, n = 1, 2, ... until a run no longer reaches it; each time a
// clean run after it must deliver everything once and leave nothing.
void NetFsTest::kill_at_each_call() {
    if (!have_program("strace")) GTEST_SKIP() << "strace not installed";
    int kills = 0;
    std::string counts;
    for (const char* call : {"renameat2", "rename", "link", "linkat", "unlink", "unlinkat"}) {
        int n = 1;
        for (;; ++n) {
            new_case();
            for (int k = 0; k < NODES; ++k) tosser_->write_set(src_, k, rng_);
            const std::string c = call;
            RunResult r = run_process({"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + c, "-e",
                                       "inject=" + c + ":signal=SIGKILL:when=" + std::to_string(n), TARNWICK_BIN, cfg_},
                                      top_.path(), {{"TARNWICK_FAULTS", CLOCK}}, 120);
            bool was_killed = r.signal == SIGKILL || r.exit_code == 128 + SIGKILL;
            if (was_killed) ++kills;
            RunResult after = run();
            std::string what = where() + ", killed at " + c + " #" + std::to_string(n) +
                               (was_killed ? "" : " (not reached)");
            EXPECT_EQ(after.exit_code, 0) << what << "\n" << after.err.substr(0, 4000);
            expect_clean(check(), what);
            if (!was_killed || n >= 60) break;
        }
        counts += std::string(" ") + call + " " + std::to_string(n - 1);
    }
    std::printf("[ netfs call kills ] %s: %d runs killed at a call:%s\n", where().c_str(), kills, counts.c_str());
    EXPECT_GT(kills, 0);
}

#define NETFS_CASE(name, kind, side, body)             \
    TEST_F(NetFsTest, name) {                          \
        if (!mount(kind, side)) GTEST_SKIP() << skip_; \
        body();                                        \
    }

// A link-made flag on sshfs is a new inode: the run knows its own flags by
// their text and leaves none behind.
NETFS_CASE(CleanRunSshfsSource, MountKind::Sshfs, Side::Source, clean_run)
NETFS_CASE(CleanRunSshfsDestination, MountKind::Sshfs, Side::Destination, clean_run)
NETFS_CASE(CleanRunSshfsNoDirCacheSource, MountKind::SshfsNoDirCache, Side::Source, clean_run)
NETFS_CASE(CleanRunSshfsNoDirCacheDestination, MountKind::SshfsNoDirCache, Side::Destination, clean_run)
NETFS_CASE(CleanRunBindfsSource, MountKind::Bindfs, Side::Source, clean_run)
NETFS_CASE(CleanRunBindfsDestination, MountKind::Bindfs, Side::Destination, clean_run)

NETFS_CASE(RefusedOnceSshfsSource, MountKind::Sshfs, Side::Source, refused_once)
NETFS_CASE(RefusedOnceBindfsDestination, MountKind::Bindfs, Side::Destination, refused_once)

// A source on the mount: claims renamed back by link and unlink, cut by a
// kill, leave one file under two names, which the next run keeps once; a
// tosser that fills every digit of the day still leaves a claimed bundle a
// way back; a flow file listing more bundles of a stem than there are digits
// still moves them all.
NETFS_CASE(KillsSshfsSource, MountKind::Sshfs, Side::Source, kill_campaign)
NETFS_CASE(KillsSshfsNoDirCacheSource, MountKind::SshfsNoDirCache, Side::Source, kill_campaign)
NETFS_CASE(KillsBindfsSource, MountKind::Bindfs, Side::Source, kill_campaign)

// A destination on the mount: a file another machine made a moment ago may
// be missing in this machine's cache; it is made only if it is still
// missing, else opened as it is, so that no undo deletes it and no merge
// writes over its lines.
NETFS_CASE(KillsSshfsDestination, MountKind::Sshfs, Side::Destination, kill_campaign)
NETFS_CASE(KillsSshfsNoDirCacheDestination, MountKind::SshfsNoDirCache, Side::Destination, kill_campaign)
NETFS_CASE(KillsBindfsDestination, MountKind::Bindfs, Side::Destination, kill_campaign)

// A kill between the link and the unlink of a claim's way back leaves one
// file under both names: the next run keeps one name and merges it once.
NETFS_CASE(KillAtEachCallSshfsSource, MountKind::Sshfs, Side::Source, kill_at_each_call)
NETFS_CASE(KillAtEachCallSshfsDestination, MountKind::Sshfs, Side::Destination, kill_at_each_call)
NETFS_CASE(KillAtEachCallSshfsNoDirCacheSource, MountKind::SshfsNoDirCache, Side::Source, kill_at_each_call)
NETFS_CASE(KillAtEachCallSshfsNoDirCacheDestination, MountKind::SshfsNoDirCache, Side::Destination,
           kill_at_each_call)
NETFS_CASE(KillAtEachCallBindfsSource, MountKind::Bindfs, Side::Source, kill_at_each_call)
NETFS_CASE(KillAtEachCallBindfsDestination, MountKind::Bindfs, Side::Destination, kill_at_each_call)

}  // namespace
