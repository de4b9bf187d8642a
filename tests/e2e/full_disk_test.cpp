// Full disks, for real: both outbounds on a small loop-mounted file system
// (tmpfs, and btrfs on a loop image: copy-on-write, so overwriting old bytes
// needs new space), filled so that the run meets the end of the space at each
// point of its work. After every run each destination file is either as it
// was or complete, the source is where the exit code says, and no busy flag
// is released over a file that is not whole; once space is free again the
// next run moves everything exactly once.
#include <gtest/gtest.h>

#include <sys/statvfs.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "support/ftn_files.h"
#include "support/peer_tools.h"
#include "support/test_support.h"

namespace {

struct Disk {
    const char* name;
    bool btrfs;
};

void PrintTo(const Disk& d, std::ostream* os) {
    *os << d.name;
}

// One kind of move: the files before, and how a destination file is whole.
struct Move {
    const char* what;
    const char* dest_name;
    std::string dest;    // the destination file before
    std::string source;  // the source file
    const char* source_name;
    std::string merged;  // the destination file after an undisturbed run
};

std::vector<Move> moves() {
    std::vector<std::string> many;
    for (int i = 1; i <= 400; ++i) many.push_back("new-" + std::to_string(i));
    std::vector<std::string> both = {"old-1", "old-2"};
    both.insert(both.end(), many.begin(), many.end());
    std::string lines;
    for (int i = 1; i <= 3000; ++i) lines += "/files/new-" + std::to_string(i) + ".txt\n";
    std::string reqs;
    for (int i = 1; i <= 3000; ++i) reqs += "file-" + std::to_string(i) + ".zip\n";
    return {
        {"packet", "00010002.out", packet_of({"old-1", "old-2"}), packet_of(many), "00010002.out", packet_of(both)},
        {"flow", "00010002.flo", "/files/old.txt\n", lines, "00010002.flo", "/files/old.txt\n" + lines},
        {"request", "00010002.req", "old.zip\n", reqs, "00010002.req", "old.zip\n" + reqs},
    };
}

class FullDisk : public ::testing::TestWithParam<Disk> {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
        make_dir(mnt_);
        std::string cmd;
        if (GetParam().btrfs) {
            if (!have_program("mkfs.btrfs")) GTEST_SKIP() << "btrfs-progs missing (tests/run-all.sh installs it)";
            cmd = "truncate -s 120M '" + img_ + "' && mkfs.btrfs -q '" + img_ + "' && mount -o loop '" + img_ +
                  "' '" + mnt_ + "'";
        } else {
            cmd = "mount -t tmpfs -o size=2m tmpfs '" + mnt_ + "'";
        }
        RunResult r = run_shell(cmd + " 2>&1");
        if (r.exit_code != 0) GTEST_SKIP() << "the machine refused the mount: " << r.out;
        mounted_ = true;
    }
    void TearDown() override {
        if (mounted_) (void)run_shell("umount '" + mnt_ + "'");
    }

    // Free bytes on the mounted file system.
    long long free_bytes() {
        ::sync();
        struct statvfs v;
        if (::statvfs(mnt_.c_str(), &v) != 0) return -1;
        return static_cast<long long>(v.f_bavail) * static_cast<long long>(v.f_frsize);
    }

    // Fills the disk up to leave about `room` bytes free, with a filler file.
    void fill_to(long long room) {
        std::string filler = mnt_ + "/filler";
        std::remove(filler.c_str());
        long long want = free_bytes() - room;
        if (want > 0) (void)run_shell("head -c " + std::to_string(want) + " /dev/zero > '" + filler + "' 2>/dev/null");
        ::sync();
    }

    void lay_out(const Move& m) {
        for (const std::string& d : {mnt_ + "/src", mnt_ + "/dst"}) {
            (void)run_shell("rm -rf '" + d + "'");
            make_dir(d);
        }
        write_file(mnt_ + "/dst/" + m.dest_name, m.dest);
        write_file(mnt_ + "/src/" + m.source_name, m.source);
        write_file(t_ / "tarnwick.cfg", "LOG " + t_ / "tw.log\nNOWAIT\nCOPY 1 " + mnt_ + "/src " + mnt_ + "/dst\n");
    }

    TempDir t_;
    std::string mnt_ = t_ / "mnt";
    std::string img_ = t_ / "disk.img";
    bool mounted_ = false;
};

TEST_P(FullDisk, EveryFillLevelLeavesEachFileWholeOrAsItWas) {
    for (const Move& m : moves()) {
        SCOPED_TRACE(m.what);
        int levels = 0, merged = 0, refused = 0;
        // From no room at all to more than the move needs, in steps.
        long long need = static_cast<long long>(m.source.size()) + 64 * 1024;
        for (long long room = 0; room <= need; room += need / 24) {
            std::string where = std::string(m.what) + " with " + std::to_string(room) + " bytes free";
            lay_out(m);
            fill_to(room);
            RunResult r = run_tarnwick({}, t_.path(), {}, 60);
            ++levels;
            std::string dest = read_file(mnt_ + "/dst/" + m.dest_name);
            bool src_left = file_exists(mnt_ + "/src/" + m.source_name);
            bool whole = dest == m.dest || dest == m.merged;
            bool flags = file_exists(mnt_ + "/dst/00010002.bsy");
            EXPECT_TRUE(whole || flags) << where << ": a damaged destination without its flag\n" << r.err;
            if (dest == m.merged) {
                ++merged;
                EXPECT_FALSE(src_left) << where;
                EXPECT_EQ(r.exit_code, 0) << where << "\n" << r.err;
            } else {
                ++refused;
                EXPECT_TRUE(read_file(mnt_ + "/src/" + m.source_name) == m.source) << where << ": the source is gone";
                EXPECT_EQ(r.exit_code, 255) << where << "\n" << r.err;
            }
            if (m.what == std::string("packet") && !flags) {
                PacketCheck p = check_packet(dest);
                EXPECT_TRUE(p.ok) << where << ": " << p.error;
            }
            // Space again (and the flags a failed undo kept cleared, as the
            // README says): the next run moves it all exactly once.
            std::remove((mnt_ + "/filler").c_str());
            for (const std::string& d : {mnt_ + "/src", mnt_ + "/dst"}) std::remove((d + "/00010002.bsy").c_str());
            RunResult again = run_tarnwick({}, t_.path(), {}, 60);
            EXPECT_EQ(again.exit_code, 0) << where << "\n" << again.err;
            EXPECT_TRUE(read_file(mnt_ + "/dst/" + m.dest_name) == m.merged) << where << ": not moved once";
            EXPECT_TRUE(list_dir(mnt_ + "/src").empty()) << where;
            if (HasFailure()) return;
        }
        std::printf("[ full disk %s %s ] %d fill levels: %d moved, %d left in the source\n", GetParam().name, m.what,
                    levels, merged, refused);
        EXPECT_GT(refused, 0) << "no level was too full";
        EXPECT_GT(merged, 0) << "no level had room";
    }
}

// A flow file whose "#" line moves a bundle into today's bundle of each
// format: the flow file and the bundle are each as they were or as an
// undisturbed run leaves them, on every fill level; or the bundle could not
// be placed and stays in the source, listed as written, to be sent from
// there (the destination bundle as it was).
TEST_P(FullDisk, BundlesOfEveryFormatStayWholeOrAsTheyWere) {
    // Monday 5 January 2026, 12:00 UTC: today's bundles end in ".mo".
    const std::map<std::string, std::string> env = {{"TARNWICK_FAULTS", "clock=1767614400"}, {"TZ", "UTC0"}};
    for (BundleFormat fmt : {BundleFormat::Arc, BundleFormat::Arj, BundleFormat::Lzh, BundleFormat::Zip}) {
        if (!peers::have_archiver(fmt)) continue;
        SCOPED_TRACE(peers::format_name(fmt));
        std::map<std::string, std::string> old_members, new_members;
        for (int i = 1; i <= 3; ++i) old_members["old" + std::to_string(i) + ".pkt"] = packet_of({"old"});
        for (int i = 1; i <= 40; ++i) {
            new_members["new" + std::to_string(i) + ".pkt"] = packet_of({"new-" + std::to_string(i)}) +
                                                             std::string(3000, static_cast<char>('a' + i % 26));
        }
        std::string why;
        std::string staged = t_ / (std::string("staged-") + peers::format_name(fmt));
        make_dir(staged);
        ASSERT_TRUE(make_bundle(fmt, staged + "/old.bin", old_members, &why)) << why;
        ASSERT_TRUE(make_bundle(fmt, staged + "/new.bin", new_members, &why)) << why;
        std::string old_bundle = read_file(staged + "/old.bin");
        std::string new_bundle = read_file(staged + "/new.bin");
        auto lay = [&] {
            for (const std::string& d : {mnt_ + "/src", mnt_ + "/dst"}) {
                (void)run_shell("rm -rf '" + d + "'");
                make_dir(d);
            }
            write_file(mnt_ + "/dst/00010002.mo0", old_bundle);
            write_file(mnt_ + "/dst/00010002.flo", "#" + mnt_ + "/dst/00010002.mo0\n");
            write_file(mnt_ + "/src/00010002.tu3", new_bundle);
            write_file(mnt_ + "/src/00010002.flo", "#" + mnt_ + "/src/00010002.tu3\n/files/new.txt\n");
            write_file(t_ / "tarnwick.cfg", "LOG " + t_ / "tw.log\nNOWAIT\nCOPY 1 " + mnt_ + "/src " + mnt_ + "/dst\n");
        };
        // The undisturbed run's destination.
        lay();
        RunResult ref = run_tarnwick({}, t_.path(), env, 60);
        ASSERT_EQ(ref.exit_code, 0) << ref.err;
        std::string merged_bundle = read_file(mnt_ + "/dst/00010002.mo0");
        std::string merged_flow = read_file(mnt_ + "/dst/00010002.flo");
        ASSERT_NE(merged_bundle, old_bundle);
        int levels = 0, merged = 0, refused = 0, unplaced_count = 0;
        long long need = static_cast<long long>(new_bundle.size()) + 64 * 1024;
        for (long long room = 0; room <= need; room += need / 16) {
            std::string where = std::to_string(room) + " bytes free";
            lay();
            fill_to(room);
            RunResult r = run_tarnwick({}, t_.path(), env, 60);
            ++levels;
            std::string bundle = read_file(mnt_ + "/dst/00010002.mo0");
            std::string flow = read_file(mnt_ + "/dst/00010002.flo");
            bool flags = file_exists(mnt_ + "/dst/00010002.bsy");
            std::string old_flow = "#" + mnt_ + "/dst/00010002.mo0\n";
            std::string unplaced_flow = old_flow + "#" + mnt_ + "/src/00010002.tu3\n/files/new.txt\n";
            bool unplaced = bundle == old_bundle && flow == unplaced_flow;
            bool whole = unplaced || ((bundle == old_bundle || bundle == merged_bundle) &&
                                      (flow == old_flow || flow == merged_flow));
            EXPECT_TRUE(whole || flags) << where << ": a damaged destination without its flag\n" << r.err;
            if (unplaced) {
                ++unplaced_count;
                EXPECT_EQ(list_dir(mnt_ + "/src"), std::vector<std::string>{"00010002.tu3"}) << where;
                EXPECT_TRUE(read_file(mnt_ + "/src/00010002.tu3") == new_bundle) << where;
                EXPECT_EQ(r.exit_code, 0) << where << "\n" << r.err;
                std::remove((mnt_ + "/filler").c_str());
                if (HasFailure()) return;
                continue;
            }
            if (bundle == merged_bundle && flow == merged_flow) {
                ++merged;
                EXPECT_TRUE(list_dir(mnt_ + "/src").empty()) << where;
                EXPECT_EQ(r.exit_code, 0) << where << "\n" << r.err;
            } else {
                ++refused;
                EXPECT_TRUE(read_file(mnt_ + "/src/00010002.tu3") == new_bundle) << where << ": the bundle is gone";
                EXPECT_EQ(r.exit_code, 255) << where << "\n" << r.err;
            }
            std::remove((mnt_ + "/filler").c_str());
            for (const std::string& d : {mnt_ + "/src", mnt_ + "/dst"}) std::remove((d + "/00010002.bsy").c_str());
            RunResult again = run_tarnwick({}, t_.path(), env, 60);
            EXPECT_EQ(again.exit_code, 0) << where << "\n" << again.err;
            EXPECT_TRUE(read_file(mnt_ + "/dst/00010002.mo0") == merged_bundle) << where << ": not moved once";
            EXPECT_TRUE(list_dir(mnt_ + "/src").empty()) << where;
            if (HasFailure()) return;
        }
        std::printf("[ full disk %s %s bundle ] %d fill levels: %d moved, %d left in the source, %d sent from "
                    "the source\n",
                    GetParam().name, peers::format_name(fmt), levels, merged, refused, unplaced_count);
        EXPECT_GT(refused + unplaced_count, 0) << "no level was too full";
        EXPECT_GT(merged, 0) << "no level had room";
    }
}

INSTANTIATE_TEST_SUITE_P(Disks, FullDisk, ::testing::Values(Disk{"tmpfs", false}, Disk{"btrfs", true}),
                         [](const ::testing::TestParamInfo<Disk>& p) { return std::string(p.param.name); });

}  // namespace
