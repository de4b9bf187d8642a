// A destination on a network file system whose attributes this machine
// caches (bindfs: about a second; sshfs: about twenty): the other machine
// appends lines to a flow or request file a moment before the run, while
// this machine's kernel still holds the file's old size. The run appends
// behind the other machine's lines, never over them.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/netfs.h"
#include "support/test_support.h"

namespace {

using netfs::MountKind;

struct Appended {
    const char* what;
    MountKind kind;
    const char* name;  // the node's file
    std::string before;
    std::string other;   // what the other machine appends just before the run
    std::string source;  // the source's file
};

void PrintTo(const Appended& a, std::ostream* os) {
    *os << a.what;
}

class StaleSize : public ::testing::TestWithParam<Appended> {};

TEST_P(StaleSize, TheOtherMachinesLinesAreKept) {
    const Appended& c = GetParam();
    if (std::string why = netfs::unavailable(c.kind); !why.empty()) GTEST_SKIP() << why;
    TempDir t;
    netfs::NetMount mount;
    std::string why = mount.mount(c.kind, t / "server", t / "view", t / "work");
    if (!why.empty()) GTEST_SKIP() << why;
    make_dir(t / "src");
    write_file(t / "tarnwick.cfg", "LOG " + t / "tw.log\nNOWAIT\nCOPY 1 " + t / "src " + mount.view() + "\n");
    write_file(mount.server() + "/" + c.name, c.before);
    // This machine looks at the file (as a listing or a stat does), and its
    // kernel keeps the size it saw; then the other machine appends.
    struct stat st {};
    ASSERT_EQ(stat((mount.view() + "/" + c.name).c_str(), &st), 0);
    ASSERT_EQ(st.st_size, static_cast<off_t>(c.before.size()));
    write_file(t / ("src/" + std::string(c.name)), c.source);
    write_file(mount.server() + "/" + c.name, c.before + c.other);
    // The run starts while this machine's kernel still answers the old size.
    RunResult r = run_tarnwick({t / "tarnwick.cfg"}, t.path());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(mount.server() + "/" + c.name), c.before + c.other + c.source) << r.err;
    EXPECT_FALSE(file_exists(t / ("src/" + std::string(c.name))));
}

std::vector<Appended> cases() {
    std::vector<Appended> all;
    for (MountKind kind : {MountKind::Bindfs, MountKind::Sshfs}) {
        const bool bindfs = kind == MountKind::Bindfs;
        all.push_back({bindfs ? "flow_bindfs" : "flow_sshfs", kind, "00010002.flo", "/files/one.tic\n",
                       "/files/from-the-other-machine-" + std::string(40, 'o') + ".tic\n^/files/two.tic\n",
                       "/files/new.tic\n"});
        all.push_back({bindfs ? "request_bindfs" : "request_sshfs", kind, "00010002.req", "one.zip\n",
                       "other-machine.zip\nsecond.zip\n", "new.zip\n"});
    }
    return all;
}

INSTANTIATE_TEST_SUITE_P(Network, StaleSize, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Appended>& p) { return std::string(p.param.what); });

}  // namespace
