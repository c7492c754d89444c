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
#include <sys/syscall.h>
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

// glibc keeps the first kernel real-time signals (32 and 33: thread
// cancellation and set*id across threads) for itself, and its sigaction and
// sigprocmask refuse them; they still end a process by default. A run has
// one thread and uses neither, so on the processors whose kernel interface
// is known here they are caught and blocked through the system calls
// themselves. Elsewhere they stay the C library's.
#if defined(__linux__) && defined(SIGRTMIN) &&                                               \
    (defined(__x86_64__) || defined(__i386__) || defined(__aarch64__) || defined(__arm__) || \
     defined(__s390x__))
#define KORVANE_RESERVED_SIGNALS 1
constexpr int firstReservedSignal = 32;

// The kernel's sigaction and signal set, as rt_sigaction and rt_sigprocmask
// take them on these processors.
constexpr std::size_t kernelSetWords = 64 / (8 * sizeof(unsigned long));
struct KernelSignalSet {
    unsigned long words[kernelSetWords];
};
struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    KernelSignalSet mask;
};
constexpr unsigned long kernelRestorerFlag = 0x04000000;  // SA_RESTORER

void addToKernelSet(KernelSignalSet& set, int number) {
    const auto bit = static_cast<std::size_t>(number - 1);
    set.words[bit / (8 * sizeof(unsigned long))] |= 1UL << (bit % (8 * sizeof(unsigned long)));
}

bool reserved(int number) {
    return number >= firstReservedSignal && number < SIGRTMIN;
}

// Every ending signal in the kernel's form, the reserved ones included.
KernelSignalSet kernelEndingSignalSet();

void changeKernelMask(int how, const KernelSignalSet& set) {
    (void)syscall(SYS_rt_sigprocmask, how, &set, nullptr, sizeof set);
}

// The handlers never return (see onEndingSignal), so the frame's return
// address is never used; the kernel asks for one all the same.
[[noreturn]] void neverReturnedTo() {
    _exit(127);
}
#endif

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

// The handler was reset on entry: the signal sent again ends the process by
// that signal, as the shell that started it expects, once the handler
// returns or, for a reserved one, once it is unblocked here.
void onEndingSignal(int number) {
#ifdef KORVANE_RESERVED_SIGNALS
    const KernelSignalSet all = kernelEndingSignalSet();
    changeKernelMask(SIG_BLOCK, all);
    cleanUpOnSignal();
    if (reserved(number)) {
        (void)syscall(SYS_tgkill, getpid(), syscall(SYS_gettid), number);
        KernelSignalSet one = {};
        addToKernelSet(one, number);
        changeKernelMask(SIG_UNBLOCK, one);
        _exit(128 + number);  // not reached: the signal has ended the process
    }
    (void)raise(number);
#else
    cleanUpOnSignal();
    (void)raise(number);
#endif
}

// Set and read back in one call; one that was ignored is put back at once.
void catchSignal(int number, const sigset_t& blocked) {
    struct sigaction action = {};
    action.sa_handler = onEndingSignal;
    action.sa_flags = static_cast<int>(SA_RESETHAND);
    action.sa_mask = blocked;  // one clean-up at a time
    struct sigaction old = {};
    if (sigaction(number, &action, &old) == 0 && old.sa_handler == SIG_IGN) {
        (void)sigaction(number, &old, nullptr);
    }
}

#ifdef KORVANE_RESERVED_SIGNALS
KernelSignalSet kernelEndingSignalSet() {
    KernelSignalSet set = {};
    for (const int number : endingSignals) {
        addToKernelSet(set, number);
    }
    for (int number = firstReservedSignal; number <= SIGRTMAX; ++number) {
        addToKernelSet(set, number);
    }
    return set;
}

void catchReservedSignal(int number) {
    KernelSigaction action = {};
    action.handler = onEndingSignal;
    action.flags = static_cast<unsigned long>(SA_RESETHAND) | kernelRestorerFlag;
    action.restorer = neverReturnedTo;
    action.mask = kernelEndingSignalSet();
    KernelSigaction old = {};
    if (syscall(SYS_rt_sigaction, number, &action, &old, sizeof action.mask) == 0 &&
        old.handler == SIG_IGN) {
        (void)syscall(SYS_rt_sigaction, number, &old, nullptr, sizeof old.mask);
    }
}

void changeSignalMask(int how) {
    changeKernelMask(how, kernelEndingSignalSet());
}
#else
void changeSignalMask(int how) {
    const sigset_t set = endingSignalSet();
    (void)sigprocmask(how, &set, nullptr);
}
#endif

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

// A signal ignored at start (nohup, a background job) stays ignored: the
// signals are held while the handlers go in, one call each, and one that
// was ignored has its disposition back, which drops it if it came meanwhile,
// before they are let through.
void catchEndingSignals(void (*cleanUp)()) {
    cleanUpOnSignal = cleanUp;
    const sigset_t blocked = endingSignalSet();
    changeSignalMask(SIG_BLOCK);
    for (const int number : endingSignals) {
        catchSignal(number, blocked);
    }
#ifdef SIGRTMIN
    for (int number = SIGRTMIN; number <= SIGRTMAX; ++number) {
        catchSignal(number, blocked);
    }
#endif
#ifdef KORVANE_RESERVED_SIGNALS
    for (int number = firstReservedSignal; number < SIGRTMIN; ++number) {
        catchReservedSignal(number);
    }
#endif
    changeSignalMask(SIG_UNBLOCK);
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
