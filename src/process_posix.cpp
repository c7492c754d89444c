// The process on Linux and other POSIX systems: arguments are bytes, the
// argument vector is what others read as the command line, a run ends on
// any signal whose default ends a process, and randomness comes from the
// kernel.

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#include <sys/random.h>
#endif

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>

#include "process.h"

namespace {

// Every signal whose default ends the process and that can be caught, bar
// SIGXFSZ and SIGPIPE, which turnWriteSignalsIntoErrors makes write errors;
// the real-time signals come on top.
constexpr int endingSignals[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT,   SIGBUS,  SIGFPE, SIGUSR1,
    SIGSEGV,   SIGUSR2, SIGALRM, SIGTERM, SIGXCPU, SIGVTALRM, SIGPROF, SIGSYS,
#ifdef __linux__  // elsewhere these are not signals, or ignored by default
    SIGSTKFLT, SIGIO,   SIGPWR,
#endif
};

sigset_t endingSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    for (const int number : endingSignals) {
        sigaddset(&set, number);
    }
#ifdef SIGRTMIN
    for (int number = SIGRTMIN; number <= SIGRTMAX; ++number) {
        sigaddset(&set, number);
    }
#endif
    return set;
}

void (*cleanUpOnSignal)() = nullptr;

// The handler was reset on entry: once it returns, the process ends by the
// same signal, as the shell that started it expects.
void onEndingSignal(int number) {
    cleanUpOnSignal();
    (void)raise(number);
}

void catchSignal(int number, const sigset_t& blocked) {
    struct sigaction old = {};
    if (sigaction(number, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) {
        struct sigaction action = {};
        action.sa_handler = onEndingSignal;
        action.sa_flags = static_cast<int>(SA_RESETHAND);
        action.sa_mask = blocked;  // one clean-up at a time
        (void)sigaction(number, &action, nullptr);
    }
}

void changeSignalMask(int how) {
    const sigset_t set = endingSignalSet();
    (void)sigprocmask(how, &set, nullptr);
}

// Mixes `value` into a 64-bit state (splitmix64's finaliser).
std::uint64_t mixed(std::uint64_t state, std::uint64_t value) {
    state += value + 0x9E3779B97F4A7C15ULL;
    state = (state ^ (state >> 30)) * 0xBF58476D1CE4E5B9ULL;
    state = (state ^ (state >> 27)) * 0x94D049BB133111EBULL;
    return state ^ (state >> 31);
}

// Reads what /dev/urandom has into `bytes`; returns how many it read.
std::size_t readDeviceRandom(unsigned char* bytes, std::size_t size) {
    const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC | O_NOCTTY);
    std::size_t got = 0;
    while (fd >= 0 && got < size) {
        const ssize_t more = read(fd, bytes + got, size - got);
        if (more > 0) {
            got += static_cast<std::size_t>(more);
        } else if (more == 0 || errno != EINTR) {
            break;
        }
    }
    if (fd >= 0) {
        (void)close(fd);
    }
    return got;
}

}  // namespace

void copyPasswordBytes(const char* password, char* field, std::size_t size) {
    for (std::size_t i = 0; i < size && password[i] != '\0'; ++i) {
        field[i] = password[i];
    }
}

void hidePassword(char* argv[]) {
    std::memset(argv[1], 0, std::strlen(argv[1]));
}

void keepOutOfCoreDumps() {
#ifdef __linux__
    (void)prctl(PR_SET_DUMPABLE, 0);
#endif
}

// A closed message pipe then never changes the outcome either: messages are
// written on a best-effort basis.
void turnWriteSignalsIntoErrors() {
    (void)std::signal(SIGXFSZ, SIG_IGN);
    (void)std::signal(SIGPIPE, SIG_IGN);
}

// A signal ignored at start (nohup, a background job) stays ignored.
void catchEndingSignals(void (*cleanUp)()) {
    cleanUpOnSignal = cleanUp;
    const sigset_t blocked = endingSignalSet();
    for (const int number : endingSignals) {
        catchSignal(number, blocked);
    }
#ifdef SIGRTMIN
    for (int number = SIGRTMIN; number <= SIGRTMAX; ++number) {
        catchSignal(number, blocked);
    }
#endif
}

void holdCleanUp() {
    changeSignalMask(SIG_BLOCK);
}

void releaseCleanUp() {
    changeSignalMask(SIG_UNBLOCK);
}

void randomBytes(unsigned char* bytes, std::size_t size) {
    std::size_t got = 0;
#ifdef __linux__
    while (got < size) {
        const ssize_t more = getrandom(bytes + got, size - got, 0);
        if (more > 0) {
            got += static_cast<std::size_t>(more);
        } else if (errno != EINTR) {
            break;
        }
    }
#else
    arc4random_buf(bytes, size);
    got = size;
#endif
    if (got < size) {  // no such call, or a filter that forbids it
        got += readDeviceRandom(bytes + got, size - got);
    }
    if (got < size) {  // no /dev either: the clocks, the process and where it was loaded
        timespec now = {};
        timespec running = {};
        (void)clock_gettime(CLOCK_REALTIME, &now);
        (void)clock_gettime(CLOCK_MONOTONIC, &running);
        std::uint64_t state =
            mixed(static_cast<std::uint64_t>(now.tv_sec), static_cast<std::uint64_t>(now.tv_nsec));
        state = mixed(state, static_cast<std::uint64_t>(running.tv_nsec) ^
                                 (static_cast<std::uint64_t>(getpid()) << 32));
        state = mixed(state, reinterpret_cast<std::uintptr_t>(&now) ^
                                 reinterpret_cast<std::uintptr_t>(&randomBytes));
        for (; got < size; ++got) {
            state = mixed(state, got);
            bytes[got] = static_cast<unsigned char>(state >> 56);
        }
    }
}
