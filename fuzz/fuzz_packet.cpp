// Fuzzes the packet append with the source's bytes (FUZZ_SIDE 0) or the
// destination's (1) against a good packet on the other side. Invariants: the
// source never changes; a refused append leaves the destination byte for
// byte; a done one is exactly what the packet test allows: the old packet
// without its end marker and the source without its header (or the whole
// source over a destination of 58 bytes or less), and it happens exactly
// when both frames pass.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "outbound/packet_append.h"
#include "store/shared_open.h"

#ifndef FUZZ_SIDE
#define FUZZ_SIDE 0
#endif

namespace {

std::string good_packet() {
    std::string p(58, '\0');
    p[18] = 2;
    p += std::string("\x02\x00", 2) + std::string(12, '\x01') + "02 Jan 20  03:04:05" + '\0' + "To" + '\0' + "From" +
         '\0' + "Subj" + '\0' + "Text\r" + '\0';
    return p + std::string(2, '\0');
}

// The packet test, written out again on its own.
bool frame_ok(const std::string& p) {
    return p.size() >= 60 && p[18] == 2 && p[19] == 0 && p[p.size() - 2] == 0 && p[p.size() - 1] == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    FuzzOutbound& o = fuzz_outbound();
    o.clear();
    const std::string fuzzed = fuzz_bytes(data, size);
    const std::string source = FUZZ_SIDE == 0 ? fuzzed : good_packet();
    const std::string dest = FUZZ_SIDE == 0 ? good_packet() : fuzzed;
    fuzz_write(o.src + "00010002.out", source);
    fuzz_write(o.dst + "00010002.out", dest);

    DosResult<DosFile> in = open_shared(o.log, o.entry.source + "00010002.OUT", OPEN_READ, 64);
    FUZZ_CHECK(in.ok());
    std::unique_ptr<FileJob> job = o.job("00010002.OUT", std::move(in.value()));
    Outcome r = Outcome::failed;
    if (job->journal.begin(o.entry.destination, "00010002.OUT") == DosError::none) r = append_packet(*job);
    (void)job->journal.abandon();
    (void)job->source.close();

    const std::string after = fuzz_read(o.dst + "00010002.out");
    FUZZ_CHECK(fuzz_read(o.src + "00010002.out") == source);
    bool may = frame_ok(source) && (dest.size() <= 58 || frame_ok(dest));
    FUZZ_CHECK(done(r) == may);
    if (!done(r)) {
        FUZZ_CHECK(after == dest);
    } else if (dest.size() > 58) {
        FUZZ_CHECK(after == dest.substr(0, dest.size() - 2) + source.substr(58));
    } else {
        FUZZ_CHECK(after == source);
    }
    FUZZ_CHECK(!fuzz_exists(o.dst + "00010002.twj") && !fuzz_exists(o.dst + "00010002.TWJ"));
    return 0;
}
