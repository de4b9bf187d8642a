// Bundles whose members have one name: tossers name packets after the clock,
// so today's bundle in the mailer's outbound and a bundle the tosser adds may
// both hold a 2e221b01.pkt. Whatever the program makes of them, the receiver
// must get every packet: each bundle of the node is unpacked by the real
// unpacker of its format into a folder of its own, every packet written must
// be there byte for byte, and crashmail tossing them must read every message.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/binkd_nodes.h"
#include "support/crash_support.h"
#include "support/ftn_files.h"
#include "support/mail_check.h"
#include "support/test_support.h"

namespace {

using namespace peers;

// Monday 2024-01-01 12:00 UTC on the program's clock: today's bundles are ".mo".
const char* const MONDAY = "clock=1704110400";
constexpr int UNPACK_TIMEOUT_S = 10;  // arc x asking about a second member of a name spins until stopped

struct Case {
    ArcFormat format;
    int sources;    // source bundles named by the tosser's flow file
    bool one_name;  // every member 2e221b01.pkt, or each its own name
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << format_name(c.format) << ", " << c.sources << " source bundle(s)"
        << (c.one_name ? ", one member name" : ", different names");
}

std::string case_name(const ::testing::TestParamInfo<Case>& p) {
    return std::string(format_name(p.param.format)) + (p.param.sources == 1 ? "_OneSource" : "_TwoSources");
}

// Unpacks archive into the fresh folder dir with the unpacker a receiver
// runs, stdin from /dev/null and a time limit; true on exit 0.
bool unpack(ArcFormat f, const std::string& archive, const std::string& dir, std::string* log) {
    make_dir(dir);
    std::string command;
    switch (f) {
        case ArcFormat::Zip: command = "unzip -o '" + archive + "' -d '" + dir + "'"; break;
        case ArcFormat::Arc: command = "arc x '" + archive + "'"; break;
        case ArcFormat::Lzh: command = "lhasa x '" + archive + "'"; break;
        case ArcFormat::Arj: command = "arj x -y '" + archive + "' '" + dir + "/'"; break;
        case ArcFormat::None: return false;
    }
    RunResult r = run_shell("timeout -k 2 " + std::to_string(UNPACK_TIMEOUT_S) + " " + command + " </dev/null 2>&1", dir,
                            UNPACK_TIMEOUT_S + 10);
    *log = (r.out + r.err).substr(0, 400);  // arc repeats its question without end
    return r.exit_code == 0;
}

class BundleMemberNames : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        if (!have_archiver(GetParam().format)) GTEST_SKIP() << format_name(GetParam().format) << " archiver missing";
        if (!have_program("crashmail")) GTEST_SKIP() << "crashmail not installed (tests/run-all.sh installs it)";
        make_dir(src_);
        make_dir(dst_);
    }

    // A bundle at path holding one packet of n new messages under the name.
    void bundle(const std::string& path, const std::string& member, int n) {
        packets_.push_back(mail_.packet(n));
        std::string why;
        ASSERT_TRUE(make_bundle(GetParam().format, path, t_ / ("stage" + std::to_string(packets_.size())),
                                {{member, packets_.back()}}, &why))
            << why;
    }

    // Today's bundle in the mailer's outbound with a packet, the tosser's flow
    // file naming one or two bundles more of the same format with a packet
    // each, and the configuration.
    void lay_out() {
        const Case c = GetParam();
        const std::string node = node_base(2);
        auto member = [&](int i) {
            return c.one_name ? std::string("2e221b01.pkt") : "2e221b0" + std::to_string(i + 1) + ".pkt";
        };
        bundle(dst_ + "/" + node + ".mo0", member(0), 2);
        write_file(dst_ + "/" + node + ".flo", "#" + dst_ + "/" + node + ".mo0\n");
        std::string flow;
        const char* source_names[] = {".th3", ".we1"};
        for (int i = 0; i < c.sources; ++i) {
            const std::string path = src_ + "/" + node + source_names[i];
            bundle(path, member(i + 1), 3);
            flow += "#" + path + "\n";
        }
        write_file(src_ + "/" + node + ".flo", flow);
        write_file(t_ / "tw.cfg", "NOWAIT\nLOG " + t_ / "tw.log" + "\nCOPY 2 " + src_ + " " + dst_ + "\n");
    }

    // After the run: every bundle of the node passes its tester, holds no
    // member name twice and is listed in the node's flow file; unpacked, each
    // bundle in a folder of its own, they give back every packet byte for
    // byte, and (with toss) crashmail reads every message once.
    void check_received(bool toss) {
        const Case c = GetParam();
        const std::string node = node_base(2);
        EXPECT_TRUE(list_dir(src_).empty());
        std::set<std::string> listed;
        for (const std::string& line : text_lines(read_file(dst_ + "/" + node + ".flo"))) {
            if (line[0] == '#') listed.insert(line.substr(1));
        }
        std::set<std::string> bundles;
        std::multiset<std::string> unpacked;  // the bytes of every file unpacked
        MailSeen seen;
        const std::string into = t_ / ("unpacked" + std::to_string(++checks_));
        for (const std::string& name : list_dir(dst_)) {
            if (!is_bundle_name(name) || name.compare(0, node.size(), node) != 0) continue;
            SCOPED_TRACE(name);
            const std::string path = dst_ + "/" + name;
            bundles.insert(path);
            std::string log;
            EXPECT_TRUE(test_archive(c.format, path, &log)) << log;
            std::vector<std::string> members = list_archive(c.format, path);
            std::set<std::string> distinct(members.begin(), members.end());
            EXPECT_EQ(distinct.size(), members.size()) << "a member name twice in one bundle";
            const std::string dir = into + "/" + name;
            EXPECT_TRUE(unpack(c.format, path, dir, &log)) << log;
            for (const std::string& file : list_dir(dir)) {
                unpacked.insert(read_file(dir + "/" + file));
                if (toss) see_packet(dir + "/" + file, seen, true);
            }
        }
        EXPECT_EQ(listed, bundles) << "the flow file lists other bundles than the outbound holds";
        for (std::size_t i = 0; i < packets_.size(); ++i) {
            EXPECT_EQ(unpacked.count(packets_[i]), 1u) << "packet " << i << " is not unpacked once, byte for byte";
        }
        EXPECT_EQ(unpacked.size(), packets_.size());
        if (!toss) return;
        for (const std::string& p : seen.problems) ADD_FAILURE() << p;
        EXPECT_EQ(exactly_once(seen, mail_.tokens), "");
        EXPECT_EQ(seen.crashmail_read, static_cast<int>(mail_.tokens.size()));
    }

    TempDir t_;
    std::string src_ = t_ / "tosser";
    std::string dst_ = t_ / "outb";
    MailWriter mail_{"names", 0};
    std::vector<std::string> packets_;  // every packet put into a bundle
    int checks_ = 0;
};

// Today's bundle in the mailer's outbound holds a packet; the tosser's flow
// file names one or two bundles more of the same format, each with a packet.
// After the run every bundle of the node passes its tester, holds no member
// name twice and is listed in the node's flow file; unpacked, each bundle in
// a folder of its own, they give back every packet byte for byte, and
// crashmail reads every message once.
TEST_P(BundleMemberNames, EveryPacketReachesTheReceiver) {
    lay_out();
    RunResult r = run_tarnwick({t_ / "tw.cfg"}, t_.path(), {{"TARNWICK_FAULTS", MONDAY}});
    ASSERT_EQ(r.exit_code, 0) << r.err << read_file(t_ / "tw.log");
    check_received(true);
}

// The run killed at each call in turn (the sysop's clean-up after it), then
// a clean run: every packet unpacked once, byte for byte, whatever was
// renamed before the kill.
class KilledWithMemberNames : public BundleMemberNames {};

TEST_P(KilledWithMemberNames, AKilledRunLosesAndDoublesNothing) {
    lay_out();
    std::map<std::string, std::string> files;
    for (const std::string& dir : {src_, dst_}) {
        for (const std::string& name : list_dir(dir)) files[dir + "/" + name] = read_file(dir + "/" + name);
    }
    int killed = 0;
    for (int n = 1;; ++n) {
        SCOPED_TRACE("killed at call " + std::to_string(n));
        for (const std::string& dir : {src_, dst_}) {
            for (const std::string& name : list_dir(dir)) std::remove((dir + "/" + name).c_str());
        }
        for (const auto& [path, bytes] : files) write_file(path, bytes);
        RunResult r = run_tarnwick({t_ / "tw.cfg"}, t_.path(),
                                   {{"TARNWICK_FAULTS", "crash:" + std::to_string(n) + ";" + MONDAY}});
        if (r.signal != SIGKILL) {
            ASSERT_EQ(r.exit_code, 0) << r.err;
            break;
        }
        ++killed;
        clear_leftover_flags({src_, dst_});
        RunResult clean = run_tarnwick({t_ / "tw.cfg"}, t_.path(), {{"TARNWICK_FAULTS", MONDAY}});
        ASSERT_EQ(clean.exit_code, 0) << clean.err;
        check_received(false);
        if (HasFailure()) break;
        ASSERT_LT(n, 2000);
    }
    EXPECT_GT(killed, 0);
}

const ArcFormat FORMATS[] = {ArcFormat::Zip, ArcFormat::Arc, ArcFormat::Arj, ArcFormat::Lzh};

std::vector<Case> cases(bool one_name, std::vector<int> sources) {
    std::vector<Case> out;
    for (ArcFormat f : FORMATS) {
        for (int s : sources) out.push_back({f, s, one_name});
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(DifferentNames, BundleMemberNames, ::testing::ValuesIn(cases(false, {2})), case_name);
// Every member is 2e221b01.pkt: appended as it is, today's bundle would hold
// it two or three times and the unpackers would keep one.
INSTANTIATE_TEST_SUITE_P(OneName, BundleMemberNames, ::testing::ValuesIn(cases(true, {1, 2})), case_name);
// Two members renamed in the run that is killed.
INSTANTIATE_TEST_SUITE_P(OneName, KilledWithMemberNames, ::testing::ValuesIn(cases(true, {2})), case_name);

}  // namespace
