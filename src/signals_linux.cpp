// Ending signals on Linux: every signal whose default ends the
// process and that can be caught is, its handler cleans up and then ends the
// process by the same signal, as the shell that started it expects. The C
// library's own real-time signals are signals_reserved.h's.

#include <signal.h>

#include <csignal>

#include "signals.h"
#include "signals_reserved.h"

namespace {

// Every signal whose default ends the process and that can be caught, bar
// SIGXFSZ and SIGPIPE, which setSignalsAtStart makes write errors;
// the real-time signals come on top.
constexpr int endingSignals[] = {
    SIGHUP,  SIGINT,  SIGQUIT, SIGILL,    SIGTRAP, SIGABRT,   SIGBUS,  SIGFPE, SIGUSR1, SIGSEGV,
    SIGUSR2, SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU, SIGVTALRM, SIGPROF, SIGSYS, SIGIO,   SIGPWR,
};

sigset_t endingSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    for (const int number : endingSignals) {
        sigaddset(&set, number);
    }
    for (int number = SIGRTMIN; number <= SIGRTMAX; ++number) {
        sigaddset(&set, number);
    }
    return set;
}

// Filled in by catchEndingSignals before any handler is set.
sigset_t endingSet;
void (*cleanUpOnSignal)() = nullptr;
int holds = 0;  // how deep holdCleanUp is nested

// The handler was reset on entry: the signal sent again ends the process by
// that signal once the handler returns (or, for a reserved one, once it is
// let through). The reserved signals are blocked first, since a handler's
// own mask, set through the C library, can't hold them. qemu-user (7.2, as
// Debian 12 has it) enters an x86 handler with the stack 8 bytes off the 16
// the ABI promises, and the clean-up's first aligned SSE store then faults:
// the handler aligns its stack itself there.
#if defined(__x86_64__) || defined(__i386__)
__attribute__((force_align_arg_pointer))
#endif
void onEndingSignal(int number) {
    changeSignalMask(SIG_BLOCK, endingSet);
    cleanUpOnSignal();
    if (isReservedSignal(number)) {
        endByReservedSignal(number);
    }
    (void)raise(number);
}

// Set and read back in one call; one that was ignored is put back at once.
bool catchSignal(int number) {
    struct sigaction action = {};
    action.sa_handler = onEndingSignal;
    action.sa_flags = static_cast<int>(SA_RESETHAND);
    action.sa_mask = endingSet;  // one clean-up at a time
    struct sigaction old = {};
    if (sigaction(number, &action, &old) != 0) {
        return false;
    }
    return old.sa_handler != SIG_IGN || sigaction(number, &old, nullptr) == 0;
}

}  // namespace

// A closed message pipe then never changes the outcome either: messages are
// written on a best-effort basis.
void setSignalsAtStart() {
    (void)std::signal(SIGXFSZ, SIG_IGN);
    (void)std::signal(SIGPIPE, SIG_IGN);
}

// A signal ignored at start (nohup, a background job) stays ignored: the
// signals are held while the handlers go in, one call each, and one that
// was ignored has its disposition back, which drops it if it came meanwhile,
// before they are let through.
bool catchEndingSignals(void (*cleanUp)()) {
    endingSet = endingSignalSet();
    cleanUpOnSignal = cleanUp;
    changeSignalMask(SIG_BLOCK, endingSet);
    bool caught = true;
    for (const int number : endingSignals) {
        caught = catchSignal(number) && caught;
    }
    for (int number = SIGRTMIN; number <= SIGRTMAX; ++number) {
        caught = catchSignal(number) && caught;
    }
    caught = catchReservedSignals(onEndingSignal, endingSet) && caught;
    changeSignalMask(holds > 0 ? SIG_BLOCK : SIG_UNBLOCK, endingSet);
    return caught;
}

void holdCleanUp() {
    ++holds;
    if (holds == 1) {
        changeSignalMask(SIG_BLOCK, endingSignalSet());
    }
}

void releaseCleanUp() {
    if (holds == 0) {
        return;
    }
    --holds;
    if (holds == 0) {
        changeSignalMask(SIG_UNBLOCK, endingSignalSet());
    }
}
