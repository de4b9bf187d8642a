// Archives that the real archivers write only with particular options: ARJ
// extended headers, a ZIP comment that holds an end record's signature, ZIP64
// records. Merged results are checked by the real testers; what cannot be
// merged is refused with every file as it was.
#include <gtest/gtest.h>

#include "bundle_fixture.h"
#include "bundles/archive_fixtures.h"

namespace {

class PeerEdgeTest : public BundleTest {
protected:
    // Runs the archiver argv in a fresh folder work holding the members;
    // the bytes of the archive it wrote at name ("" when it failed).
    std::string archive_by(const std::string& work, const std::vector<std::string>& argv, const std::string& name,
                           const std::vector<Member>& members, const std::string& stdin_text = "") {
        make_dir(work);
        std::vector<std::string> full = argv;
        full.push_back(name);
        for (const Member& m : members) {
            write_file(work + "/" + m.name, m.data);
            full.push_back(m.name);
        }
        std::string cmd = "timeout 30";
        for (const std::string& a : full) cmd += " '" + a + "'";
        write_file(work + "/stdin.txt", stdin_text);
        RunResult r = run_shell(cmd + " <stdin.txt >/dev/null 2>&1", work);
        if (r.exit_code != 0) return "";
        return read_file(work + "/" + name);
    }
};

// arj -2o stores the owner of each file in an extended header: a chain that
// ends with a size of 0 in front of the member's data.
TEST_F(PeerEdgeTest, ArjWithExtendedHeaders) {
    const std::string plain = make_archive(dir_ / "w1", Arch::Arj, old_members());
    const std::string owned = archive_by(dir_ / "w2", {"arj", "a", "-y", "-2o"}, "x.arj", new_members());
    ASSERT_FALSE(plain.empty());
    ASSERT_FALSE(owned.empty());
    struct Case {
        const char* what;
        std::string out, in;
        std::vector<std::string> names;
    } cases[] = {
        {"into a plain archive", plain, owned, names_of(old_members(), new_members())},
        {"into an archive with them", owned, plain, names_of(new_members(), old_members())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(out("0001000a.mo0"), c.out);
        write_file(src("0001000a.th3"), c.in);
        ASSERT_EQ(place(src("0001000a.th3")), Outcome::moved);
        std::string why;
        EXPECT_TRUE(archive_ok(Arch::Arj, out("0001000a.mo0"), &why)) << why;
        EXPECT_EQ(archive_members(Arch::Arj, out("0001000a.mo0")), c.names);
    }
}

TEST_F(PeerEdgeTest, ZipCommentsAndZip64) {
    const std::string plain = make_archive(dir_ / "w1", Arch::Zip, old_members());
    // unzip itself takes the comment's signature for the end record and
    // fails on this archive; the merge finds the real one and drops the comment.
    const std::string fake_end = archive_by(dir_ / "w2", {"zip", "-X", "-q", "-z"}, "x.zip", new_members(),
                                            std::string("comment PK\5\6 and enough bytes to hold a record\n"));
    const std::string zip64 = archive_by(dir_ / "w3", {"zip", "-X", "-q", "-fz"}, "x.zip", new_members());
    ASSERT_FALSE(plain.empty());
    ASSERT_FALSE(fake_end.empty());
    ASSERT_FALSE(zip64.empty());
    ASSERT_NE(fake_end.find("PK\5\6 and"), std::string::npos);
    ASSERT_FALSE(archive_ok(Arch::Zip, dir_ / "w2/x.zip"));

    for (const auto& [out_zip, in_zip] : {std::pair{plain, fake_end}, std::pair{fake_end, plain}}) {
        write_file(out("0001000a.mo0"), out_zip);
        write_file(src("0001000a.th3"), in_zip);
        ASSERT_EQ(place(src("0001000a.th3")), Outcome::moved);
        std::string why;
        EXPECT_TRUE(archive_ok(Arch::Zip, out("0001000a.mo0"), &why)) << why;
        EXPECT_EQ(archive_members(Arch::Zip, out("0001000a.mo0")).size(), 5u);
    }

    // ZIP64 records (sizes and offsets 0xFFFFFFFF in the end record) are not
    // read: such a bundle is refused on either side, with a line of its own.
    struct Refusal {
        std::string out, in, error;
    } refusals[] = {
        {zip64, plain, "ZIP64 output ZIP file not supported"},
        {plain, zip64, "ZIP64 input ZIP file not supported"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.error);
        write_file(out("0001000a.mo0"), r.out);
        write_file(src("0001000a.th3"), r.in);
        clear_log();
        EXPECT_EQ(place(src("0001000a.th3")), Outcome::failed);
        EXPECT_TRUE(same_files(out_files(), {{"0001000a.mo0", r.out}}));
        EXPECT_EQ(read_file(src("0001000a.th3")), r.in);
        auto lines = log_lines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[1], "! " + r.error);
    }
}

}  // namespace
