// The two-outbound fixture of the outbound unit tests.
#include "support/outbound_fixture.h"

#include <cctype>
#include <cstdio>

#include "platform/dos.h"
#include "store/shared_open.h"

// "/tmp/Ab" becomes "\TMP\AB\" and an empty string becomes "\". The case of the host's name is
// lost, so the result cannot be turned back into the host path.
std::string dos_dir(const std::string& host) {
    std::string d;
    for (char c : host) d += c == '/' ? '\\' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (d.empty() || d.back() != '\\') d += '\\';
    return d;
}

// short_bytes keeps its default here, as error does in short_plan(): a plan describes either a
// failing call or a short write.
FaultPlan fail_plan(FaultOp op, int nth, int error, const std::string& pattern, bool persistent) {
    FaultPlan p;
    p.op = op;
    p.nth = nth;
    p.error = error;
    p.pattern = pattern;
    p.persistent = persistent;
    return p;
}

FaultPlan short_plan(int nth, int bytes, const std::string& pattern, bool persistent) {
    FaultPlan p;
    p.op = FaultOp::Write;
    p.nth = nth;
    p.short_bytes = bytes;
    p.pattern = pattern;
    p.persistent = persistent;
    return p;
}

::testing::AssertionResult same_bytes(const std::string& got, const std::string& want) {
    if (got == want) return ::testing::AssertionSuccess();
    // Stops at the end of the shorter string, so "abc" against "abcd" reports offset 3, the first
    // missing byte.
    std::size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
    return ::testing::AssertionFailure() << got.size() << " bytes where " << want.size()
                                         << " were expected; first difference at offset " << at;
}

// Case is folded first, so "139C0002.BSY" and "Tarnwick.1" both count. The length test leaves out
// a file named just ".bsy".
bool is_flag_or_temporary(const std::string& name) {
    std::string low;
    for (char c : name) low += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return low.size() > 4 && (low.compare(low.size() - 4, 4, ".bsy") == 0 || low.rfind("tarnwick.", 0) == 0);
}

// The job came from the old harness, so it is dropped before that harness is replaced. References
// from open_source() end here too.
void OutboundTest::fresh_run() {
    job_.reset();
    h_ = std::make_unique<RunHarness>();
    h_->settings.share_mode = 64;
    h_->log_to(tmp_ / "test.log");
}

void OutboundTest::SetUp() {
    // Fault plans live outside the fixture, so one left by an earlier test could strike while the
    // folders are being made.
    fault_clear();
    make_dir(src_dir());
    make_dir(dst_dir());
    entry.zone = 2;
    entry.source = dos_dir(src_dir());
    entry.destination = dos_dir(dst_dir());
    fresh_run();
}

void OutboundTest::TearDown() {
    // Cleared first, so that what the job and the harness do on destruction meets no planned
    // fault.
    fault_clear();
    job_.reset();
    h_.reset();
}

// name is put straight behind entry.source, which dos_dir() ended with a backslash. A failed open
// is recorded without ending the test, and the job then gets an empty DosFile, so the reference
// returned is valid either way. It lasts until the job is replaced or reset.
FileJob& OutboundTest::open_source(const std::string& name) {
    const std::string path = entry.source + name;
    DosResult<DosFile> f = open_shared(h_->log, path, OPEN_READ, h_->settings.share_mode);
    EXPECT_TRUE(f.ok()) << path;
    job_ = h_->job(entry, name, "DST", path, f.ok() ? std::move(f.value()) : DosFile());
    return *job_;
}

void OutboundTest::close_source() {
    if (job_) (void)job_->source.close();
}

std::vector<std::string> OutboundTest::strays() const {
    std::vector<std::string> found;
    for (const std::string& dir : {src_dir(), dst_dir()}) {
        for (const std::string& n : list_dir(dir)) {
            // Full host paths are kept, as remove_strays() hands them straight to std::remove.
            if (is_flag_or_temporary(n)) found.push_back(dir + "/" + n);
        }
    }
    return found;
}

void OutboundTest::remove_strays() const {
    for (const std::string& path : strays()) std::remove(path.c_str());
}

Outcome OutboundTest::journalled(const std::string& name, const std::function<Outcome(FileJob&)>& merge) {
    // A job open_source() made for the same name is used again, with its source still open. For
    // another name a new job replaces it, which ends earlier references.
    FileJob& job = job_ && job_->file_name == name ? *job_ : *(job_ = h_->job(entry, name));
    // Without a journal merge is not called at all, and the test sees the same outcome as from a
    // failed merge.
    if (job.journal.begin(entry.destination, name) != DosError::none) return Outcome::failed;
    Outcome r = merge(job);
    (void)job.journal.abandon();
    return r;
}
