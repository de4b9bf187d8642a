// The fault seam's power cut: at the chosen call the process dies, and what
// was not synced is gone first (file data since its last sync, keeping the
// first K changes; folder entries since their folder's last sync, the names
// links give among them).
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <map>

#include "platform/dos.h"
#include "platform/fault/dos_fault.h"
#include "platform_fixture.h"
#include "support/test_support.h"

namespace {

// One run up to the cut and the folder expected after it. The steps get a function that turns a
// plain name into the DOS path, since the temporary folder is not known when the table is built.
struct PowerCutCase {
    const char* name;
    // How many unsynced changes to file data survive, counted from the oldest; 0 loses them all.
    int keep;
    // What the run does before the cut, on paths in DOS form below the folder.
    std::function<void(const std::function<std::string(const char*)>&)> steps;
    std::map<std::string, std::string> after;  // the folder's files after the cut
};

DosFile open_rw(const std::string& path, bool create = false) {
    DosResult<DosFile> f = dos_open(path, DOS_O_BINARY | DOS_O_RDWR | (create ? DOS_O_CREAT : 0u), DOS_SHARE_COMPAT);
    // The steps run in the child process of a death test, where a failed expectation would not
    // reach the parent. An abort ends the child by another signal than the expected SIGKILL, so a
    // broken setup cannot pass for a cut.
    if (!f.ok()) std::abort();
    return std::move(f.value());
}

void append(const DosFile& f, const std::string& bytes) {
    if (!dos_seek(f, 0, DOS_SEEK_END).ok()) std::abort();
    // A short write is treated as a failure too, as the expected contents count on whole appends.
    if (dos_write(f, bytes.data(), static_cast<int32_t>(bytes.size())).value() != static_cast<int32_t>(bytes.size())) {
        std::abort();
    }
}

// An unnamed file holding bytes, synced, then named path (as a busy flag is made).
DosFile named_unnamed(const std::string& path, const std::string& bytes) {
    DosResult<DosFile> f = dos_open_unnamed(path);
    if (!f.ok()) std::abort();
    // The bytes are synced before the name is given, so the two link cases differ in the folder's
    // sync alone.
    append(f.value(), bytes);
    if (dos_sync(f.value()) != DosError::none || dos_link(f.value(), path) != DosError::none) std::abort();
    return std::move(f.value());
}

void overwrite(const DosFile& f, int32_t at, const std::string& bytes) {
    if (!dos_seek(f, at, DOS_SEEK_SET).ok()) std::abort();
    (void)dos_write(f, bytes.data(), static_cast<int32_t>(bytes.size()));
}

// Every case starts from "old.pkt" holding "0123456789", on disk for good.
const PowerCutCase CASES[] = {
    {"UnsyncedAppendIsLost", 0, [](auto p) { append(open_rw(p("old.pkt")), "abc"); },
     {{"old.pkt", "0123456789"}}},
    {"SyncedAppendStays", 0,
     [](auto p) {
         // The sync stands between the two appends: "abc" is before it and stays, "def" comes
         // after it and is lost, although both go through one open file.
         DosFile f = open_rw(p("old.pkt"));
         append(f, "abc");
         (void)dos_sync(f);
         append(f, "def");
     },
     {{"old.pkt", "0123456789abc"}}},
    {"KeepsTheFirstChanges", 1,
     [](auto p) {
         // Three changes in a row without a sync. With one kept, the append of "abc" stays, while
         // the "XY" at offset 2 and the "def" are undone.
         DosFile f = open_rw(p("old.pkt"));
         append(f, "abc");
         overwrite(f, 2, "XY");
         append(f, "def");
     },
     {{"old.pkt", "0123456789abc"}}},
    {"OverwriteAndCutAreUndone", 0,
     [](auto p) {
         // The write at 8 runs past the ten bytes and makes "01234567XYZW", then the cut to 3
         // leaves "012". Undoing both has to bring back the old length as well as the old bytes.
         DosFile f = open_rw(p("old.pkt"));
         overwrite(f, 8, "XYZW");
         (void)dos_truncate(f, 3);
     },
     {{"old.pkt", "0123456789"}}},
    {"NewFileWithoutFolderSyncVanishes", 0,
     [](auto p) {
         // Syncing the file covers its data but not its entry in the folder, so the name goes and
         // the bytes with it.
         DosFile f = open_rw(p("new.pkt"), true);
         append(f, "new");
         (void)dos_sync(f);
     },
     {{"old.pkt", "0123456789"}}},
    {"NewFileWithFolderSyncButNoDataSyncIsEmpty", 0,
     [](auto p) {
         // The folder is synced while the file is still empty. The name is thus kept, and the
         // bytes written afterwards are not.
         DosFile f = open_rw(p("new.pkt"), true);
         (void)dos_sync_folder(p("new.pkt"));
         append(f, "new");
     },
     {{"old.pkt", "0123456789"}, {"new.pkt", ""}}},
    {"NewFileSyncedStays", 0,
     [](auto p) {
         DosFile f = open_rw(p("new.pkt"), true);
         append(f, "new");
         (void)dos_sync(f);
         (void)dos_sync_folder(p("new.pkt"));
     },
     {{"old.pkt", "0123456789"}, {"new.pkt", "new"}}},
    {"UnsyncedRenameGoesBack", 0, [](auto p) { (void)dos_rename(p("old.pkt"), p("old.out")); },
     {{"old.pkt", "0123456789"}}},
    {"SyncedRenameStays", 0,
     [](auto p) {
         (void)dos_rename(p("old.pkt"), p("old.out"));
         (void)dos_sync_folder(p("old.out"));
     },
     {{"old.out", "0123456789"}}},
    {"UnsyncedDeleteComesBackWithItsSyncedBytes", 0,
     [](auto p) {
         {
             // The inner block closes the file before the delete. Closing is no sync, so the file
             // comes back with "01" at its start and not "ZZ".
             DosFile f = open_rw(p("old.pkt"));
             overwrite(f, 0, "ZZ");
         }
         (void)dos_delete(p("old.pkt"));
     },
     {{"old.pkt", "0123456789"}}},
    {"SyncedDeleteStays", 0,
     [](auto p) {
         (void)dos_delete(p("old.pkt"));
         (void)dos_sync_folder(p("old.pkt"));
     },
     {}},
    {"RenameThenChangeUnderTheNewName", 0,
     [](auto p) {
         (void)dos_rename(p("old.pkt"), p("old.out"));
         // The sync belongs to the file and not to the name it was opened by: the rename is
         // undone, yet "abc" is found under the old name.
         DosFile f = open_rw(p("old.out"));
         append(f, "abc");
         (void)dos_sync(f);
     },
     {{"old.pkt", "0123456789abc"}}},
    {"UnsyncedLinkVanishes", 0, [](auto p) { DosFile f = named_unnamed(p("new.bsy"), "flag"); },
     {{"old.pkt", "0123456789"}}},
    {"SyncedLinkStays", 0,
     [](auto p) {
         DosFile f = named_unnamed(p("new.bsy"), "flag");
         (void)dos_sync_folder(p("new.bsy"));
     },
     {{"old.pkt", "0123456789"}, {"new.bsy", "flag"}}},
};

// Lets a failed check show the case by its name. It stands in the namespace of the type because
// googletest finds it through argument-dependent lookup.
void PrintTo(const PowerCutCase& c, std::ostream* os) {
    *os << c.name;
}

class PowerCut : public ::testing::TestWithParam<PowerCutCase> {
protected:
    void SetUp() override { fault_clear(); }
    void TearDown() override { fault_clear(); }
    TempDir dir_;
};

TEST_P(PowerCut, LosesWhatWasNotSynced) {
    const PowerCutCase& c = GetParam();
    // Written by the parent before the plan is armed in the child, so it counts as already on disk
    // and no case can lose it.
    write_file(dir_ / "old.pkt", "0123456789");
    std::string top = dir_.path();
    // The steps use upper-case names such as "OLD.PKT", which the platform's lookup maps to the
    // lower-case files on the host.
    auto path = [&](const char* name) { return dos_form(top + "/" + name); };
    EXPECT_EXIT(
        {
            FaultPlan plan;
            plan.crash = true;
            plan.power_cut = true;
            plan.keep = c.keep;
            plan.op = FaultOp::Status;
            plan.pattern = "cut.here";
            fault_arm(plan);
            c.steps(path);
            (void)dos_stat(path("cut.here"));
            std::exit(0);
        },
        ::testing::KilledBySignal(SIGKILL), "");
    // Read by the parent after the child's death, straight from the host folder. The whole map is
    // compared, so a file left over fails the case just as a missing one does.
    std::map<std::string, std::string> now;
    for (const std::string& name : list_dir(top)) now[name] = read_file(dir_ / name);
    EXPECT_EQ(now, c.after);
}

// The case names become part of the test names, so they must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Seam, PowerCut, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<PowerCutCase>& p) { return std::string(p.param.name); });

}  // namespace
