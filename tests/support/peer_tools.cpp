// The real peers in tests: background processes through posix_spawn, ports,
// and archivers, each called under `timeout`.
#include "support/peer_tools.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <thread>

// Runs real programs as child processes and turns their exit codes, output and files into answers
// a test can check. An archiver call is built as a shell line and passes from peer through
// run_spawned and Background to spawn, with its output caught in a temporary file. Background
// keeps the process id, a reaped flag and the raw wait status; running() is where the child is
// reaped, and wait, stop and the destructor rely on that. The port and file helpers poll against a
// steady-clock deadline, so a test can wait for a peer to become ready before talking to it.
extern char** environ;

namespace peers {

namespace {

constexpr int PEER_TIMEOUT_S = 30;  // the most any archiver or tosser call may take

// Inside single quotes the shell takes everything literally but the quote itself, so that one
// closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'. An empty
// string becomes '' and still counts as an argument.
std::string shell_quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'') {
            q += "'\\''";
        } else {
            q += c;
        }
    }
    return q + "'";
}

// Puts a blank before each name, so the result is appended straight to a command line; an empty
// list adds nothing.
std::string join_quoted(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& n : names) out += " " + shell_quote(n);
    return out;
}

// Runs a command line through /bin/sh with its own time limit and stdin from
// /dev/null; true on exit 0. The output (both streams) goes to *log. Spawned,
// not forked, so a test may call it from any thread.
bool peer(const std::string& command, const std::string& cwd, std::string* log = nullptr) {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tarnwick-peer-XXXXXX";
    // mkstemp writes the final name over the X's, so it needs a writable, zero-terminated buffer.
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0) return false;
    // The file is kept for its unique name; the child opens it again by path in spawn.
    close(fd);
    // The prefix covers one simple command. In "a && b" the shell would run b outside the limit,
    // which is why test_archive makes two calls for ARC.
    std::string line = "timeout -k 2 " + std::to_string(PEER_TIMEOUT_S) + " " + command;
    // The outer limit must be the later one: timeout ends the command at 30 s, or kills it 2 s
    // after that, before run_spawned gives up at 35 s.
    int rc = run_spawned({"/bin/sh", "-c", line}, cwd, name.data(), PEER_TIMEOUT_S + 5);
    // Read before the unlink, and on failure too, so the caller sees what the program complained
    // about.
    if (log != nullptr) *log = read_file(name.data());
    unlink(name.data());
    return rc == 0;
}

std::vector<std::string> words_of(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> w;
    std::string t;
    while (in >> t) w.push_back(t);
    return w;
}

// The lines of a lister's output between its first two rules of dashes.
std::vector<std::string> between_rules(const std::string& out) {
    // The counter tells the parts apart: 0 is the heading, 1 the member rows, and the second rule
    // ends the loop before the totals. Output without a rule gives no rows.
    std::vector<std::string> rows;
    std::istringstream in(out);
    std::string line;
    int rules = 0;
    while (std::getline(in, line)) {
        if (line.rfind("----", 0) == 0) {
            if (++rules == 2) break;
            continue;
        }
        if (rules == 1) rows.push_back(line);
    }
    return rows;
}

// Peers often run in another folder, where a relative path would name a different file, so it is
// resolved against the test's own folder first.
std::string absolute(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) return path;
    return std::string(cwd) + "/" + path;
}

// Builds the argv and envp arrays before the spawn, so the child needs nothing.
struct SpawnArgs {
    // envp points into these strings and argv into the caller's args, so both must stay alive and
    // unchanged until the spawn call has returned.
    std::vector<std::string> envs;
    std::vector<char*> argv;
    std::vector<char*> envp;
    SpawnArgs(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
        for (char** e = environ; *e != nullptr; ++e) {
            std::string kv = *e;
            std::string key = kv.substr(0, kv.find('='));
            // An inherited variable that env also sets is left out, so the child sees one entry
            // for that name, with the value from env.
            if (env.count(key) == 0) envs.push_back(kv);
        }
        for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // Done after envs is complete, since a later push_back could move the strings and leave
        // these pointers dangling.
        for (std::string& e : envs) envp.push_back(e.data());
        envp.push_back(nullptr);
    }
};

int spawn(const std::vector<std::string>& args, const std::string& cwd, const std::string& output_file,
          const std::map<std::string, std::string>& env) {
    SpawnArgs sa(args, env);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child carries these actions out in the order they are added. The output file is opened
    // before the change of folder, so a relative output_file is taken from the parent's folder,
    // not from cwd. Stream 2 is a duplicate of 1, so both share one append position and keep their
    // order.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // With group 0 the child leads a new process group whose id is its own pid; stop depends on
    // this when it signals -pid_.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, sa.argv[0], &fa, &attr, sa.argv.data(), sa.envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // posix_spawnp returns an error number directly, so success is 0, and pid is used in that case
    // alone.
    return rc == 0 ? pid : -1;
}

}  // namespace

Background::~Background() {
    // A reaped pid may already belong to another process, so nothing is signalled once the end has
    // been seen. For a live child, stop also collects it, which avoids leaving a zombie.
    if (pid_ > 0 && !reaped_) stop(SIGKILL);
}

bool Background::start(const std::vector<std::string>& argv, const std::string& cwd,
                       const std::string& output_file, const std::map<std::string, std::string>& env) {
    // Overwrites the previous pid, so an earlier process of this object must have ended and been
    // waited for.
    pid_ = spawn(argv, cwd, output_file, env);
    reaped_ = false;
    return pid_ > 0;
}

// More than a query: the call that finds the child ended also reaps it and saves its status. The
// system hands that status out once, so later calls answer from reaped_.
bool Background::running() {
    if (pid_ <= 0 || reaped_) return false;
    int st = 0;
    // WNOHANG makes this return 0 at once while the child still runs.
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        reaped_ = true;
        status_ = st;
        return false;
    }
    return true;
}

// Polls every 10 ms and checks the child before the clock, so a time-out of 0 is a single look.
// After the end it can be called again and gives the same code.
int Background::wait(int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (running()) {
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Without this a failed start would look like success, because the initial status_ of 0
    // decodes as exit code 0.
    if (pid_ <= 0) return -1;
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

int Background::stop(int sig) {
    // For a process that has already ended, this just returns the stored exit code.
    if (!running()) return wait(0);
    // The negative pid addresses the whole group, so helpers started by the child get the signal
    // as well.
    kill(-pid_, sig);
    int rc = wait(5000);
    if (running()) {
        kill(-pid_, SIGKILL);
        rc = wait(5000);
    }
    return rc;
}

int run_spawned(const std::vector<std::string>& argv, const std::string& cwd, const std::string& output_file,
                int timeout_s, const std::map<std::string, std::string>& env) {
    Background p;
    if (!p.start(argv, cwd, output_file, env)) return -1;
    int rc = p.wait(timeout_s * 1000);
    // wait gives -1 both for a death by signal and for a time-out; running() tells them apart, and
    // only the time-out still needs a kill.
    if (p.running()) {
        p.stop(SIGKILL);
        return -1;
    }
    return rc;
}

int free_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port, which getsockname then reads back. The socket is
    // closed before the return, so the number is not reserved and should be used soon.
    a.sin_port = 0;
    int port = -1;
    socklen_t len = sizeof a;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        port = ntohs(a.sin_port);
    }
    close(s);
    return port;
}

bool wait_listening(int port, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    do {
        // A new socket for each try, since the state of one whose connect failed is unspecified. A
        // successful probe is closed at once, so the server under test sees one short, silent
        // connection.
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        bool ok = s >= 0 && connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        if (s >= 0) close(s);
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

bool wait_for_file(const std::string& path, int timeout_ms, bool gone) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // One comparison serves both directions: with gone false it is met when the file exists,
        // with gone true when it does not. It stands before the deadline check, so a time-out of 0
        // still looks once.
        if (file_exists(path) != gone) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool wait_for_text(const std::string& path, const std::string& text, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // The whole file is read anew each round; a file not yet created reads as empty, so
        // waiting may begin before the writer does.
        if (read_file(path).find(text) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

const char* format_name(ArcFormat f) {
    switch (f) {
        case ArcFormat::Arc: return "ARC";
        case ArcFormat::Arj: return "ARJ";
        case ArcFormat::Lzh: return "LZH";
        case ArcFormat::Zip: return "ZIP";
        case ArcFormat::None: break;
    }
    return "none";
}

ArcFormat detect_format(const std::string& b) {
    // Past the end this gives 0x100, which equals no byte, so short input fails the comparisons
    // without length checks. The cast matters where char is signed: 0xEA would otherwise compare
    // as a negative number.
    auto at = [&](std::size_t i) { return i < b.size() ? static_cast<unsigned char>(b[i]) : 0x100u; };
    if (at(0) == 0x60 && at(1) == 0xEA) return ArcFormat::Arj;
    if (at(0) == 'P' && at(1) == 'K' && at(2) == 3 && at(3) == 4) return ArcFormat::Zip;
    // Must come before the ARC test: a file that starts with 0x1A and has "-lh5-" from offset 2 is
    // LZH, though its first byte alone would say ARC. Offset 5 is left open, so "-lh0-" matches
    // too.
    if (at(2) == '-' && at(3) == 'l' && at(4) == 'h' && at(6) == '-') return ArcFormat::Lzh;
    if (at(0) == 0x1A) return ArcFormat::Arc;
    return ArcFormat::None;
}

// Names the programs that the make, test, list and unpack functions below call for each format;
// keep them in step.
bool have_archiver(ArcFormat f) {
    switch (f) {
        case ArcFormat::Arc: return have_program("arc") && have_program("nomarch");
        case ArcFormat::Arj: return have_program("arj");
        case ArcFormat::Lzh: return have_program("jlha") && have_program("lhasa");
        case ArcFormat::Zip: return have_program("zip") && have_program("unzip") && have_program("zipinfo");
        case ArcFormat::None: break;
    }
    return false;
}

// Runs in dir so that members are stored under the names as given, without a leading path.
bool make_archive(ArcFormat f, const std::string& archive, const std::string& dir,
                  const std::vector<std::string>& names, std::string* log) {
    std::string a = shell_quote(absolute(archive));
    std::string files = join_quoted(names);
    bool ok = false;
    switch (f) {
        case ArcFormat::Arc: ok = peer("arc a " + a + files, dir, log); break;
        case ArcFormat::Arj: ok = peer("arj a -y " + a + files, dir, log); break;
        case ArcFormat::Lzh: ok = peer("jlha a " + a + files, dir, log); break;
        case ArcFormat::Zip: ok = peer("zip -X -q " + a + files, dir, log); break;
        case ArcFormat::None: break;
    }
    // Most archivers add an extension of their own to a name without one.
    if (ok && !file_exists(absolute(archive))) {
        if (log != nullptr) *log += "\nno archive at " + archive;
        return false;
    }
    return ok;
}

bool test_archive(ArcFormat f, const std::string& archive, std::string* log) {
    std::string a = shell_quote(absolute(archive));
    // peer replaces the text in *log, so the second tester's output is collected here and appended
    // afterwards. If arc fails, nomarch is not run and this stays empty.
    std::string more;
    bool ok = false;
    switch (f) {
        case ArcFormat::Arc: ok = peer("arc t " + a, "", log) && peer("nomarch -t " + a, "", &more); break;
        case ArcFormat::Arj: ok = peer("arj t -y " + a, "", log); break;
        case ArcFormat::Lzh: ok = peer("lhasa t " + a, "", log); break;
        case ArcFormat::Zip: ok = peer("unzip -tq " + a, "", log); break;
        case ArcFormat::None: break;
    }
    if (log != nullptr) *log += more;
    return ok;
}

// Each lister has its own layout: the name is the first word for ARC and ARJ, the last for LZH,
// and the whole line for ZIP. Names with blanks therefore come through whole only for ZIP.
std::vector<std::string> list_archive(ArcFormat f, const std::string& archive) {
    std::string a = shell_quote(absolute(archive));
    std::string out;
    std::vector<std::string> names;
    switch (f) {
        case ArcFormat::Arc: {
            if (!peer("nomarch -l " + a, "", &out)) return {};
            std::istringstream in(out);
            std::string line;
            while (std::getline(in, line)) {
                std::vector<std::string> w = words_of(line);
                if (!w.empty()) names.push_back(w[0]);
            }
            break;
        }
        case ArcFormat::Arj:
            if (!peer("arj l -y " + a, "", &out)) return {};
            for (const std::string& row : between_rules(out)) {
                std::vector<std::string> w = words_of(row);
                if (!w.empty()) names.push_back(w[0]);
            }
            break;
        case ArcFormat::Lzh:
            if (!peer("lhasa l " + a, "", &out)) return {};
            for (const std::string& row : between_rules(out)) {
                std::vector<std::string> w = words_of(row);
                if (!w.empty()) names.push_back(w.back());
            }
            break;
        case ArcFormat::Zip: {
            if (!peer("zipinfo -1 " + a, "", &out)) return {};
            std::istringstream in(out);
            std::string line;
            while (std::getline(in, line)) {
                if (!line.empty()) names.push_back(line);
            }
            break;
        }
        case ArcFormat::None: break;
    }
    return names;
}

bool unpack_archive(ArcFormat f, const std::string& archive, const std::string& dir, std::string* log) {
    // Has to come first, because the child changes into dir and the spawn fails if it is missing.
    make_dir(dir);
    std::string a = shell_quote(absolute(archive));
    switch (f) {
        case ArcFormat::Arc: return peer("arc x " + a, dir, log);
        case ArcFormat::Arj: return peer("arj e -y " + a + " " + shell_quote(dir + "/"), dir, log);
        case ArcFormat::Lzh: return peer("lhasa x " + a, dir, log);
        case ArcFormat::Zip: return peer("unzip -q -o " + a + " -d " + shell_quote(dir), dir, log);
        case ArcFormat::None: break;
    }
    return false;
}

std::string today_code_lower() {
    static const char* const codes[7] = {"su", "mo", "tu", "we", "th", "fr", "sa"};
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    // tm_wday counts from Sunday as 0, so a Thursday, 4, gives "th". The day is that of the local
    // time zone.
    return codes[tm.tm_wday];
}

void set_fixed_time(const std::string& path) {
    timespec times[2];
    // The first entry is the access time, the second the modification time. The even second
    // survives the two-second steps of DOS time stamps.
    times[0].tv_sec = times[1].tv_sec = 1577934246;  // 2020-01-02 03:04:06 UTC
    times[0].tv_nsec = times[1].tv_nsec = 0;
    utimensat(AT_FDCWD, path.c_str(), times, 0);
}

}  // namespace peers
