// Crash sweeps: the built program is killed at its 1st, 2nd, 3rd ... platform
// call while it moves one kind of outbound file; after the sysop's clean-up a
// clean run must leave every message, line and member in the destination
// exactly once, in files that pass their readers. The same sweep runs again
// with a simulated power cut at each call: what was not synced is lost first.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>

#include "platform/dos.h"
#include "support/crash_support.h"
#include "support/ftn_files.h"
#include "support/test_support.h"

namespace {

// Monday 5 January 2026, 12:00 UTC: today's bundles end in ".mo".
constexpr const char* CLOCK = "clock=1767614400";
constexpr int MAX_CRASH_POINTS = 20000;

const char* CONFIG =
    "COPY 2 C:\\SRC C:\\DST\n"
    "NOWAIT\n"
    "TASK 7\n"
    "FLAGS C:\\FLAGS\n";

// One thing that must arrive: its inventory key, and the text that shows it
// lying in a folder (to tell whether a kill fell in the commit window).
struct Item {
    std::string key;
    std::string token;
};

// A fixture: files under src/ and dst/ (text files may name "@SRC@" and
// "@DST@", the host folders of the copy), and what must arrive.
struct Fixture {
    std::map<std::string, std::string> files;  // "src/name" or "dst/name" -> bytes
    std::map<std::string, std::pair<BundleFormat, std::map<std::string, std::string>>> bundles;
    std::vector<Item> items;
};

void add_messages(Fixture& f, const std::string& file, const std::string& prefix, int n) {
    std::vector<std::string> subjects;
    for (int i = 1; i <= n; ++i) {
        subjects.push_back(prefix + "-" + std::to_string(i));
        f.items.push_back({"msg:" + subjects.back(), lower(subjects.back())});
    }
    f.files[file] = packet_of(subjects);
}

void add_bundle(Fixture& f, const std::string& file, BundleFormat fmt, const std::string& prefix, int n) {
    std::map<std::string, std::string> members;
    for (int i = 1; i <= n; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "%.4s%04d.pkt", prefix.c_str(), i);
        members[name] = packet_of({prefix + "-member-" + std::to_string(i)});
        f.items.push_back({std::string("member:") + name, name});
    }
    f.bundles[file] = {fmt, members};
}

void add_lines(Fixture& f, const std::string& file, const std::string& kind, const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& l : lines) {
        text += l + "\r\n";
        // Bundle lines are counted by the bundle they name; "~" marks a line
        // binkd has sent.
        if (l[0] != '#' && l[0] != '~') f.items.push_back({kind + lower(l), lower(l)});
    }
    f.files[file] += text;
}

// Drops items listed twice (a line in both flow files arrives once).
void unique_items(Fixture& f) {
    std::set<std::string> seen;
    std::vector<Item> kept;
    for (const Item& i : f.items) {
        if (seen.insert(i.key).second) kept.push_back(i);
    }
    f.items = kept;
}

Fixture packet_append() {
    Fixture f;
    add_messages(f, "dst/00010002.out", "dest-pkt", 3);
    add_messages(f, "src/00010002.out", "src-pkt", 3);
    add_messages(f, "src/00010003.out", "new-pkt", 2);  // into a new destination packet
    return f;
}

Fixture flow_with_bundle(BundleFormat dest_fmt, BundleFormat src_fmt, std::vector<std::string> dest_bundles) {
    Fixture f;
    add_bundle(f, "dst/00010002.mo0", dest_fmt, "dmem", 2);
    add_bundle(f, "src/00010002.tu3", src_fmt, "smem", 3);
    add_lines(f, "dst/00010002.flo", "line:", {"#@DST@/00010002.mo0", "/files/old.txt"});
    add_lines(f, "src/00010002.flo", "line:", {"/files/new.txt", "#@SRC@/00010002.tu3", "^/files/kill.tic", "/files/old.txt"});
    for (const std::string& b : dest_bundles) f.items.push_back({"bundle:" + b, "@none@"});
    unique_items(f);
    return f;
}

// Today's empty bundle (binkd sent it and truncated it) is deleted and the
// next digit copied whole; another day's empty bundle is swept at start-up.
Fixture empty_bundle_replaced() {
    Fixture f;
    f.files["dst/00010002.mo0"] = "";
    f.files["dst/00010002.tu0"] = "";
    add_lines(f, "dst/00010002.flo", "line:", {"~@DST@/00010002.mo0", "/files/old.txt"});
    add_bundle(f, "src/00010002.tu3", BundleFormat::Zip, "smem", 3);
    add_lines(f, "src/00010002.flo", "line:", {"/files/new.txt", "#@SRC@/00010002.tu3"});
    f.items.push_back({"bundle:00010002.mo1", "@none@"});
    unique_items(f);
    return f;
}

Fixture request_merge() {
    Fixture f;
    add_lines(f, "dst/00010002.req", "req:", {"files.lst", "magic"});
    add_lines(f, "src/00010002.req", "req:", {"nodelist.zip", "files.lst", "areas.lst"});
    unique_items(f);
    return f;
}

Fixture flavour_rename() {
    Fixture f;
    add_messages(f, "dst/00010002.hut", "hold-pkt", 2);
    add_messages(f, "src/00010002.cut", "crash-pkt", 2);
    add_lines(f, "dst/00010002.hlo", "line:", {"/files/held.txt"});
    add_lines(f, "src/00010002.clo", "line:", {"/files/urgent.txt", "/files/held.txt"});
    unique_items(f);
    return f;
}

struct SweepCase {
    const char* name;
    std::function<Fixture()> build;
};

const SweepCase CASES[] = {
    {"PacketAppend", packet_append},
    {"FlowBundleArc", [] { return flow_with_bundle(BundleFormat::Arc, BundleFormat::Arc, {"00010002.mo0"}); }},
    {"FlowBundleArj", [] { return flow_with_bundle(BundleFormat::Arj, BundleFormat::Arj, {"00010002.mo0"}); }},
    {"FlowBundleLzh", [] { return flow_with_bundle(BundleFormat::Lzh, BundleFormat::Lzh, {"00010002.mo0"}); }},
    {"FlowBundleZip", [] { return flow_with_bundle(BundleFormat::Zip, BundleFormat::Zip, {"00010002.mo0"}); }},
    {"EmptyBundleReplaced", empty_bundle_replaced},
    {"RequestMerge", request_merge},
    {"FlavourRename", flavour_rename},
    {"FormatMismatchCopy",
     [] { return flow_with_bundle(BundleFormat::Arc, BundleFormat::Zip, {"00010002.mo0", "00010002.mo1"}); }},
};

void PrintTo(const SweepCase& c, std::ostream* os) {
    *os << c.name;
}

bool missing_archiver(const Fixture& f) {
    for (const auto& [file, b] : f.bundles) {
        if (!peers::have_archiver(b.first)) return true;
    }
    return false;
}

std::map<std::string, std::string> run_env(const std::string& top, const std::string& faults) {
    // The fixed clock is a Monday in UTC: keep the run's local time there too.
    return {{"TARNWICK_DRIVE_C", top}, {"TARNWICK_FAULTS", faults}, {"TZ", "UTC0"}};
}

struct Figures {
    int tried = 0;
    int recovered = 0;
    int duplicated = 0;   // crash points after which something arrived twice (must stay 0)
    int rolled_back = 0;  // crash points whose journal a later run undid
    Cleared cleared;
};

// What one crash point came to.
struct Attempt {
    bool finished = false;      // a run went past its last call without being killed
    bool journal_left = false;  // the first killed run left a journal
    bool rolled_back = false;
    int duplicates = 0;         // items that arrived twice
    Cleared cleared;
    std::vector<std::string> bad;
    std::string log;
};

void PrintTo(const struct SweepCase& c, std::ostream* os);

class CrashSweep : public ::testing::TestWithParam<SweepCase> {
protected:
    // Builds the fixture once; each crash point gets a copy of it.
    void SetUp() override {
        fixture_ = GetParam().build();
        if (missing_archiver(fixture_)) GTEST_SKIP() << "archivers missing";
        for (const char* d : {"src", "dst", "flags"}) make_dir(template_ / d);
        for (const auto& [file, bytes] : fixture_.files) write_file(template_ / file, bytes);
        for (const auto& [file, b] : fixture_.bundles) {
            std::string why;
            ASSERT_TRUE(make_bundle(b.first, template_ / file, b.second, &why)) << why;
        }
        write_file(template_ / "tarnwick.cfg", CONFIG);
    }

    // A fresh copy of the fixture in top.
    void lay_out(const TempDir& top) {
        copy_fixture(template_.path(), top.path(), {{"@SRC@", top / "src"}, {"@DST@", top / "dst"}});
    }

    // Checks the outbounds after the clean run; in_window holds the keys whose
    // kill fell after the destination held them while the source still did
    // (named in a failure). Returns the failures (empty when recovered) and
    // counts the duplicates, every one a failure.
    std::vector<std::string> check_outcome(const TempDir& top, const std::set<std::string>& in_window, int* dups) {
        std::vector<std::string> bad;
        Inventory inv = take_inventory(top / "dst");
        for (const std::string& e : inv.errors) bad.push_back("corrupt: " + e);
        for (const std::string& l : inv.leftovers) bad.push_back("left in destination: " + l);
        std::set<std::string> expected;
        for (const Item& item : fixture_.items) {
            expected.insert(item.key);
            int n = inv.counts.count(item.key) ? inv.counts.at(item.key) : 0;
            if (n == 1) continue;
            if (n > 1) ++*dups;
            bad.push_back(item.key + " arrived " + std::to_string(n) + " times" +
                          (in_window.count(item.key) ? " (in the commit window)" : ""));
        }
        for (const auto& [key, n] : inv.counts) {
            if (!expected.count(key)) bad.push_back("unexpected " + key + " x" + std::to_string(n));
        }
        // The files an undisturbed run leaves, no more and no fewer (an empty
        // bundle left behind, or one under another digit, would show here).
        if (!reference_.empty() && list_dir(top / "dst") != reference_) {
            std::string names;
            for (const std::string& n : list_dir(top / "dst")) names += " " + n;
            bad.push_back("destination holds" + names);
        }
        for (const std::string& name : list_dir(top / "src")) bad.push_back("left in source: " + name);
        for (const std::string& name : list_dir(top / "flags")) bad.push_back("left in flags: " + name);
        return bad;
    }

    // The fault plan that ends a run at its n-th call: a kill, or a power cut
    // that loses what was not synced, each file keeping its first keep writes.
    static std::string crash_plan(bool power, int n, int keep) {
        if (!power) return "crash:" + std::to_string(n);
        return "powercut:" + std::to_string(n) + ":any:keep=" + std::to_string(keep);
    }

    // One fixture copy: the run killed at its first_crash-th call, the
    // sysop's clean-up, then (second_crash > 0) the next run killed at its
    // second_crash-th call and cleaned up after, then a clean run, checked.
    Attempt attempt(int first_crash, int second_crash, bool power = false, int keep = 0) {
        Attempt a;
        TempDir top;
        lay_out(top);
        std::set<std::string> in_window;
        int crashes[2] = {first_crash, second_crash};
        for (int i = 0; i < 2 && crashes[i] > 0; ++i) {
            RunResult r = run_tarnwick({}, top.path(),
                                       run_env(top.path(), crash_plan(power, crashes[i], keep) + ";" + CLOCK));
            if (r.err.find("Interrupted run undone") != std::string::npos) a.rolled_back = true;
            if (r.signal != SIGKILL) {
                // Past the run's last call: it went through undisturbed.
                a.finished = true;
                if (r.exit_code != 0) a.bad.push_back("exit code " + std::to_string(r.exit_code));
                if (i == 0) {
                    std::vector<std::string> bad = check_outcome(top, in_window, &a.duplicates);
                    a.bad.insert(a.bad.end(), bad.begin(), bad.end());
                }
                a.log = r.err;
                return a;
            }
            // In the destination and still in the source (a claim counts).
            bool journal = !journals_in(top / "dst").empty();
            if (i == 0) a.journal_left = journal;
            std::string src_text = folder_text(top / "src");
            std::string dst_text = folder_text(top / "dst");
            for (const Item& item : fixture_.items) {
                if (!journal && src_text.find(item.token) != std::string::npos &&
                    dst_text.find(item.token) != std::string::npos) {
                    in_window.insert(item.key);
                }
            }
            a.cleared += clear_leftover_flags({top / "src", top / "dst", top / "flags"});
        }
        RunResult clean = run_tarnwick({}, top.path(), run_env(top.path(), CLOCK));
        if (clean.err.find("Interrupted run undone") != std::string::npos) a.rolled_back = true;
        a.bad = check_outcome(top, in_window, &a.duplicates);
        if (clean.exit_code != 0) a.bad.push_back("clean run exit code " + std::to_string(clean.exit_code));
        a.log = clean.err;
        return a;
    }

    Fixture fixture_;
    TempDir template_;
    std::vector<std::string> reference_;  // the destination's names after an undisturbed run

    void sweep(bool power);
};

// The choices of how many unsynced changes each file keeps at a power cut,
// tried at crash point n: by default one, none at odd points and the first
// at even ones; TARNWICK_POWERCUT_KEEPS="0,1,2,..." tries each listed one at
// every point (the long sweep).
std::vector<int> keeps_at(int n) {
    const char* list = std::getenv("TARNWICK_POWERCUT_KEEPS");
    if (list == nullptr || *list == '\0') return {n % 2 == 0 ? 1 : 0};
    std::vector<int> keeps;
    for (const char* p = list; *p != '\0';) {
        keeps.push_back(std::atoi(p));
        while (*p != '\0' && *p != ',') ++p;
        if (*p == ',') ++p;
    }
    return keeps;
}

// Each crash point, killed or cut.
void CrashSweep::sweep(bool power) {
    Figures first, second;
    std::vector<std::string> failures;
    auto tally = [&](Figures& fig, const Attempt& a, const std::string& where) {
        ++fig.tried;
        fig.cleared += a.cleared;
        if (a.rolled_back) ++fig.rolled_back;
        if (a.duplicates > 0) ++fig.duplicated;
        if (a.bad.empty()) {
            ++fig.recovered;
        } else if (failures.size() < 5) {
            std::string all;
            for (const std::string& b : a.bad) all += "\n    " + b;
            failures.push_back(where + ":" + all + "\n  clean run log:\n" + a.log);
        }
    };

    {
        TempDir top;
        lay_out(top);
        RunResult r = run_tarnwick({}, top.path(), run_env(top.path(), CLOCK));
        ASSERT_EQ(r.exit_code, 0) << r.err;
        int dups = 0;
        std::vector<std::string> bad = check_outcome(top, {}, &dups);
        ASSERT_TRUE(bad.empty()) << "undisturbed run: " << bad.front() << "\n" << r.err;
        reference_ = list_dir(top / "dst");
    }

    // Every call of the run in turn.
    int last_with_journal = 0;
    int n = 1;
    bool finished = false;
    for (; n <= MAX_CRASH_POINTS && !finished; ++n) {
        for (int keep : power ? keeps_at(n) : std::vector<int>{0}) {
            Attempt a = attempt(n, 0, power, keep);
            if (a.finished) {
                EXPECT_TRUE(a.bad.empty()) << "uninterrupted run: " << a.bad.front();
                finished = true;
                break;
            }
            if (a.journal_left) last_with_journal = n;
            tally(first, a, "crash point " + std::to_string(n) + (power ? ", keep " + std::to_string(keep) : ""));
        }
    }
    ASSERT_LE(n, MAX_CRASH_POINTS) << "the run never got past its calls";

    // The run that rolls back the last journal, killed at each of its calls.
    if (last_with_journal > 0) {
        bool done = false;
        for (int m = 1; m <= MAX_CRASH_POINTS && !done; ++m) {
            for (int keep : power ? keeps_at(m) : std::vector<int>{0}) {
                Attempt a = attempt(last_with_journal, m, power, keep);
                if (a.finished) {
                    done = true;
                    break;
                }
                tally(second, a,
                      "crash point " + std::to_string(last_with_journal) + ", then " + std::to_string(m) +
                          (power ? ", keep " + std::to_string(keep) : ""));
            }
        }
    }

    std::printf("[ crash sweep %s%s ] crash points tried %d, recovered %d, duplicated %d (rolled back %d); "
                "recovery run killed at crash point %d: tried %d, recovered %d, duplicated %d; "
                "cleared %d busy flags, %d temporaries, %d task flags\n",
                GetParam().name, power ? ", power cut" : "", first.tried, first.recovered, first.duplicated, first.rolled_back, last_with_journal,
                second.tried, second.recovered, second.duplicated,
                first.cleared.busy_flags + second.cleared.busy_flags,
                first.cleared.temporaries + second.cleared.temporaries,
                first.cleared.task_flags + second.cleared.task_flags);
    RecordProperty("crash_points", first.tried);
    RecordProperty("recovered", first.recovered);
    RecordProperty("duplicated", first.duplicated);
    EXPECT_GT(first.tried, 10);
    EXPECT_GT(last_with_journal, 0) << "no crash point left a journal";
    EXPECT_EQ(first.recovered, first.tried);
    EXPECT_EQ(second.recovered, second.tried);
    EXPECT_EQ(first.duplicated, 0);
    EXPECT_EQ(second.duplicated, 0);
    for (const std::string& f : failures) ADD_FAILURE() << f;
}

TEST_P(CrashSweep, EveryCrashPointRecovers) {
    sweep(false);
}

TEST_P(CrashSweep, EveryPowerCutRecovers) {
    sweep(true);
}

INSTANTIATE_TEST_SUITE_P(Operations, CrashSweep, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<SweepCase>& p) { return std::string(p.param.name); });

// The readers the sweep relies on must refuse what a kill can leave: files cut
// short, or missing their end marker.
TEST(CrashSweepReaders, CutFilesFailTheirReaders) {
    TempDir dir;
    std::string pkt = packet_of({"one", "two"});
    ASSERT_TRUE(check_packet(pkt).ok);
    for (std::size_t cut : {std::size_t{1}, std::size_t{2}, std::size_t{10}, pkt.size() - 58}) {
        EXPECT_FALSE(check_packet(pkt.substr(0, pkt.size() - cut)).ok) << "packet cut by " << cut;
    }
    EXPECT_FALSE(check_packet(pkt + "x").ok) << "bytes behind the end marker";

    for (BundleFormat fmt : {BundleFormat::Arc, BundleFormat::Arj, BundleFormat::Lzh, BundleFormat::Zip}) {
        if (!peers::have_archiver(fmt)) continue;
        std::string path = dir / (std::string("00010002.mo") + static_cast<char>('0' + static_cast<int>(fmt)));
        std::string why;
        ASSERT_TRUE(make_bundle(fmt, path, {{"aaaa0001.pkt", pkt}, {"bbbb0002.pkt", pkt}}, &why)) << why;
        BundleCheck whole = check_bundle(path);
        ASSERT_TRUE(whole.ok) << peers::format_name(fmt) << ": " << whole.error;
        EXPECT_EQ(whole.members, (std::vector<std::string>{"aaaa0001.pkt", "bbbb0002.pkt"})) << peers::format_name(fmt);
        std::string bytes = read_file(path);
        for (std::size_t cut : {std::size_t{1}, std::size_t{5}, bytes.size() / 2}) {
            write_file(path, bytes.substr(0, bytes.size() - cut));
            EXPECT_FALSE(check_bundle(path).ok) << peers::format_name(fmt) << " cut by " << cut;
        }
    }
}

}  // namespace

// A run killed half-way through a packet of several blocks, whose source flag
// stays (nobody cleared it) while its destination flag went (binkd's
// kill-old-bsy removes old flags in its outbound): binkd would now send the
// half-written packet. The next run can take the destination flag, and must
// roll the destination back with it, though the node stays busy.
TEST(CrashSweepStaleFlags, DestinationRolledBackWhileTheSourceFlagStays) {
    std::vector<std::string> big;
    // Over one copy block (256 KiB), so that the copy takes several writes.
    for (int i = 1; i <= 5000; ++i) big.push_back("big-" + std::to_string(i));
    std::string dest_packet = packet_of({"old-1", "old-2"});
    std::string source_packet = packet_of(big);
    ASSERT_GT(source_packet.size(), 300000u);

    // The first crash point that leaves a packet cut short, with its journal.
    int cut_at = 0;
    for (int n = 1; n < 400 && cut_at == 0; ++n) {
        TempDir top;
        for (const char* d : {"src", "dst", "flags"}) make_dir(top / d);
        write_file(top / "dst/00010002.out", dest_packet);
        write_file(top / "src/00010002.out", source_packet);
        write_file(top / "tarnwick.cfg", CONFIG);
        RunResult r = run_tarnwick({}, top.path(), run_env(top.path(), "crash:" + std::to_string(n) + ";" + CLOCK));
        ASSERT_EQ(r.signal, SIGKILL) << "the run ended before its packet was cut";
        if (!check_packet(read_file(top / "dst/00010002.out")).ok && !journals_in(top / "dst").empty()) {
            cut_at = n;
            // The sysop is away: only binkd took the old destination flag away.
            ASSERT_TRUE(file_exists(top / "src/00010002.bsy"));
            std::remove((top / "dst/00010002.bsy").c_str());
            const std::string stale = read_file(top / "src/00010002.bsy");

            // While a living process holds the source flag (its lock), the
            // node is busy, but the destination is rolled back under the
            // destination flag all the same.
            {
                DosResult<DosFile> living = dos_open(top / "src/00010002.bsy", DOS_O_RDWR, DOS_SHARE_DENYNONE);
                ASSERT_TRUE(living.ok());
                ASSERT_EQ(dos_lock(living.value()), DosError::none);
                RunResult next = run_tarnwick({}, top.path(), run_env(top.path(), CLOCK));
                // The source lies under its claim, which is renamed back only
                // under the source flag: the journal stays, holding the claim.
                EXPECT_NE(next.err.find("Busy 00010002.TWJ"), std::string::npos) << next.err;
                EXPECT_NE(next.err.find("Interrupted run undone for 2:1/2"), std::string::npos) << next.err;
                EXPECT_TRUE(read_file(top / "dst/00010002.out") == dest_packet) << "the half-written packet is still there";
                EXPECT_EQ(journals_in(top / "dst").size(), 1u);
                EXPECT_TRUE(read_file(top / "src/00010002.ou$") == source_packet);
                EXPECT_FALSE(file_exists(top / "dst/00010002.bsy"));
                EXPECT_EQ(read_file(top / "src/00010002.bsy"), stale);
            }

            // Once it is gone, the killed run's flag is taken over and the
            // packet moves once, with nobody removing a file.
            RunResult last = run_tarnwick({}, top.path(), run_env(top.path(), CLOCK));
            EXPECT_EQ(last.exit_code, 0) << last.err;
            EXPECT_NE(last.err.find("Busy flag C:\\SRC\\00010002.BSY of an ended run taken over"), std::string::npos)
                << last.err;
            PacketCheck p = check_packet(read_file(top / "dst/00010002.out"));
            EXPECT_TRUE(p.ok) << p.error;
            EXPECT_EQ(p.subjects.size(), 5002u);
            EXPECT_TRUE(list_dir(top / "src").empty());
            EXPECT_EQ(list_dir(top / "dst"), std::vector<std::string>{"00010002.out"});
            EXPECT_TRUE(list_dir(top / "flags").empty());
        }
    }
    EXPECT_GT(cut_at, 0) << "no crash point cut the packet short";
}
