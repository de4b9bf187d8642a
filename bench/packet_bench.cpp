// Measures one pass moving many small packets into existing packets of the
// same nodes, with the rollback journal and its syncs, and with data syncs
// switched off through the fault seam (a test build), side by side.
//
// packet_bench TARNWICK [PACKETS [ROUNDS [FOLDER]]]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_packets.h"

namespace fs = std::filesystem;

namespace {

using bench::packet;

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A fresh source and destination: every node has a packet in both.
void lay_out(const fs::path& top, int packets) {
    fs::remove_all(top);
    fs::create_directories(top / "src");
    fs::create_directories(top / "dst");
    for (int i = 0; i < packets; ++i) {
        unsigned node = static_cast<unsigned>(i + 1) & 0xffff;
        char name[32];
        std::snprintf(name, sizeof name, "%04x%04x.out", 1u, node);
        write_file(top / "dst" / name, packet(node, 3, "old"));
        write_file(top / "src" / name, packet(node, 1, "new"));
    }
    write_file(top / "tarnwick.cfg", "COPY 2 C:\\SRC C:\\DST\nNOWAIT\n");
}

// One pass; the seconds it took, or a negative value when it failed.
double one_pass(const std::string& bin, const fs::path& top, const std::string& faults) {
    std::string cmd = "cd '" + top.string() + "' && TARNWICK_DRIVE_C='" + top.string() + "' TARNWICK_FAULTS='" +
                      faults + "' '" + bin + "' >/dev/null 2>&1";
    auto start = std::chrono::steady_clock::now();
    int status = std::system(cmd.c_str());
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !fs::is_empty(top / "src")) return -1;
    return took;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: packet_bench TARNWICK [PACKETS [ROUNDS [FOLDER]]]\n");
        return 2;
    }
    std::string bin = fs::absolute(argv[1]).string();
    int packets = argc > 2 ? std::atoi(argv[2]) : 2000;
    int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
    fs::path base = argc > 4 ? fs::path(argv[4]) : fs::temp_directory_path();
    fs::path top = base / ("tarnwick-bench-" + std::to_string(::getpid()));
    if (packets < 1 || rounds < 1) return 2;

    // Only a test build reads TARNWICK_FAULTS: there "crash:1" kills the run
    // at its first call, and "nosync" can switch the syncs off.
    lay_out(top, 1);
    std::string probe = "cd '" + top.string() + "' && TARNWICK_DRIVE_C='" + top.string() +
                        "' TARNWICK_FAULTS=crash:1 '" + bin + "' >/dev/null 2>&1";
    int probed = std::system(probe.c_str());
    fs::remove_all(top);
    bool killed = (WIFSIGNALED(probed) && WTERMSIG(probed) == SIGKILL) ||
                  (WIFEXITED(probed) && WEXITSTATUS(probed) == 128 + SIGKILL);
    if (!killed) {
        std::fprintf(stderr, "%s is no test build (-DTARNWICK_TEST_BUILD=ON): syncs cannot be switched off\n",
                     bin.c_str());
        return 1;
    }

    struct Mode {
        const char* name;
        const char* faults;
        std::vector<double> times;
    };
    Mode modes[] = {{"journal and syncs", "", {}}, {"syncs off (nosync)", "nosync", {}}};
    for (int r = 0; r < rounds; ++r) {
        for (Mode& m : modes) {
            lay_out(top, packets);
            double t = one_pass(bin, top, m.faults);
            if (t < 0) {
                std::fprintf(stderr, "the pass failed (%s); is it a test build?\n", m.name);
                fs::remove_all(top);
                return 1;
            }
            m.times.push_back(t);
        }
    }
    fs::remove_all(top);
    std::printf("%d packets appended to existing packets, median of %d passes, in %s\n", packets, rounds,
                base.string().c_str());
    std::printf("%-20s %10s %14s\n", "", "seconds", "ms per packet");
    for (const Mode& m : modes) {
        double t = median(m.times);
        std::printf("%-20s %10.2f %14.3f\n", m.name, t, t * 1000.0 / packets);
    }
    double with = median(modes[0].times), without = median(modes[1].times);
    std::printf("syncs cost %.2f s (x%.1f)\n", with - without, without > 0 ? with / without : 0.0);
    return 0;
}
