// Sources the program cannot delete, met as a sysop's machine meets them: an
// immutable packet, and root's packet in a root-owned sticky folder with the
// program running as nobody. Such a source is never merged, however many
// passes WAIT makes: one line says why, and the run ends 255.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/ftn_files.h"
#include "support/log_line.h"
#include "support/test_support.h"

namespace {

constexpr const char* NOBODY = "65534";

struct Refusal {
    const char* what;
    bool immutable;   // chattr +i on the source packet
    bool as_nobody;   // root's file in a sticky folder, the program run as nobody
};

void PrintTo(const Refusal& r, std::ostream* os) {
    *os << r.what;
}

class UndeletableSource : public ::testing::TestWithParam<Refusal> {
protected:
    void TearDown() override {
        if (immutable_) (void)run_shell("chattr -i '" + t_ / "src/00010002.out" + "'");
    }

    TempDir t_;
    bool immutable_ = false;
};

TEST_P(UndeletableSource, IsNeverMergedAcrossPassesAndSaidOnce) {
    const Refusal& c = GetParam();
    if (!have_program("chattr") || !have_program("setpriv")) GTEST_SKIP() << "chattr or setpriv missing";
    make_dir(t_ / "src");
    make_dir(t_ / "dst");
    std::string old = packet_of({"old"});
    std::string mail = packet_of({"stuck"});
    write_file(t_ / "dst/00010002.out", old);
    write_file(t_ / "src/00010002.out", mail);
    // Another node, busy for the whole run: the passes go on until WAIT ends.
    write_file(t_ / "src/00010003.out", packet_of({"busy"}));
    write_file(t_ / "src/00010003.bsy", "");
    write_file(t_ / "tarnwick.cfg", "LOG " + t_ / "dst/tw.log\nWAIT 10\nCOPY 1 " + t_ / "src " + t_ / "dst\n");

    std::vector<std::string> argv;
    if (c.immutable) {
        ASSERT_EQ(run_shell("chattr +i '" + t_ / "src/00010002.out" + "'").exit_code, 0);
        immutable_ = true;
    }
    if (c.as_nobody) {
        ASSERT_EQ(::chmod(t_.path().c_str(), 0755), 0);
        ASSERT_EQ(::chmod((t_ / "src").c_str(), 01777), 0);
        ASSERT_EQ(::chmod((t_ / "src/00010002.out").c_str(), 0644), 0);
        ASSERT_EQ(run_shell(std::string("chown -R ") + NOBODY + ":" + NOBODY + " '" + t_ / "dst" + "'").exit_code, 0);
        argv = {"setpriv", std::string("--reuid=") + NOBODY, std::string("--regid=") + NOBODY, "--clear-groups"};
    }
    argv.push_back(TARNWICK_BIN);
    RunResult r = run_process(argv, t_.path(), {{"TARNWICK_FAULTS", "clock=1000000"}}, 120);

    EXPECT_EQ(r.exit_code, 255) << r.err;
    EXPECT_TRUE(read_file(t_ / "src/00010002.out") == mail);
    EXPECT_TRUE(read_file(t_ / "dst/00010002.out") == old) << "the stuck packet arrived";
    std::vector<std::string> texts = log_texts(read_file(t_ / "dst/tw.log"));
    int refusals = 0;
    int waits = 0;
    for (const std::string& t : texts) {
        if (t.find("Unable to remove") != std::string::npos && t.find("00010002.OUT") != std::string::npos &&
            t.find("not moved") != std::string::npos) {
            ++refusals;
        }
        if (t == "Wait time expired.  Mail is still pending.") ++waits;
    }
    EXPECT_EQ(refusals, 1) << r.err;
    EXPECT_EQ(waits, 1) << r.err;
    // Nothing of the run stays behind: no flag, claim or journal of node 1/2.
    std::vector<std::string> src = list_dir(t_ / "src");
    EXPECT_EQ(src, (std::vector<std::string>{"00010002.out", "00010003.bsy", "00010003.out"}));
    std::vector<std::string> dst = list_dir(t_ / "dst");
    EXPECT_EQ(dst, (std::vector<std::string>{"00010002.out", "tw.log"}));
}

INSTANTIATE_TEST_SUITE_P(Refusals, UndeletableSource,
                         ::testing::Values(Refusal{"immutable", true, false}, Refusal{"sticky_folder", false, true}),
                         [](const ::testing::TestParamInfo<Refusal>& p) { return std::string(p.param.what); });

}  // namespace
