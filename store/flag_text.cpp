// The flag texts: made, read back, and judged.
#include "store/flag_text.h"

#include <cstdio>

#include "platform/dos.h"

namespace {

constexpr std::size_t TASK_TEXT_SIZE = 4;
constexpr std::size_t HOST_MAX = 64;
constexpr std::size_t TOKEN_DIGITS = 16;
const std::string PROGRAM_WORD = "tarnwick";
// The shortest text of this program's that parse_flag_text reads as one:
// "1\n", "tarnwick ", "TT ", a host, a blank, a token, "\n".
const std::size_t OWN_TEXT_MIN = 2 + PROGRAM_WORD.size() + 1 + 3 + 1 + 1 + 1 + 1;

int hex_digit(char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// The two lower-case hex digits at s[at]: their number, or -1.
int two_hex(const std::string& s, std::size_t at) {
    if (at + 2 > s.size()) return -1;
    int hi = hex_digit(s[at]), lo = hex_digit(s[at + 1]);
    return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

// A first line of blanks then decimal digits then a line end (or the end of
// the text): its number, and the position after it; false otherwise.
bool pid_line(const std::string& s, int32_t* pid, std::size_t* after) {
    std::size_t i = 0;
    while (i < s.size() && s[i] == ' ') ++i;
    std::size_t digits = i;
    int64_t n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - digits < 10) n = n * 10 + (s[i++] - '0');
    if (i == digits || n > INT32_MAX) return false;
    if (i < s.size() && s[i] != '\n') return false;
    *pid = static_cast<int32_t>(n);
    *after = i < s.size() ? i + 1 : i;
    return true;
}

// The word at s[at] up to the next blank or line end.
std::string word_at(const std::string& s, std::size_t at, std::size_t* after) {
    std::size_t end = at;
    while (end < s.size() && s[end] != ' ' && s[end] != '\n') ++end;
    *after = end;
    return s.substr(at, end - at);
}

// "tarnwick TT HOST TOKEN\n" at s[at], into text; false when it is not that.
bool program_line(const std::string& s, std::size_t at, FlagText* text, std::size_t* after) {
    if (s.compare(at, PROGRAM_WORD.size() + 1, PROGRAM_WORD + " ") != 0) return false;
    at += PROGRAM_WORD.size() + 1;
    int task = two_hex(s, at);
    if (task < 0 || at + 2 >= s.size() || s[at + 2] != ' ') return false;
    std::size_t end;
    std::string host = word_at(s, at + 3, &end);
    if (host.empty() || end >= s.size() || s[end] != ' ') return false;
    std::string token = word_at(s, end + 1, &end);
    if (token.empty() || end >= s.size() || s[end] != '\n') return false;
    text->task_number = task;
    text->host = std::move(host);
    text->token = std::move(token);
    *after = end + 1;
    return true;
}

}  // namespace

std::string flag_text(int32_t pid, int task_number, const std::string& host, const std::string& token) {
    char head[32];
    std::snprintf(head, sizeof head, "%10d\n%s %02x ", static_cast<int>(pid), PROGRAM_WORD.c_str(),
                  static_cast<unsigned>(task_number) & 0xffu);
    return std::string(head) + host + " " + token + "\n";
}

int32_t own_pid() {
    // Asked once: a run is one process, and a flag costs no call for it.
    static const int32_t pid = dos_process_id();
    return pid;
}

std::string own_flag_text(int task_number) {
    return flag_text(own_pid(), task_number, flag_host_name(), run_token());
}

const std::string& run_token() {
    static const std::string token = [] {
        uint64_t mix = static_cast<uint64_t>(static_cast<uint32_t>(dos_time())) << 32 ^
                       static_cast<uint64_t>(static_cast<uint32_t>(own_pid()));
        uint64_t random = 0;
        if (dos_random(&random, sizeof random) == DosError::none) mix ^= random;
        // Spread the clock and pid over all digits (a step of splitmix64).
        mix += 0x9e3779b97f4a7c15ull;
        mix = (mix ^ (mix >> 30)) * 0xbf58476d1ce4e5b9ull;
        mix = (mix ^ (mix >> 27)) * 0x94d049bb133111ebull;
        mix ^= mix >> 31;
        char digits[TOKEN_DIGITS + 1];
        std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(mix));
        return std::string(digits);
    }();
    return token;
}

const std::string& flag_host_name() {
    static const std::string host = [] {
        std::string name = dos_host_name();
        if (name.size() > HOST_MAX) name.resize(HOST_MAX);
        for (char& c : name) {
            if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) c = '_';
        }
        return name.empty() ? std::string("-") : name;
    }();
    return host;
}

FlagText parse_flag_text(const std::string& bytes) {
    FlagText text;
    if (bytes.empty()) {
        text.kind = FlagTextKind::empty;
        return text;
    }
    if (bytes.size() == TASK_TEXT_SIZE && bytes[2] == '\n' && bytes[3] == '\0') {
        int task = two_hex(bytes, 0);
        if (task > 0) {
            text.kind = FlagTextKind::task_text;
            text.task_number = task;
            return text;
        }
    }
    int32_t pid = 0;
    std::size_t after = 0;
    if (pid_line(bytes, &pid, &after)) {
        if (after == bytes.size()) {
            text.kind = FlagTextKind::pid_only;
            text.pid = pid;
            return text;
        }
        FlagText own;
        std::size_t end = 0;
        if (program_line(bytes, after, &own, &end)) {
            own.kind = FlagTextKind::own;
            own.pid = pid;
            own.rest = bytes.substr(end);
            return own;
        }
    }
    text.rest = bytes;
    return text;
}

bool busy_flag_size_may_be_ours(int64_t size) {
    return size == static_cast<int64_t>(TASK_TEXT_SIZE) || size >= static_cast<int64_t>(OWN_TEXT_MIN);
}

bool locks_kept_for_everyone(uint32_t file_system_type) {
    switch (file_system_type) {
        case 0xEF53u:      // ext2, ext3, ext4
        case 0x58465342u:  // xfs
        case 0x9123683Eu:  // btrfs
        case 0x01021994u:  // tmpfs
        case 0x858458F6u:  // ramfs
        case 0xF2F52010u:  // f2fs
        case 0x3153464Au:  // jfs
        case 0x52654973u:  // reiserfs
        case 0x2FC12FC1u:  // zfs
        case 0xCA451A4Eu:  // bcachefs
        case 0x794C7630u:  // overlayfs
        case 0x00004D44u:  // vfat, msdos
        case 0x2011BAB0u:  // exfat
        case 0x7366746Eu:  // ntfs3
        case 0x00006969u:  // nfs
        case 0x00C36400u:  // ceph
        case 0x01161970u:  // gfs2
        case 0x7461636Fu:  // ocfs2
            return true;
        default:
            return false;
    }
}

bool maker_has_ended(const FlagFacts& f) {
    if (!f.lock_free) return false;
    switch (f.text.kind) {
        case FlagTextKind::own:
            return f.locks_shared || (f.same_host && f.pid_ended);
        case FlagTextKind::task_text:
            return f.task_flag || f.text.task_number == f.own_task_number;
        case FlagTextKind::empty:
        case FlagTextKind::pid_only:
        case FlagTextKind::other:
            // Only this program makes task flags.
            return f.task_flag;
    }
    return false;
}
