// The terminal and its keys: a key waiting, a key read without echo, and the
// pause between passes that a typed line ends. The terminal's mode is
// changed only for the instant of a test or a read.
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/dos_host.h"
#include "platform/linux/linux_host.h"

using namespace linux_host;

namespace {

// Whether the terminal on standard input is this process's to use: a
// process outside the terminal's foreground process group (a background
// job) would be stopped by the system at its first change of the mode. A
// terminal that is not the process's controlling one has no job control.
bool terminal_is_ours() {
    if (isatty(0) != 1) return false;
    pid_t fg = tcgetpgrp(0);
    if (fg == -1) return errno == ENOTTY;
    return fg == getpgrp();
}

// Runs fn with the terminal in non-canonical, no-echo mode, for that
// instant only; the mode is changed with TCSANOW, so typed-ahead input stays
// pending, and put back before returning. A signal meanwhile is only noted,
// so nothing ends the process between the two changes.
template <typename Fn>
int with_raw_terminal(int vmin, Fn fn) {
    termios old;
    if (tcgetattr(0, &old) != 0) return fn();
    termios raw = old;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_cc[VMIN] = static_cast<cc_t>(vmin);
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(0, TCSANOW, &raw) != 0) return fn();
    int r = fn();
    while (tcsetattr(0, TCSANOW, &old) != 0 && errno == EINTR) {
    }
    return r;
}

}  // namespace

namespace dos_host {

bool key_waiting() {
    if (!terminal_is_ours()) return false;
    return with_raw_terminal(0, [] {
               pollfd p{0, POLLIN, 0};
               return poll(&p, 1, 0) > 0 && (p.revents & POLLIN) ? 1 : 0;
           }) == 1;
}

int read_key() {
    if (!terminal_is_ours()) return -1;
    return with_raw_terminal(1, [] {
        unsigned char c;
        ssize_t r = ::read(0, &c, 1);
        return r == 1 ? static_cast<int>(c) : -1;
    });
}

bool pause_for_key(int ms) {
    if (!terminal_is_ours()) {
        sleep_ms(ms);
        return false;
    }
    // In the normal mode the terminal wakes the wait only at a line's end; a
    // single key is found by the test that follows. A terminal that reports
    // input it cannot deliver (hung up) is slept on for the rest.
    int32_t start = now_ms();
    pollfd p{0, POLLIN, 0};
    int r = poll(&p, 1, ms);
    if (key_waiting()) return true;
    if (r > 0 && !stop_noted()) {
        int32_t spent = now_ms() - start;
        if (spent >= 0 && spent < ms) sleep_ms(ms - spent);
    }
    return false;
}

}  // namespace dos_host
