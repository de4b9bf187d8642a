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
// in the fuzzer's folder, so that no input writes anywhere else.
bool safe(const std::string& line) {
    std::size_t at = line.find_first_not_of(" \t");
    if (at == std::string::npos || line.size() - at < 3) return true;
    std::string word;
    for (std::size_t i = at; i < line.size() && line[i] != ' ' && line[i] != '\t'; ++i) {
        word += static_cast<char>(std::toupper(static_cast<unsigned char>(line[i])));
    }
    if (word != "LOG") return true;
    return line.find_first_of("/\\:", at) == std::string::npos && line.find("..") == std::string::npos;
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
