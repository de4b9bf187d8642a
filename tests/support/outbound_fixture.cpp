// The two-outbound fixture of the outbound unit tests.
#include "support/outbound_fixture.h"

#include <cctype>
#include <cstdio>

#include "outbound/journal.h"
#include "outbound/shared_open.h"
#include "run/dos.h"
#include "run/dos_fault.h"

std::string dos_dir(const std::string& host) {
    std::string d;
    for (char c : host) d += c == '/' ? '\\' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (d.empty() || d.back() != '\\') d += '\\';
    return d;
}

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
    std::size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
    return ::testing::AssertionFailure() << got.size() << " bytes where " << want.size()
                                         << " were expected; first difference at offset " << at;
}

void OutboundTest::SetUp() {
    fault_clear();
    reset_settings();
    make_dir(src_dir());
    make_dir(dst_dir());
    entry.zone = 2;
    std::snprintf(entry.source, sizeof entry.source, "%s", dos_dir(src_dir()).c_str());
    std::snprintf(entry.destination, sizeof entry.destination, "%s", dos_dir(dst_dir()).c_str());
    log_path_ = tmp_ / "test.log";
    settings.log_file = std::fopen(log_path_.c_str(), "w");
    settings.share_mode = 64;
    std::snprintf(dest_label, sizeof dest_label, "DST");
    std::snprintf(node_address, sizeof node_address, "2:1/2");
}

void OutboundTest::TearDown() {
    fault_clear();
    if (source_handle >= 0) dos_close(source_handle);
    reset_settings();
}

std::string OutboundTest::log() {
    if (settings.log_file != nullptr) std::fflush(settings.log_file);
    return read_file(log_path_);
}

void OutboundTest::open_source(const std::string& name) {
    std::snprintf(source_path, sizeof source_path, "%s%s", entry.source, name.c_str());
    source_handle = open_shared(nullptr, nullptr, source_path, OPEN_READ, settings.share_mode);
    ASSERT_GE(source_handle, 0) << source_path;
}

void OutboundTest::close_source() {
    if (source_handle >= 0) dos_close(source_handle);
    source_handle = -1;
}

std::vector<std::string> OutboundTest::strays() const {
    std::vector<std::string> found;
    for (const std::string& dir : {src_dir(), dst_dir()}) {
        for (const std::string& n : list_dir(dir)) {
            std::string low;
            for (char c : n) low += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (low.size() > 4 && (low.compare(low.size() - 4, 4, ".bsy") == 0 || low.rfind("tarnwick.", 0) == 0)) {
                found.push_back(dir + "/" + n);
            }
        }
    }
    return found;
}

int OutboundTest::journalled(const std::string& name, const std::function<int()>& merge) {
    if (journal_begin(entry.destination, name.c_str()) != 0) return 0;
    int r = merge();
    journal_end();
    return r;
}
