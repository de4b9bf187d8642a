// Helpers shared by the tests: temporary folders, whole-file reads and
// writes, listing a folder, and running a program with a time limit.
#pragma once

#include <map>
#include <string>
#include <vector>

// A fresh folder under $TMPDIR, removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    // path() + "/" + rel
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

private:
    std::string path_;
};

void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);  // "" when missing
bool file_exists(const std::string& path);         // exact name
void make_dir(const std::string& path);            // with parents
std::vector<std::string> list_dir(const std::string& dir);  // sorted names, no . or ..
long file_size(const std::string& path);            // -1 when missing

struct RunResult {
    int exit_code = -1;   // -1 when killed by a signal or timed out
    int signal = 0;
    bool timed_out = false;
    std::string out;
    std::string err;
};

// Runs argv[0] (a path, or a name looked up in PATH) in cwd with extra
// environment variables, stdin from /dev/null, killed after timeout_s.
RunResult run_process(const std::vector<std::string>& argv, const std::string& cwd = "",
                      const std::map<std::string, std::string>& env = {}, int timeout_s = 60);

// Runs the built tarnwick.
RunResult run_tarnwick(const std::vector<std::string>& args, const std::string& cwd,
                       const std::map<std::string, std::string>& env = {}, int timeout_s = 60);

// The lines of text as std::getline gives them (empty ones kept, a CR stays).
std::vector<std::string> raw_lines(const std::string& text);
// The lines of an outbound text file: any run of CR and LF separates lines,
// so no line is empty.
std::vector<std::string> text_lines(const std::string& text);

// Whether a program is on PATH.
bool have_program(const std::string& name);

// Runs a shell command line (through /bin/sh -c) with a time limit.
RunResult run_shell(const std::string& command, const std::string& cwd = "", int timeout_s = 60);
