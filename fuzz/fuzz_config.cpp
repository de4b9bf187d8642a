// Fuzzes the configuration statements: every line of the input applied as
// the start-up applies the configuration file's, with the input as that
// file. Invariants: the configuration file never changes (no message may
// land in it), and the settings stay within their ranges.
#include <unistd.h>

#include <cctype>

#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "run/log.h"
#include "run/statements.h"

namespace {

// Whether a line may be applied here: a LOG statement may only name a file
// in the fuzzer's folder, so that no input writes anywhere else. Any line
// that could be one (the keyword anywhere, whatever separates it: the
// statements split on every kind of white space) is applied only without a
// folder or drive in it.
bool safe(const std::string& line) {
    std::string upper;
    for (char c : line) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper.find("LOG") == std::string::npos) return true;
    return line.find_first_of("/\\:") == std::string::npos && line.find("..") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    FuzzOutbound& o = fuzz_outbound();
    o.clear();
    static bool moved = chdir(o.root.c_str()) == 0;
    FUZZ_CHECK(moved);
    const std::string text = fuzz_bytes(data, size);
    fuzz_write(o.root + "tarnwick.cfg", text);

    Settings settings;
    settings.config_path = "tarnwick.cfg";
    {
        RunLog log(settings);
        std::size_t start = 0;
        while (start <= text.size()) {
            std::size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(start, end - start);
            if (safe(line)) apply_statement(settings, log, line);
            start = end + 1;
        }
    }
    FUZZ_CHECK(fuzz_read(o.root + "tarnwick.cfg") == text);
    FUZZ_CHECK(settings.copy_table.size() <= static_cast<std::size_t>(COPY_SLOTS));
    FUZZ_CHECK(settings.log_level >= 0 && settings.log_level <= 6);
    FUZZ_CHECK(settings.share_mode == -1 || settings.share_mode == 0 || settings.share_mode == 64);
    FUZZ_CHECK(settings.task_number >= 0 && settings.task_number <= 255);
    return 0;
}
