// Fuzzes the flow-file merge (FUZZ_KIND 0) or the request-file merge (1)
// with the source text (FUZZ_SIDE 0) or the destination's (1) against a
// good text on the other side. Invariants: the source never changes; a
// refused merge leaves the destination byte for byte; after a done one every
// old line of the destination is still there (the merge writes lower case).
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "outbound/flow_merge.h"
#include "outbound/merge_text.h"
#include "outbound/request_merge.h"
#include "store/shared_open.h"

#ifndef FUZZ_KIND
#define FUZZ_KIND 0
#endif
#ifndef FUZZ_SIDE
#define FUZZ_SIDE 0
#endif

namespace {

const char* const NAME = FUZZ_KIND == 0 ? "00010002.FLO" : "00010002.REQ";
const char* const HOST_NAME = FUZZ_KIND == 0 ? "00010002.flo" : "00010002.req";
const std::string GOOD = FUZZ_KIND == 0 ? "/pub/nodelist.z26\r\n^/var/spool/out/0000abcd.pkt\n#/tmp/gone.mo0\n~/sent\n"
                                        : "FILES\r\nNODELIST !secret\nnewfiles\n";

std::string lower(std::string_view s) {
    std::string l(s);
    for (char& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return l;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    FuzzOutbound& o = fuzz_outbound();
    o.clear();
    const std::string fuzzed = fuzz_bytes(data, size);
    const std::string source = FUZZ_SIDE == 0 ? fuzzed : GOOD;
    const std::string dest = FUZZ_SIDE == 0 ? GOOD : fuzzed;
    fuzz_write(o.src + HOST_NAME, source);
    fuzz_write(o.dst + HOST_NAME, dest);

    DosResult<DosFile> in = open_shared(o.log, o.entry.source + NAME, OPEN_READ, 64);
    FUZZ_CHECK(in.ok());
    std::unique_ptr<FileJob> job = o.job(NAME, std::move(in.value()));
    Outcome r = Outcome::failed;
    if (job->journal.begin(o.entry.destination, NAME) == DosError::none) {
        r = FUZZ_KIND == 0 ? merge_flow_file(*job) : merge_request_file(*job);
    }
    (void)job->journal.abandon();
    (void)job->source.close();

    FUZZ_CHECK(fuzz_read(o.src + HOST_NAME) == source);
    const std::string after = fuzz_read(o.dst + HOST_NAME);
    if (!done(r)) {
        FUZZ_CHECK(after == dest);
        return 0;
    }
    std::vector<std::string> now;
    for (std::string_view l : split_lines(after)) now.push_back(lower(l));
    for (std::string_view l : split_lines(dest)) {
        FUZZ_CHECK(std::find(now.begin(), now.end(), lower(l)) != now.end());
    }
    return 0;
}
