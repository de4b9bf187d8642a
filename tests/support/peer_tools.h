// Driving the real programs beside Tarnwick in tests: processes that run in
// the background, free loopback ports, and the four archivers.
// Every peer call runs under a time limit; nothing here reads stdin.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace peers {

// A process started in its own process group, stdin from /dev/null, stdout
// and stderr appended to a file. Safe to start from several threads at once
// (posix_spawn). The destructor kills what is still running.
class Background {
public:
    Background() = default;
    ~Background();
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    // Starts argv (a path or a name on PATH) in cwd; false when it cannot.
    bool start(const std::vector<std::string>& argv, const std::string& cwd, const std::string& output_file,
               const std::map<std::string, std::string>& env = {});
    bool running();
    // Waits up to timeout_ms for the end; the exit code, or -1 when it was
    // killed by a signal or is still running.
    int wait(int timeout_ms);
    // Sends sig to the group and waits for the end (SIGKILL after 5 s).
    int stop(int sig);
    int pid() const { return pid_; }

private:
    int pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
};

// Runs argv to its end like run_process, but through posix_spawn (usable from
// threads) and with output written to a file; the exit code, -1 on a signal
// or time-out.
int run_spawned(const std::vector<std::string>& argv, const std::string& cwd, const std::string& output_file,
                int timeout_s, const std::map<std::string, std::string>& env = {});

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_port();
// Whether something accepts connections on 127.0.0.1:port within timeout_ms.
bool wait_listening(int port, int timeout_ms);

// Waits until the file exists (or, with gone, no longer exists); true when it
// happened within timeout_ms.
bool wait_for_file(const std::string& path, int timeout_ms, bool gone = false);
// Waits until the file holds text; true when it did within timeout_ms.
bool wait_for_text(const std::string& path, const std::string& text, int timeout_ms);

// The archive formats of mail bundles.
enum class ArcFormat { Arc, Arj, Lzh, Zip, None };
const char* format_name(ArcFormat f);
// The format by the signature of the first bytes (ARJ, ZIP, LZH, ARC order).
ArcFormat detect_format(const std::string& bytes);
// Whether every archiver of the format (maker, tester, unpacker) is on PATH.
bool have_archiver(ArcFormat f);

// Makes archive from the named files of dir with the real archiver, in
// order; false with the archiver's output in *log when it failed or left no
// file of exactly that name (give the name an extension).
bool make_archive(ArcFormat f, const std::string& archive, const std::string& dir,
                  const std::vector<std::string>& names, std::string* log = nullptr);
// Tests an archive with the real tester(s) of its format: exit 0 of each
// (ARC: arc t and nomarch -t; ARJ: arj t; LZH: lhasa t; ZIP: unzip -t).
bool test_archive(ArcFormat f, const std::string& archive, std::string* log = nullptr);
// The member names, in archive order, as the real lister shows them; empty
// when it fails.
std::vector<std::string> list_archive(ArcFormat f, const std::string& archive);
// Unpacks every member into dir (made when missing); false when the unpacker
// failed.
bool unpack_archive(ArcFormat f, const std::string& archive, const std::string& dir, std::string* log = nullptr);

// Today's two-letter day code, as the program names bundles ("su" ... "sa").
std::string today_code_lower();

// Sets a file's times, as archive fixtures need for repeatable content.
void set_fixed_time(const std::string& path);

}  // namespace peers
