// Test helpers over POSIX: folders, files and child processes.
#include "support/test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

// Gives tests scratch folders, whole-file access, and child processes with captured output.
// run_tarnwick, run_shell and, through it, have_program end in run_process, which forks, collects
// both output streams until they close or time runs out, then reaps the child. The reading helpers
// report a missing path by an empty result, false or -1 instead of an exception.
TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tarnwick-test-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) std::abort();
    path_ = buf.data();
}

TempDir::~TempDir() {
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A missing file and an empty one both give an empty string; file_exists tells them apart.
std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return "";
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

bool file_exists(const std::string& path) {
    struct stat st;
    // lstat looks at the link itself, so a dangling symbolic link exists here while file_size,
    // which follows links, gives -1 for it.
    return lstat(path.c_str(), &st) == 0;
}

void make_dir(const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
}

std::vector<std::string> list_dir(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return names;
    while (dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    closedir(d);
    // readdir promises no order, so sorting makes listings comparable between runs.
    std::sort(names.begin(), names.end());
    return names;
}

long file_size(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return -1;
    return static_cast<long>(st.st_size);
}

namespace {

// Does one read per call, after poll has reported the descriptor. End of file or a real error
// clears open; an interrupted or empty read leaves it set for another round.
void drain(int fd, std::string& into, bool& open) {
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
        into.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        open = false;
    }
}

}  // namespace

RunResult run_process(const std::vector<std::string>& argv, const std::string& cwd,
                      const std::map<std::string, std::string>& env, int timeout_s) {
    RunResult r;
    int out_pipe[2], err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return r;
    pid_t pid = fork();
    if (pid == 0) {
        // A group of its own lets the time-out below kill the child's descendants too.
        setpgid(0, 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        close(out_pipe[0]);
        close(err_pipe[0]);
        // A background process that the child starts must not hold the pipes.
        if (out_pipe[1] > 2) close(out_pipe[1]);
        if (err_pipe[1] > 2) close(err_pipe[1]);
        int in = open("/dev/null", O_RDONLY);
        if (in >= 0) dup2(in, 0);
        // _exit rather than exit, so the forked copy does not flush the parent's buffers or run
        // its exit handlers. 126 means the folder could not be entered, 127 below that the program
        // could not be run.
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    // The parent must drop its write ends, or the pipes would never report end of file.
    close(out_pipe[1]);
    close(err_pipe[1]);
    bool out_open = true, err_open = true;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    // Both pipes are served together, because a child blocked on a full one would never finish the
    // other. The loop waits for the streams to close, not for the child to exit, so a descendant
    // holding one open can keep it going until the time-out.
    while (out_open || err_open) {
        pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            r.timed_out = true;
            kill(-pid, SIGKILL);
            break;
        }
        int n = poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (n < 0 && errno != EINTR) break;
        if (out_open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) drain(out_pipe[0], r.out, out_open);
        if (err_open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) drain(err_pipe[0], r.err, err_open);
    }
    close(out_pipe[0]);
    close(err_pipe[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // After a time-out the exit code is left at its initial value, even if the child managed to
    // exit normally.
    if (WIFEXITED(status) && !r.timed_out) r.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    return r;
}

RunResult run_tarnwick(const std::vector<std::string>& args, const std::string& cwd,
                       const std::map<std::string, std::string>& env, int timeout_s) {
    std::vector<std::string> argv{TARNWICK_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, cwd, env, timeout_s);
}

// Keeps blank lines and carriage returns: "a\n\nb\n" gives "a", "" and "b", with no extra line for
// the final newline.
std::vector<std::string> raw_lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Treats CR and LF alike as ends and drops blank lines, so "a\r\n\r\nb" gives "a" and "b"; the
// last line needs no ending.
std::vector<std::string> text_lines(const std::string& text) {
    std::vector<std::string> out;
    std::string line;
    for (char c : text) {
        if (c != '\n' && c != '\r') {
            line += c;
        } else if (!line.empty()) {
            out.push_back(line);
            line.clear();
        }
    }
    if (!line.empty()) out.push_back(line);
    return out;
}

bool have_program(const std::string& name) {
    return run_shell("command -v " + name + " >/dev/null 2>&1").exit_code == 0;
}

RunResult run_shell(const std::string& command, const std::string& cwd, int timeout_s) {
    return run_process({"/bin/sh", "-c", command}, cwd, {}, timeout_s);
}
