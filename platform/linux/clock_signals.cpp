// The clock and the stop requests: seconds and their local date, the sleep
// of the waiting, and the signal handler that only notes a stop.
#include <signal.h>
#include <time.h>

#include <cerrno>

#include "platform/linux/dos_host.h"
#include "platform/linux/linux_host.h"

namespace {

// A stop asked for by a signal; the handler does nothing else. The one
// piece of state of the body that is not the folder index: a signal handler
// can reach nothing else.
volatile sig_atomic_t g_stop = 0;

void note_stop(int) {
    g_stop = 1;
}

}  // namespace

namespace linux_host {

void sleep_ms(int ms) {
    struct timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    while (g_stop == 0 && nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

int32_t now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int32_t>((ts.tv_sec % 1000000) * 1000 + ts.tv_nsec / 1000000);
}

bool stop_noted() {
    return g_stop != 0;
}

}  // namespace linux_host

namespace dos_host {

int32_t time() {
    return static_cast<int32_t>(::time(nullptr));
}

DosDate local_time(int32_t t) {
    DosDate d;
    time_t tt = static_cast<time_t>(t);
    struct tm tmv;
    if (localtime_r(&tt, &tmv) == nullptr) return d;
    d.weekday = tmv.tm_wday;
    d.day = tmv.tm_mday;
    d.month = tmv.tm_mon + 1;
    d.year = tmv.tm_year + 1900;
    d.hour = tmv.tm_hour;
    d.minute = tmv.tm_min;
    d.second = tmv.tm_sec;
    return d;
}

void catch_stop() {
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
    // No SA_RESTART: a wait ends at the signal, and the program's own reads
    // and writes go on after EINTR.
    struct sigaction note{};
    note.sa_handler = note_stop;
    sigemptyset(&note.sa_mask);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        // A signal the starter ignores (nohup, a job started with "&" by a
        // shell without job control) stays ignored.
        struct sigaction was{};
        if (sigaction(sig, nullptr, &was) == 0 && was.sa_handler == SIG_IGN) continue;
        sigaction(sig, &note, nullptr);
    }
}

bool stop_requested() {
    return g_stop != 0;
}

}  // namespace dos_host
