// The benchmark: each case times a Tarnwick pass side by side with its floor
// (a plain C loop doing the same opens, appends and deletes, `ls -f`, `cat`
// with a data sync), checks every result before its time counts, and prints
// one table of min/median/max and ratios.
//
// tarnwick_bench TARNWICK FLOOR_LOOP [--rounds R] [--sizes N,N,...]
//                [--sync-packets N,N,...] [--big MIB] [--flow-lines N]
//                [--dir FOLDER] [--paths unix|drive|both] [--no-strace]
//                [--only TEXT] [--cold] [--markdown]
// Every Tarnwick row runs with the outbounds named as the shipped
// configuration names them (Unix paths, /var/spool/ftn/outb) and as
// drive-mapped paths (C:\SRC through TARNWICK_DRIVE_C), unless --paths picks
// one. --cold: page cache dropped before each run (root). --markdown: the
// table as Markdown, headed by the options it was measured with
// (docs/regenerate.sh writes it into docs/benchmark.md).
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bench_packets.h"

namespace fs = std::filesystem;

namespace {

using bench::big_packet;
using bench::packet;
using bench::PACKET_END;
using bench::PACKET_HEADER;

// Cases whose first round (both sides) takes less than QUICK_ROUND seconds
// run at least QUICK_ROUNDS rounds: their medians need them.
constexpr double QUICK_ROUND = 1.0;
constexpr int QUICK_ROUNDS = 9;

// What Tarnwick makes of old with add appended.
std::string merged(const std::string& old, const std::string& add) {
    if (old.size() <= PACKET_HEADER) return add;
    return old.substr(0, old.size() - PACKET_END) + add.substr(PACKET_HEADER);
}

std::string node_name(unsigned node, const char* ext) {
    char name[32];
    std::snprintf(name, sizeof name, "%04x%04x.%s", 1u, node, ext);
    return name;
}

unsigned node_of(int i) {
    return static_cast<unsigned>(i + 1) & 0xffff;
}

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

std::size_t count_files(const fs::path& dir) {
    std::size_t n = 0;
    for (auto it = fs::directory_iterator(dir); it != fs::directory_iterator(); ++it) ++n;
    return n;
}

struct Timed {
    double wall = 0;
    long rss_kb = 0;
    int status = -1;
};

// Runs argv in cwd with extra environment, output thrown away; its wall time
// and peak memory.
Timed run(const std::vector<std::string>& argv, const fs::path& cwd, const std::vector<std::string>& env) {
    Timed t;
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(cwd.c_str()) != 0) _exit(126);
        for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    rusage ru{};
    wait4(pid, &status, 0, &ru);
    t.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    t.rss_kb = ru.ru_maxrss;
    t.status = status;
    return t;
}

struct Side {
    std::string name;
    std::function<std::vector<std::string>(const fs::path&)> argv;
    std::function<std::string(const fs::path&)> check;  // "" when the result is right
    int pending_exit = 0;  // an exit code that is right besides 0
};

struct Case {
    std::string name;
    std::function<void(const fs::path&)> lay_out;
    Side tarnwick;
    Side floor;
    bool memory_too = false;  // the floor's peak memory printed beside Tarnwick's
};

struct Stats {
    double min = 0, median = 0, max = 0;
};

Stats stats(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return Stats{v.front(), v[v.size() / 2], v.back()};
}

// How the configuration names the outbounds.
enum class PathForm { unix_paths, drive };

const char* form_name(PathForm form) {
    return form == PathForm::unix_paths ? "Unix" : "drive";
}

struct Options {
    std::string tarnwick;
    std::string floor;
    int rounds = 3;
    std::vector<int> sizes{1000, 4000};
    // Onto a packet per node against the floor with the same syncs: the
    // first size also against fewer syncs.
    std::vector<int> sync_packets{1000, 16000, 64000};
    std::vector<PathForm> forms{PathForm::unix_paths, PathForm::drive};
    int big_mib = 200;
    int flow_lines = 1000000;  // the destination flow file's lines in the flow merge
    fs::path dir = fs::temp_directory_path();
    bool strace = true;
    std::string only;  // run only the cases whose name holds this
    bool cold = false;  // drop the page cache before each timed run
    bool markdown = false;  // the table as Markdown rows
    std::string given;  // the options as given, for the Markdown heading
};

// One row of the table, in columns or as Markdown.
void print_row(const Options& o, const std::vector<std::string>& cells) {
    static const int widths[] = {52, 6, 26, 33, 24, 20, 0};
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (o.markdown) {
            std::printf("| %s ", cells[i].c_str());
        } else if (i + 1 < cells.size()) {
            std::printf("%-*s ", i < 6 ? widths[i] : 0, cells[i].c_str());
        } else {
            std::printf("%s", cells[i].c_str());
        }
    }
    std::printf(o.markdown ? "|\n" : "\n");
}

// Writes back and drops the page cache (root only): the run that follows
// reads its files from the disk. False when the cache cannot be dropped.
bool drop_cache() {
    sync();
    FILE* f = std::fopen("/proc/sys/vm/drop_caches", "w");
    if (f == nullptr) return false;
    bool ok = std::fputs("3\n", f) >= 0;
    return std::fclose(f) == 0 && ok;
}

std::vector<std::string> tarnwick_env(const fs::path& top) {
    return {"TARNWICK_DRIVE_C=" + top.string()};
}

// The configuration of a pass: the outbounds by their Unix paths, as the
// shipped configuration and every Linux sysop names them (each folder above
// found by the case-blind lookup), or through drive C, mapped onto top.
void write_config(const fs::path& top, PathForm form) {
    if (form == PathForm::unix_paths) {
        write_file(top / "tarnwick.cfg",
                   "COPY 2 " + (top / "src").string() + " " + (top / "dst").string() + "\nNOWAIT\n");
    } else {
        write_file(top / "tarnwick.cfg", "COPY 2 C:\\SRC C:\\DST\nNOWAIT\n");
    }
}

// The trees of runs done are set aside beside top, not removed, until the
// benchmark ends: removing a tree of N packets just before the next run left
// that run's file creations to pass over 2N inodes freed a moment earlier (an
// ext4 without a journal holds a freed inode back for half a minute, five and
// a half while its table block waits to be written, and its allocator looks
// at each one held back), work that grew with N and was the removal's, not
// the run's. A tree of a few files (a large packet, a bundle) is removed at
// once, and so is every tree once those set aside take SET_ASIDE_MAX, or
// less than SPACE_KEPT is free.
constexpr std::size_t FEW_FILES = 256;
constexpr std::uintmax_t SET_ASIDE_MAX = std::uintmax_t{6} << 30;
constexpr std::uintmax_t SPACE_KEPT = std::uintmax_t{16} << 30;

std::string set_aside_prefix(const fs::path& top) {
    return top.filename().string() + ".done-";
}

// The tree's entries (its files and folders) and what they take on the
// disk, in 4 KiB blocks.
std::pair<std::size_t, std::uintmax_t> tree_use(const fs::path& tree) {
    std::size_t files = 0;
    std::uintmax_t used = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(tree, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        std::error_code size_ec;
        std::uintmax_t size = it->is_regular_file(size_ec) ? it->file_size(size_ec) : 0;
        if (size_ec) size = 0;
        ++files;
        used += std::max<std::uintmax_t>(1, (size + 4095) / 4096) * 4096;
    }
    return {files, used};
}

void set_aside(const fs::path& top) {
    static std::uintmax_t set_aside_total = 0;
    static std::size_t done = 0;
    std::error_code ec;
    if (!fs::exists(top, ec)) return;
    const auto [files, used] = tree_use(top);
    fs::space_info room = fs::space(top.parent_path(), ec);
    if (!ec && files >= FEW_FILES && set_aside_total + used <= SET_ASIDE_MAX && room.available >= SPACE_KEPT) {
        fs::rename(top, top.parent_path() / (set_aside_prefix(top) + std::to_string(done++)), ec);
        if (!ec) {
            set_aside_total += used;
            return;
        }
    }
    fs::remove_all(top);
}

void remove_set_aside(const fs::path& top) {
    const std::string prefix = set_aside_prefix(top);
    std::vector<fs::path> done;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(top.parent_path(), ec)) {
        if (e.path().filename().string().rfind(prefix, 0) == 0) done.push_back(e.path());
    }
    for (const fs::path& d : done) fs::remove_all(d);
}

void fresh(const fs::path& top) {
    set_aside(top);
    fs::create_directories(top / "src");
    fs::create_directories(top / "dst");
    write_config(top, PathForm::unix_paths);
}

// N nodes with a small packet in the source; with old, one in the destination too.
void lay_packets(const fs::path& top, int n, bool old) {
    fresh(top);
    for (int i = 0; i < n; ++i) {
        unsigned node = node_of(i);
        std::string name = node_name(node, "out");
        if (old) write_file(top / "dst" / name, packet(node, 3, "old"));
        write_file(top / "src" / name, packet(node, 1, "new"));
    }
}

// The source is empty and every node's destination packet is what the merge makes.
std::string check_packets(const fs::path& top, int n, bool old) {
    if (count_files(top / "src") != 0) return "files left in the source";
    if (count_files(top / "dst") != static_cast<std::size_t>(n)) return "the destination holds other files";
    for (int i = 0; i < n; ++i) {
        unsigned node = node_of(i);
        std::string want = packet(node, 1, "new");
        if (old) want = merged(packet(node, 3, "old"), want);
        if (read_file(top / "dst" / node_name(node, "out")) != want) return "wrong packet " + node_name(node, "out");
    }
    return "";
}

// The floor appends whole files: same count, sizes summed.
std::string check_floor(const fs::path& top, int n, std::uintmax_t per_file) {
    if (count_files(top / "src") != 0) return "files left in the source";
    if (count_files(top / "dst") != static_cast<std::size_t>(n)) return "wrong file count";
    for (auto& e : fs::directory_iterator(top / "dst")) {
        if (e.file_size() != per_file) return "wrong size " + e.path().string();
    }
    return "";
}

std::string exit_ok(const Timed& t, int also = 0) {
    if (!WIFEXITED(t.status)) return "killed";
    int code = WEXITSTATUS(t.status);
    return code == 0 || code == also ? "" : "exit " + std::to_string(code);
}

std::vector<Case> cases(const Options& o) {
    std::vector<Case> list;
    std::string tw = o.tarnwick, fl = o.floor;
    auto tarnwick_side = [tw](std::function<std::string(const fs::path&)> check) {
        return Side{"tarnwick", [tw](const fs::path&) { return std::vector<std::string>{tw}; }, std::move(check)};
    };
    auto floor_side = [fl](const std::string& syncs, std::function<std::string(const fs::path&)> check) {
        std::string label = syncs == "0"   ? "floor loop"
                            : syncs == "8" ? "floor loop, 6 syncs, flags, claim"
                                           : "floor loop, " + syncs + " syncs/file";
        return Side{label,
                    [fl, syncs](const fs::path& top) {
                        return std::vector<std::string>{fl, (top / "src").string(), (top / "dst").string(), syncs};
                    },
                    std::move(check)};
    };
    std::size_t small = packet(1, 1, "new").size(), oldsz = packet(1, 3, "old").size();
    for (int n : o.sizes) {
        list.push_back(Case{"small packets into an empty outbound, N=" + std::to_string(n),
                            [n](const fs::path& top) { lay_packets(top, n, false); },
                            tarnwick_side([n](const fs::path& top) { return check_packets(top, n, false); }),
                            floor_side("0", [n, small](const fs::path& top) { return check_floor(top, n, small); })});
    }
    for (int n : {o.sizes.front(), o.sizes.back()}) {
        list.push_back(Case{"small packets onto a packet per node, N=" + std::to_string(n),
                            [n](const fs::path& top) { lay_packets(top, n, true); },
                            tarnwick_side([n](const fs::path& top) { return check_packets(top, n, true); }),
                            floor_side("0", [n, small, oldsz](const fs::path& top) {
                                return check_floor(top, n, small + oldsz);
                            })});
        if (o.sizes.size() == 1) break;
    }
    // 6: the syncs Tarnwick makes for a packet appended onto an existing
    // one; fewer at the first size only, to show what the syncs cost. 8:
    // the same six with the names Tarnwick changes around them (a busy flag
    // in each folder handed on from node to node, the source's claim),
    // whose folder blocks those syncs write too.
    for (int s : o.sync_packets) {
        for (const char* syncs : {"2", "4", "6", "8"}) {
            if (s != o.sync_packets.front() && std::atoi(syncs) < 6) continue;
            list.push_back(Case{"small packets onto a packet per node, syncs, N=" + std::to_string(s),
                                [s](const fs::path& top) { lay_packets(top, s, true); },
                                tarnwick_side([s](const fs::path& top) { return check_packets(top, s, true); }),
                                floor_side(syncs, [s, small, oldsz](const fs::path& top) {
                                    return check_floor(top, s, small + oldsz);
                                })});
        }
    }
    for (int n : {o.sizes.front(), o.sizes.back()}) {
        auto lay = [n](const fs::path& top) {
            lay_packets(top, n, false);
            for (int i = 0; i < n; ++i) write_file(top / "dst" / node_name(node_of(i), "bsy"), "");
        };
        auto unchanged = [n](const fs::path& top) -> std::string {
            if (count_files(top / "src") != static_cast<std::size_t>(n)) return "a source packet moved";
            if (count_files(top / "dst") != static_cast<std::size_t>(n)) return "files added to the destination";
            if (fs::exists(top / "dst" / node_name(node_of(0), "out"))) return "a busy node's packet moved";
            return "";
        };
        // Busy nodes leave the pass pending: the run ends with 255.
        Side busy = tarnwick_side(unchanged);
        busy.pending_exit = 255;
        list.push_back(Case{"busy pass, every node flagged, N=" + std::to_string(n), lay, busy,
                            Side{"ls -f of both",
                                 [](const fs::path& top) {
                                     return std::vector<std::string>{"ls", "-f", (top / "src").string(),
                                                                     (top / "dst").string()};
                                 },
                                 unchanged}});
        if (o.sizes.size() == 1) break;
    }
    int mib = o.big_mib;
    std::string name = node_name(1, "out");
    list.push_back(Case{
        "append a " + std::to_string(mib) + " MiB packet",
        [mib, name](const fs::path& top) {
            fresh(top);
            write_file(top / "dst" / name, packet(1, 3, "old"));
            write_file(top / "src" / name, big_packet(1, mib));
        },
        tarnwick_side([mib, name](const fs::path& top) -> std::string {
            if (count_files(top / "src") != 0) return "the source stayed";
            if (read_file(top / "dst" / name) != merged(packet(1, 3, "old"), big_packet(1, mib))) return "wrong packet";
            return "";
        }),
        Side{"cat >> and sync -d",
             [name](const fs::path& top) {
                 std::string src = (top / "src" / name).string(), dst = (top / "dst" / name).string();
                 return std::vector<std::string>{"sh", "-c", "cat '" + src + "' >> '" + dst + "' && sync -d '" + dst +
                                                                 "' && rm '" + src + "'"};
             },
             [mib, name, oldsz](const fs::path& top) -> std::string {
                 if (fs::file_size(top / "dst" / name) != oldsz + big_packet(1, mib).size()) return "wrong size";
                 return "";
             }}});
    // A bundle copied whole into an outbound without a bundle of its node:
    // a stored ZIP made by zip from incompressible bytes.
    if (system("zip -h >/dev/null 2>&1") == 0) {
        int zmib = std::max(1, mib / 2);
        std::string bundle = node_name(10, "th3");
        auto lay = [zmib, bundle](const fs::path& top) {
            fresh(top);
            fs::path work = top / "work";
            fs::create_directories(work);
            std::string data(static_cast<std::size_t>(zmib) << 20, '\0');
            uint32_t x = 12345;
            for (char& c : data) {
                x = x * 1103515245u + 12345u;
                c = static_cast<char>(x >> 24);
            }
            write_file(work / "aaaa0001.pkt", data);
            std::string cmd = "cd '" + work.string() + "' && zip -q -0 '" + (top / "src" / bundle).string() +
                              "' aaaa0001.pkt";
            if (system(cmd.c_str()) != 0) return;
            fs::remove_all(work);
            write_file(top / "src" / node_name(10, "flo"), "#" + (top / "src" / bundle).string() + "\n");
            write_file(top / "expected.zip", read_file(top / "src" / bundle));
        };
        list.push_back(Case{
            "copy a " + std::to_string(zmib) + " MiB bundle whole", lay,
            tarnwick_side([](const fs::path& top) -> std::string {
                if (count_files(top / "src") != 0) return "files left in the source";
                std::string want = read_file(top / "expected.zip");
                int bundles = 0;
                for (auto& e : fs::directory_iterator(top / "dst")) {
                    if (e.path().extension() == ".flo") continue;
                    if (read_file(e.path()) != want) return "the bundle differs: " + e.path().filename().string();
                    ++bundles;
                }
                return bundles == 1 && count_files(top / "dst") == 2 ? "" : "not one bundle and its flow file";
            }),
            Side{"cp and sync -d",
                 [bundle](const fs::path& top) {
                     std::string src = (top / "src" / bundle).string(), dst = (top / "dst" / bundle).string();
                     return std::vector<std::string>{"sh", "-c", "cp '" + src + "' '" + dst + "' && sync -d '" + dst +
                                                                     "' && rm '" + src + "'"};
                 },
                 [bundle](const fs::path& top) -> std::string {
                     return read_file(top / "dst" / bundle) == read_file(top / "expected.zip") ? "" : "wrong copy";
                 }}});
        // The same bundle where the node's bundle of today is of another
        // format (whichever day today is): the next digit's bundle is a whole
        // copy, after the format test of both.
        static const char* const days[] = {"su0", "mo0", "tu0", "we0", "th0", "fr0", "sa0"};
        list.push_back(Case{
            "copy a " + std::to_string(zmib) + " MiB bundle whole after a format mismatch",
            [lay](const fs::path& top) {
                lay(top);
                for (const char* day : days) write_file(top / "dst" / node_name(10, day), std::string(64, 'x'));
            },
            tarnwick_side([](const fs::path& top) -> std::string {
                if (count_files(top / "src") != 0) return "files left in the source";
                std::string want = read_file(top / "expected.zip");
                int bundles = 0, others = 0;
                for (auto& e : fs::directory_iterator(top / "dst")) {
                    if (e.path().extension() == ".flo") continue;
                    std::string got = read_file(e.path());
                    if (got == want) {
                        ++bundles;
                    } else if (got == std::string(64, 'x')) {
                        ++others;
                    } else {
                        return "the bundle differs: " + e.path().filename().string();
                    }
                }
                return bundles == 1 && others == 7 ? "" : "not one bundle beside the other format's";
            }),
            Side{"cp and sync -d",
                 [bundle](const fs::path& top) {
                     std::string src = (top / "src" / bundle).string(), dst = (top / "dst" / bundle).string();
                     return std::vector<std::string>{"sh", "-c", "cp '" + src + "' '" + dst + "' && sync -d '" + dst +
                                                                     "' && rm '" + src + "'"};
                 },
                 [bundle](const fs::path& top) -> std::string {
                     return read_file(top / "dst" / bundle) == read_file(top / "expected.zip") ? "" : "wrong copy";
                 }}});
    }
    // A flow file of a node with many lines, merged with a source flow file
    // as long whose first half the destination lists already: against awk
    // making the same dedupe (every line of the destination kept, each
    // source line not listed yet appended) and the data sync.
    int lines = o.flow_lines;
    std::string flow = node_name(1, "flo");
    auto flow_line = [](int i) {
        char line[64];
        std::snprintf(line, sizeof line, "^/var/spool/ftn/outb/f%07d.pkt\n", i);
        return std::string(line);
    };
    auto flow_text = [flow_line](int from, int to) {
        std::string text;
        text.reserve(static_cast<std::size_t>(to - from) * 32);
        for (int i = from; i < to; ++i) text += flow_line(i);
        return text;
    };
    auto merged_flow = [flow_text, lines]() { return flow_text(0, lines + lines / 2); };
    auto flow_check = [flow, merged_flow](const fs::path& top) -> std::string {
        if (count_files(top / "src") != 0) return "the source stayed";
        if (read_file(top / "dst" / flow) != merged_flow()) return "wrong flow file";
        return "";
    };
    Case merge{"merge a flow file of " + std::to_string(lines) + " lines with as many, half of them new",
               [flow, flow_text, lines](const fs::path& top) {
                   fresh(top);
                   write_file(top / "dst" / flow, flow_text(0, lines));
                   write_file(top / "src" / flow, flow_text(lines / 2, lines + lines / 2));
               },
               tarnwick_side(flow_check),
               Side{"awk's dedupe and sync -d",
                    [flow](const fs::path& top) {
                        std::string src = (top / "src" / flow).string(), dst = (top / "dst" / flow).string();
                        return std::vector<std::string>{
                            "sh", "-c",
                            "awk 'NR == FNR { seen[$0]; next } !($0 in seen) { seen[$0]; print }' '" + dst + "' '" +
                                src + "' >> '" + dst + "' && sync -d '" + dst + "' && rm '" + src + "'"};
                    },
                    flow_check}};
    merge.memory_too = true;
    list.push_back(merge);
    return list;
}

// Total system calls of one traced pass (strace -f -c), or -1; calls gets
// the count of each system call.
long traced_calls(const std::vector<std::string>& argv, const fs::path& cwd, const std::vector<std::string>& env,
                  const fs::path& out, std::map<std::string, long>* calls = nullptr) {
    std::vector<std::string> cmd{"strace", "-f", "-c", "-o", out.string()};
    cmd.insert(cmd.end(), argv.begin(), argv.end());
    Timed t = run(cmd, cwd, env);
    if (exit_ok(t) != "") return -1;
    std::ifstream f(out);
    std::string line;
    long total = -1;
    if (calls != nullptr) calls->clear();
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::vector<std::string> w;
        for (std::string x; in >> x;) w.push_back(x);
        if (w.size() < 5 || !std::isdigit(static_cast<unsigned char>(w[0][0]))) continue;
        long n = std::atol(w[3].c_str());
        if (w.back() == "total") {
            total = n;
        } else if (calls != nullptr) {
            (*calls)[w.back()] = n;
        }
    }
    return total;
}

// The calls that grew most from pass a to pass b, per file between them.
std::string top_per_file(const std::map<std::string, long>& a, const std::map<std::string, long>& b, int files) {
    std::vector<std::pair<long, std::string>> rows;
    for (const auto& [call, n] : b) {
        auto it = a.find(call);
        long d = n - (it == a.end() ? 0 : it->second);
        if (d > 0) rows.emplace_back(d, call);
    }
    std::sort(rows.rbegin(), rows.rend());
    std::string text;
    char one[64];
    for (std::size_t i = 0; i < rows.size() && i < 8; ++i) {
        std::snprintf(one, sizeof one, "%s%s %.1f", i ? ", " : "", rows[i].second.c_str(),
                      static_cast<double>(rows[i].first) / files);
        text += one;
    }
    return text;
}

std::vector<int> size_list(const std::string& text) {
    std::vector<int> sizes;
    std::istringstream in(text);
    for (std::string x; std::getline(in, x, ',');) sizes.push_back(std::max(1, std::atoi(x.c_str())));
    return sizes;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: tarnwick_bench TARNWICK FLOOR_LOOP [--rounds R] [--sizes N,N,...]\n"
                     "                      [--sync-packets N,N,...] [--big MIB] [--flow-lines N] [--dir FOLDER]\n"
                     "                      [--paths unix|drive|both] [--no-strace] [--only TEXT] [--cold]\n"
                     "                      [--markdown]\n");
        return 2;
    }
    Options o;
    o.tarnwick = fs::absolute(argv[1]).string();
    o.floor = fs::absolute(argv[2]).string();
    for (int i = 3; i < argc; ++i) {
        std::string a = argv[i];
        std::string v = i + 1 < argc ? argv[i + 1] : "";
        if (a != "--markdown") o.given += " " + a + (a == "--no-strace" || a == "--cold" ? "" : " " + v);
        if (a == "--rounds") {
            o.rounds = std::max(1, std::atoi(v.c_str()));
        } else if (a == "--sizes") {
            o.sizes = size_list(v);
        } else if (a == "--sync-packets") {
            o.sync_packets = size_list(v);
        } else if (a == "--paths") {
            if (v == "unix") {
                o.forms = {PathForm::unix_paths};
            } else if (v == "drive") {
                o.forms = {PathForm::drive};
            } else if (v == "both") {
                o.forms = {PathForm::unix_paths, PathForm::drive};
            } else {
                std::fprintf(stderr, "--paths: unix, drive or both\n");
                return 2;
            }
        } else if (a == "--flow-lines") {
            o.flow_lines = std::max(1, std::atoi(v.c_str()));
        } else if (a == "--big") {
            o.big_mib = std::max(1, std::atoi(v.c_str()));
        } else if (a == "--dir") {
            o.dir = v;
        } else if (a == "--only") {
            o.only = v;
        } else if (a == "--markdown") {
            o.markdown = true;
            continue;
        } else if (a == "--no-strace") {
            o.strace = false;
            continue;
        } else if (a == "--cold") {
            o.cold = true;
            if (!drop_cache()) {
                std::fprintf(stderr, "--cold: the page cache cannot be dropped (root is needed)\n");
                return 2;
            }
            continue;
        } else {
            std::fprintf(stderr, "unknown option %s\n", a.c_str());
            return 2;
        }
        ++i;
    }
    if (o.sizes.empty() || o.sync_packets.empty()) return 2;
    fs::path top = o.dir / ("tarnwick-bench-" + std::to_string(getpid()));

    if (o.markdown) {
        std::printf("`tarnwick_bench%s`: %d rounds each (A B A B ...; at least %d where a round takes under %.0f s), "
                    "page cache %s; seconds as min/median/max, the ratio Tarnwick over its floor.\n\n",
                    o.given.c_str(), o.rounds, QUICK_ROUNDS, QUICK_ROUND, o.cold ? "dropped before each run" : "warm");
    } else {
        std::printf("Tarnwick against its floor, %d rounds each (A B A B ...; at least %d where a round takes under "
                    "%.0f s), page cache %s, in %s\n",
                    o.rounds, QUICK_ROUNDS, QUICK_ROUND, o.cold ? "dropped before each run" : "warm", o.dir.c_str());
    }
    print_row(o, {"case", "paths", "tarnwick s (min/med/max)", "floor", "floor s (min/med/max)",
                  "ratio (min/med/max)", "ms/file, peak RSS"});
    if (o.markdown) print_row(o, {"---", "---", "---", "---", "---", "---", "---"});
    bool failed = false;
    for (const Case& c : cases(o)) {
        if (!o.only.empty() && c.name.find(o.only) == std::string::npos) continue;
        for (PathForm form : o.forms) {
            std::vector<double> a, b, r;
            long rss = 0, floor_rss = 0;
            std::string wrong;
            // What the cases before left to write back is written before
            // this one's rounds, not during them.
            sync();
            int rounds = o.rounds;
            for (int round = 0; round < rounds && wrong.empty(); ++round) {
                c.lay_out(top);
                write_config(top, form);
                if (o.cold) drop_cache();
                Timed ta = run(c.tarnwick.argv(top), top, tarnwick_env(top));
                wrong = exit_ok(ta, c.tarnwick.pending_exit);
                if (wrong.empty()) wrong = c.tarnwick.check(top);
                if (!wrong.empty()) {
                    wrong = "tarnwick: " + wrong;
                    break;
                }
                c.lay_out(top);
                if (o.cold) drop_cache();
                Timed tb = run(c.floor.argv(top), top, {});
                wrong = exit_ok(tb);
                if (wrong.empty()) wrong = c.floor.check(top);
                if (!wrong.empty()) {
                    wrong = c.floor.name + ": " + wrong;
                    break;
                }
                // A case whose round takes under a second (the busy pass)
                // varies by a third from round to round: it gets more.
                if (round == 0 && ta.wall + tb.wall < QUICK_ROUND) rounds = std::max(rounds, QUICK_ROUNDS);
                a.push_back(ta.wall);
                b.push_back(tb.wall);
                r.push_back(tb.wall > 0 ? ta.wall / tb.wall : 0);
                rss = std::max(rss, ta.rss_kb);
                floor_rss = std::max(floor_rss, tb.rss_kb);
            }
            if (!wrong.empty()) {
                print_row(o, {c.name, form_name(form), "FAILED: " + wrong});
                failed = true;
                continue;
            }
            Stats sa = stats(a), sb = stats(b), sr = stats(r);
            std::size_t eq = c.name.rfind("N=");
            int files = eq == std::string::npos ? 1 : std::atoi(c.name.c_str() + eq + 2);
            char ta[64], tb[64], tr[64], per[64];
            std::snprintf(ta, sizeof ta, "%.3f/%.3f/%.3f", sa.min, sa.median, sa.max);
            std::snprintf(tb, sizeof tb, "%.3f/%.3f/%.3f", sb.min, sb.median, sb.max);
            std::snprintf(tr, sizeof tr, "%.1f/%.1f/%.1f", sr.min, sr.median, sr.max);
            std::snprintf(per, sizeof per, "%.3f, %.1f MiB", sa.median * 1000.0 / files,
                          static_cast<double>(rss) / 1024);
            std::string last = per;
            if (c.memory_too) {
                char fm[48];
                std::snprintf(fm, sizeof fm, " (floor %.1f MiB)", static_cast<double>(floor_rss) / 1024);
                last += fm;
            }
            print_row(o, {c.name, form_name(form), ta, c.floor.name, tb, tr, last});
            std::fflush(stdout);
        }
    }

    if (o.strace && o.only.empty() && system("strace -V >/dev/null 2>&1") == 0) {
        // System calls per moved packet: the difference between two pass sizes,
        // so that start-up and the end do not count, and the larger pass
        // whole, divided by its files; into an empty outbound and onto a
        // packet per node, in each path form.
        const int n1 = 500, n2 = 1500;
        fs::path out = o.dir / ("tarnwick-bench-strace-" + std::to_string(getpid()));
        if (o.markdown) std::printf("\n");
        std::printf("system calls per moved packet (the difference of the N=%d and N=%d passes; the N=%d pass "
                    "whole, per file):\n",
                    n1, n2, n2);
        if (o.markdown) std::printf("\n");
        for (bool onto : {false, true}) {
            lay_packets(top, n1, onto);
            long f1 = traced_calls({o.floor, (top / "src").string(), (top / "dst").string(), "0"}, top, {}, out);
            lay_packets(top, n2, onto);
            long f2 = traced_calls({o.floor, (top / "src").string(), (top / "dst").string(), "0"}, top, {}, out);
            for (PathForm form : o.forms) {
                std::map<std::string, long> c1, c2;
                lay_packets(top, n1, onto);
                write_config(top, form);
                long t1 = traced_calls({o.tarnwick}, top, tarnwick_env(top), out, &c1);
                std::string w1 = check_packets(top, n1, onto);
                lay_packets(top, n2, onto);
                write_config(top, form);
                long t2 = traced_calls({o.tarnwick}, top, tarnwick_env(top), out, &c2);
                std::string w2 = check_packets(top, n2, onto);
                const char* what = onto ? "onto a packet per node" : "into an empty outbound";
                if (t1 < 0 || t2 < 0 || !w1.empty() || !w2.empty() || f1 < 0 || f2 < 0) {
                    std::printf("%s- %s, %s paths: FAILED\n", o.markdown ? "" : "  ", what, form_name(form));
                    failed = true;
                    continue;
                }
                double per_t = static_cast<double>(t2 - t1) / (n2 - n1);
                double per_f = static_cast<double>(f2 - f1) / (n2 - n1);
                std::printf("%s- %s, %s paths: tarnwick %.1f (whole pass %.1f), floor loop %.1f, ratio %.1f; per "
                            "packet: %s\n",
                            o.markdown ? "" : "  ", what, form_name(form), per_t, static_cast<double>(t2) / n2, per_f,
                            per_f > 0 ? per_t / per_f : 0.0, top_per_file(c1, c2, n2 - n1).c_str());
            }
        }
        fs::remove(out);
    }
    fs::remove_all(top);
    remove_set_aside(top);
    return failed ? 1 : 0;
}
