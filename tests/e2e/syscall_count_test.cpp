// System calls per moved packet, counted by strace over two passes of
// different sizes: the difference is what the files cost, start-up and end
// left out. Counts are steady where times are not, so they may be held to a
// bound; times never are.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>

#include "support/test_support.h"

namespace {

struct Traced {
    long total = -1;
    std::map<std::string, long> calls;  // by system call
};

// How the configuration names the outbounds: as a sysop on Linux writes them
// (/var/spool/ftn/outb), every folder above resolved by the case-blind
// lookup, or through a mapped drive whose folder is taken as it stands.
enum class PathForm { unix_paths, drive };

const char* form_name(PathForm form) {
    return form == PathForm::unix_paths ? "Unix paths" : "drive paths";
}

// One traced pass moving n small packets into an empty outbound, or with
// onto, onto a packet of each node already there.
Traced traced_pass(int n, PathForm form, bool onto = false) {
    TempDir top;
    make_dir(top / "src");
    make_dir(top / "dst");
    if (form == PathForm::unix_paths) {
        write_file(top / "tarnwick.cfg", "COPY 2 " + (top / "src") + " " + (top / "dst") + "\nNOWAIT\n");
    } else {
        write_file(top / "tarnwick.cfg", "COPY 2 C:\\SRC C:\\DST\nNOWAIT\n");
    }
    std::string header(58, '\0');
    header[0] = 1;
    header[18] = 2;
    const std::string packet = header + std::string(200, 'm') + std::string(2, '\0');
    for (int i = 1; i <= n; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "0001%04x.out", static_cast<unsigned>(i));
        write_file(top / (std::string("src/") + name), packet);
        if (onto) write_file(top / (std::string("dst/") + name), packet);
    }
    std::string out = top / "strace.txt";
    // The leak check of a sanitizer build cannot run under strace (ptrace).
    RunResult r = run_process({"strace", "-f", "-c", "-o", out, TARNWICK_BIN}, top.path(),
                              {{"TARNWICK_DRIVE_C", top.path()}, {"ASAN_OPTIONS", "detect_leaks=0"}}, 300);
    Traced t;
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(list_dir(top / "src").empty());
    EXPECT_EQ(list_dir(top / "dst").size(), static_cast<std::size_t>(n));
    std::istringstream in(read_file(out));
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string x; words >> x;) w.push_back(x);
        if (w.size() < 5 || !std::isdigit(static_cast<unsigned char>(w[0][0]))) continue;
        long calls = std::atol(w[3].c_str());
        if (w.back() == "total") {
            t.total = calls;
        } else {
            t.calls[w.back()] = calls;
        }
    }
    return t;
}

// A path form, and whether the packets go onto packets already there.
class SyscallCount : public ::testing::TestWithParam<std::tuple<PathForm, bool>> {};

TEST_P(SyscallCount, AMovedPacketCostsAFewDozenCallsAndNoFolderRead) {
    if (!have_program("strace")) GTEST_SKIP() << "strace is not installed";
    const auto [form, onto] = GetParam();
    const int small = 20, large = 220;
    Traced a = traced_pass(small, form, onto), b = traced_pass(large, form, onto);
    ASSERT_GT(a.total, 0);
    ASSERT_GT(b.total, 0);
    // The heap's growth (brk, and the mmap and munmap of an allocator that
    // maps its memory, as a sanitizer build's does) comes in steps as the
    // pass's memory grows, one more or less between two runs of a size:
    // memory, which the benchmark measures, not what a file costs.
    auto heap = [](Traced& t) { return t.calls["brk"] + t.calls["mmap"] + t.calls["munmap"]; };
    double per_file = static_cast<double>((b.total - heap(b)) - (a.total - heap(a))) / (large - small);
    // 38 into an empty outbound, step by step in docs/benchmark.md: the two
    // busy flags (made, locked, named; checked and removed), the source
    // opened and claimed, the journal made with its records, one read and
    // one write of the packet, seven syncs, the deletes. Onto a packet, 40:
    // the destination read once (its test and the bytes the journal keeps),
    // its end marker written last; one sync fewer. A folder read or a status
    // call per name would add hundreds; a catch-up of the change notes per
    // lookup would add a dozen; each folder above the outbound looked up
    // name by name, a dozen more with Unix paths.
    std::printf("[ system calls ] %.1f per packet moved %s, %s\n", per_file,
                onto ? "onto an existing one" : "into an empty outbound", form_name(form));
    EXPECT_LE(per_file, 40.0);
    // The whole pass: the files' calls and a start-up of a few hundred (the
    // program loaded, its configuration read), nothing that grows with the
    // files hidden by the difference above.
    EXPECT_LE(b.total - heap(b), 40L * large + 250);
    auto per = [&](const char* call) { return static_cast<double>(b.calls[call] - a.calls[call]) / (large - small); };
    // The syncs a new packet needs, each said in the code: the claim's record
    // with the journal's first (its folder), the record of the new file, the
    // packet's data and its folder entry, the source folder before the
    // commit and after the claim's delete, the commit record.
    EXPECT_LE(per("fsync") + per("fdatasync"), 7.0);
    double reads = static_cast<double>(b.calls["getdents64"] - a.calls["getdents64"]) / (large - small);
    EXPECT_LT(reads, 0.1) << "the folders are read per file";
}

INSTANTIATE_TEST_SUITE_P(Forms, SyscallCount,
                         ::testing::Combine(::testing::Values(PathForm::unix_paths, PathForm::drive),
                                            ::testing::Bool()),
                         [](const auto& p) {
                             return std::string(std::get<0>(p.param) == PathForm::unix_paths ? "Unix" : "Drive") +
                                    (std::get<1>(p.param) ? "Onto" : "Empty");
                         });

// The folders above an outbound named by a Unix path are resolved once for
// the run, not name by name at each lookup: a packet moved into an empty
// outbound or onto an existing one costs what it does through a drive.
TEST(SyscallCountForms, UnixPathsCostWhatDrivePathsCost) {
    if (!have_program("strace")) GTEST_SKIP() << "strace is not installed";
    const int small = 20, large = 220;
    for (bool onto : {false, true}) {
        double per[2];
        for (PathForm form : {PathForm::unix_paths, PathForm::drive}) {
            Traced a = traced_pass(small, form, onto), b = traced_pass(large, form, onto);
            ASSERT_GT(a.total, 0);
            ASSERT_GT(b.total, 0);
            per[form == PathForm::drive] = static_cast<double>(b.total - a.total) / (large - small);
            std::printf("[ path forms ] %.1f calls per packet moved %s, %s\n", per[form == PathForm::drive],
                        onto ? "onto an existing one" : "into an empty outbound", form_name(form));
        }
        EXPECT_LE(per[0], per[1] + 0.5) << (onto ? "onto" : "into an empty outbound");
    }
}

}  // namespace
