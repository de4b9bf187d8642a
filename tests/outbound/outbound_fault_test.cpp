// Faults injected at each call of a pass in turn, and a pass killed at each
// call in turn: no source is deleted unless its content is in the
// destination, no destination loses a byte, no flag or temporary is left.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "outbound/outbound_scan.h"
#include "platform/dos.h"
#include "platform/dos_path.h"
#include "platform/fault/dos_fault.h"
#include "support/outbound_fixture.h"
#include "support/packets.h"

namespace {

using Files = std::map<std::string, std::string>;  // name on disk -> bytes

// Runs fn in a child process that the seam kills at its nth platform call,
// as SIGKILL would: nothing of the child's clean-up happens. False when no
// child could be started.
template <typename Fn>
bool killed_at_call(long n, Fn fn) {
    std::fflush(nullptr);
    pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
        FaultPlan kill_at;
        kill_at.nth = static_cast<int>(n);
        kill_at.crash = true;
        fault_arm(kill_at);
        fn();
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return true;
}

struct Scenario {
    const char* what;
    OutboundKind kind;
    Files source;
    Files dest;
};

void PrintTo(const Scenario& s, std::ostream* os) {
    *os << s.what;
}

// What a folder holds for the scenario's kind: packet subjects in order per
// file, or the lines of every text file; bytes of anything that does not
// parse, so that a damaged file never passes for an intact one.
std::vector<std::string> content(const Files& files, OutboundKind kind) {
    std::vector<std::string> items;
    for (const auto& [name, bytes] : files) {
        if (kind == OutboundKind::packet) {
            Packet p;
            if (!read_packet(bytes, &p, nullptr)) {
                items.push_back("broken " + name);
                continue;
            }
            for (const PacketMessage& m : p.messages) items.push_back(m.subject);
        } else {
            std::size_t i = 0;
            while (i < bytes.size()) {
                std::size_t e = bytes.find_first_of("\r\n", i);
                if (e == std::string::npos) e = bytes.size();
                std::string line = bytes.substr(i, e - i);
                // Requests are one request in any letter case.
                if (kind == OutboundKind::request) {
                    for (char& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                }
                if (e > i) items.push_back(line);
                i = bytes.find_first_not_of("\r\n", e);
                if (i == std::string::npos) break;
            }
        }
    }
    std::sort(items.begin(), items.end());
    if (kind != OutboundKind::packet) items.erase(std::unique(items.begin(), items.end()), items.end());
    return items;
}

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b, OutboundKind kind) {
    a.insert(a.end(), b.begin(), b.end());
    std::sort(a.begin(), a.end());
    if (kind != OutboundKind::packet) a.erase(std::unique(a.begin(), a.end()), a.end());
    return a;
}

// What both sweeps share: the node's files put in place afresh before each
// pass, in a fresh run.
class SweepTest : public OutboundTest {
protected:
    // Empties both outbounds, writes the files given and starts a new run.
    void stage(const Files& source, const Files& dest) {
        for (const std::string& d : {src_dir(), dst_dir()}) {
            for (const std::string& n : list_dir(d)) std::remove((d + "/" + n).c_str());
        }
        for (const auto& [n, b] : source) write_file(src(n), b);
        for (const auto& [n, b] : dest) write_file(dst(n), b);
        fresh_run();
    }
    // A pass over one kind, as the run makes it: the journals left first.
    Outcome scan(OutboundKind kind) {
        (void)recover_journals(h_->run, entry);
        return scan_outbound(h_->run, entry, kind);
    }
};

class FaultSweepTest : public SweepTest, public ::testing::WithParamInterface<Scenario> {
protected:
    void stage() { SweepTest::stage(GetParam().source, GetParam().dest); }
    // The outbound files of a folder (flags, temporaries and journals aside).
    Files folder(const std::string& dir) const {
        Files f;
        for (const std::string& n : list_dir(dir)) {
            bool journal = n.size() > 4 && dos_lower(n.substr(n.size() - 4)) == ".twj";
            if (journal || is_flag_or_temporary(n)) continue;
            f[n] = read_file(dir + "/" + n);
        }
        return f;
    }
    Outcome pass() { return scan(GetParam().kind); }

    // Checks one faulted or killed pass; returns whether the source is still
    // there (so that the caller can run the pass again).
    bool check_after(const std::string& where, bool flags_may_stay = false) {
        const Scenario& s = GetParam();
        Files source_now = folder(src_dir());
        Files dest_now = folder(dst_dir());
        std::vector<std::string> before = content(s.dest, s.kind);
        std::vector<std::string> merged = joined(before, content(s.source, s.kind), s.kind);
        std::vector<std::string> now = content(dest_now, s.kind);
        if (!flags_may_stay) {
            EXPECT_TRUE(strays().empty()) << where << ": " << strays().front();
        }
        bool source_left = !source_now.empty();
        if (source_left) {
            // Under its own name, or its claim's (the next pass finishes it).
            bool same = source_now.size() == s.source.size();
            auto b = s.source.begin();
            for (auto a = source_now.begin(); same && a != source_now.end(); ++a, ++b) {
                same = a->second == b->second;
            }
            EXPECT_TRUE(same) << where << ": the source changed";
            EXPECT_TRUE(now == before || now == merged) << where << ": the destination holds neither state";
        } else {
            EXPECT_EQ(now, merged) << where << ": the source is gone but its content is not all there";
        }
        // No destination file lost a byte it had: each old file's bytes start
        // a file of the node (under its own or another flavour).
        for (const auto& [name, bytes] : s.dest) {
            bool kept = false;
            std::string keep = s.kind == OutboundKind::packet && bytes.size() > 2 ? bytes.substr(0, bytes.size() - 2) : bytes;
            for (const auto& [n2, b2] : dest_now) kept |= n2.substr(0, 8) == name.substr(0, 8) && b2.rfind(keep, 0) == 0;
            EXPECT_TRUE(kept) << where << ": the bytes of " << name << " were lost";
        }
        return source_left;
    }
};

// Every op a pass calls: a failed close or length, and a log line that
// cannot be written, must keep the mail as well as any other failure.
const std::vector<FaultOp> SWEPT = {FaultOp::Open,   FaultOp::Create, FaultOp::Read,   FaultOp::Write,
                                    FaultOp::Seek,   FaultOp::Truncate, FaultOp::Sync, FaultOp::Rename,
                                    FaultOp::Delete, FaultOp::Status, FaultOp::Search, FaultOp::Length,
                                    FaultOp::Close,  FaultOp::Stream};

TEST_P(FaultSweepTest, EveryFailingCallKeepsTheMail) {
    stage();
    fault_clear();
    fault_set_nosync(false);  // data syncs on, as in a run
    ASSERT_EQ(pass(), Outcome::moved);
    long counts[FAULT_OPS];
    for (FaultOp op : SWEPT) counts[static_cast<int>(op)] = fault_calls(op);
    // The ops the sweep is about are all on the pass's way.
    for (FaultOp op : {FaultOp::Write, FaultOp::Length, FaultOp::Close, FaultOp::Stream}) {
        ASSERT_GT(counts[static_cast<int>(op)], 0) << "op " << static_cast<int>(op);
    }
    ASSERT_TRUE(folder(src_dir()).empty());

    for (FaultOp op : SWEPT) {
        for (int disk_full = 0; disk_full < (op == FaultOp::Write ? 2 : 1); ++disk_full) {
            for (long n = 1; n <= counts[static_cast<int>(op)]; ++n) {
                std::string where = "op " + std::to_string(static_cast<int>(op)) + " call " + std::to_string(n) +
                                    (disk_full ? " (disk full)" : "");
                stage();
                fault_clear();
                fault_arm(disk_full ? short_plan(static_cast<int>(n), 1, "")
                                    : fail_plan(op, static_cast<int>(n), op == FaultOp::Open ? 13 : -1));
                (void)pass();
                fault_clear();
                // A refused delete of a flag leaves it; a refused delete of
                // the merged source's claim leaves it with its journal, and
                // the next pass deletes it without merging it again.
                bool refused_delete = op == FaultOp::Delete;
                bool source_left = check_after(where, refused_delete);
                if (refused_delete) {
                    remove_strays();
                    EXPECT_EQ(pass(), Outcome::moved) << where;
                    EXPECT_TRUE(folder(src_dir()).empty()) << where << ": the next pass left the source";
                    check_after(where + ", then the next pass");
                    if (HasFailure()) return;
                    continue;
                }
                if (source_left) {
                    EXPECT_EQ(pass(), Outcome::moved) << where;
                    EXPECT_TRUE(folder(src_dir()).empty()) << where << ": a clean pass left the source";
                    check_after(where + ", then a clean pass");
                }
                if (HasFailure()) return;
            }
        }
    }
}

// A pass killed at every call in turn; the next run (after the sysop cleared
// the dead run's busy flags) puts the node back and moves the mail once.
TEST_P(FaultSweepTest, APassKilledAtAnyCallIsPutRight) {
    stage();
    fault_clear();
    fault_set_nosync(false);  // data syncs on, as in a run
    ASSERT_EQ(pass(), Outcome::moved);
    long total = fault_calls(FaultOp::Any);
    ASSERT_GT(total, 10);
    for (long n = 1; n <= total; ++n) {
        std::string where = "killed at call " + std::to_string(n);
        stage();
        fault_clear();
        ASSERT_TRUE(killed_at_call(n, [this] { (void)pass(); }));
        remove_strays();
        // Right after the kill: a state of the node's files that the next run
        // can put right (the journal still lies beside them).
        const Scenario& s = GetParam();
        std::vector<std::string> names = list_dir(dst_dir());
        bool journal_left = std::any_of(names.begin(), names.end(), [](const std::string& f) {
            return f.size() > 4 && f.compare(f.size() - 4, 4, ".twj") == 0;
        });
        std::vector<std::string> before = content(s.dest, s.kind);
        std::vector<std::string> now = content(folder(dst_dir()), s.kind);
        bool merged_but_source_left = !folder(src_dir()).empty() && !journal_left && now != before &&
                                      now == joined(before, content(s.source, s.kind), s.kind);
        // A merged source is claimed and the commit record written before it
        // goes: no kill leaves it merged, in the source and without a journal.
        EXPECT_FALSE(merged_but_source_left) << where;
        EXPECT_EQ(pass(), Outcome::moved) << where;
        EXPECT_TRUE(folder(src_dir()).empty()) << where;
        check_after(where);
        if (HasFailure()) return;
    }
}

std::string pkt(std::initializer_list<const char*> tags, std::size_t size) {
    Packet p;
    for (const char* t : tags) p.messages.push_back(netmail(t, size));
    return make_packet(p);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FaultSweepTest,
    ::testing::Values(
        Scenario{"packet_renamed", OutboundKind::packet, {{"00010002.cut", pkt({"new 1", "new 2"}, 20000)}},
                 {{"00010002.hut", pkt({"old 1", "old 2"}, 3000)}}},
        Scenario{"packet_new", OutboundKind::packet, {{"00010002.out", pkt({"new 1"}, 100)}}, {}},
        Scenario{"flow_renamed", OutboundKind::flow, {{"00010002.clo", "/c\r\n/a\r\n^/d\r\n"}}, {{"00010002.flo", "/a\n/b"}}},
        Scenario{"request", OutboundKind::request, {{"00010002.req", "FILES\nNEWS\n"}}, {{"00010002.req", "files\n"}}},
        Scenario{"request_new", OutboundKind::request, {{"00010002.req", "FILES\n"}}, {}}),
    [](const auto& p) { return std::string(p.param.what); });

// A flow file that moves a bundle: under a failing call or a kill at any
// call, the bundle's bytes stay in the source until the destination lists a
// bundle holding them, and the destination's old bundle keeps its bytes.
class BundleSweepTest : public SweepTest {
protected:
    const std::string bundle = "bundle bytes, any format";
    void stage() {
        SweepTest::stage({{"0001000a.th3", bundle}, {"00010002.flo", "#" + src("0001000a.th3") + "\n/file\n"}},
                         {{"00010002.flo", "/old\n"}});
    }
    // The bundles the destination flow file lists that hold the source
    // bundle's bytes.
    int listed_copies() {
        int n = 0;
        std::string flow = read_file(dst("00010002.flo"));
        for (std::size_t at = flow.find('#'); at != std::string::npos; at = flow.find('#', at + 1)) {
            std::string path = flow.substr(at + 1, flow.find('\n', at) - at - 1);
            if (read_file(path) == bundle) ++n;
        }
        return n;
    }
    // The bundle is listed once at most, whenever the pass ended.
    void check(const std::string& where) {
        bool in_source = read_file(src("0001000a.th3")) == bundle;
        bool flow_left = file_exists(src("00010002.flo"));
        int listed = listed_copies();
        EXPECT_TRUE(in_source || listed >= 1) << where << ": the bundle is neither in the source nor listed";
        EXPECT_LE(listed, 1) << where;
        if (!flow_left) {
            EXPECT_GE(listed, 1) << where << ": the flow file is gone but its bundle is not listed";
        }
        std::string flow = read_file(dst("00010002.flo"));
        EXPECT_EQ(flow.rfind("/old\n", 0), 0u) << where << ": " << flow;
    }
    Outcome pass() { return scan(OutboundKind::flow); }
};

TEST_F(BundleSweepTest, EveryFailingCallKeepsTheBundle) {
    stage();
    fault_clear();
    fault_set_nosync(false);
    ASSERT_EQ(pass(), Outcome::moved);
    ASSERT_EQ(listed_copies(), 1);
    long counts[FAULT_OPS];
    for (FaultOp op : SWEPT) counts[static_cast<int>(op)] = fault_calls(op);
    for (FaultOp op : {FaultOp::Write, FaultOp::Length, FaultOp::Close, FaultOp::Stream}) {
        ASSERT_GT(counts[static_cast<int>(op)], 0) << "op " << static_cast<int>(op);
    }
    for (FaultOp op : SWEPT) {
        for (int disk_full = 0; disk_full < (op == FaultOp::Write ? 2 : 1); ++disk_full) {
            for (long n = 1; n <= counts[static_cast<int>(op)]; ++n) {
                std::string where = "op " + std::to_string(static_cast<int>(op)) + " call " + std::to_string(n) +
                                    (disk_full ? " (disk full)" : "");
                stage();
                fault_clear();
                fault_arm(disk_full ? short_plan(static_cast<int>(n), 1, "")
                                    : fail_plan(op, static_cast<int>(n), op == FaultOp::Open ? 13 : -1));
                (void)pass();
                fault_clear();
                check(where);
                if (op != FaultOp::Delete) {
                    EXPECT_TRUE(strays().empty()) << where;
                    if (file_exists(src("00010002.flo"))) {
                        (void)pass();
                        check(where + ", then a clean pass");
                        EXPECT_FALSE(file_exists(src("00010002.flo"))) << where;
                    }
                }
                if (HasFailure()) return;
            }
        }
    }
}

TEST_F(BundleSweepTest, APassKilledAtAnyCallKeepsTheBundle) {
    stage();
    fault_clear();
    fault_set_nosync(false);
    ASSERT_EQ(pass(), Outcome::moved);
    long total = fault_calls(FaultOp::Any);
    for (long n = 1; n <= total; ++n) {
        std::string where = "killed at call " + std::to_string(n);
        stage();
        fault_clear();
        ASSERT_TRUE(killed_at_call(n, [this] { (void)pass(); }));
        remove_strays();
        EXPECT_EQ(pass(), Outcome::moved) << where;
        check(where);
        if (HasFailure()) return;
    }
}

}  // namespace
