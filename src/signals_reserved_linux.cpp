// The C library's reserved real-time signals on Linux for x86, whose kernel
// signal interface is known here and where the suite sends them: caught and
// blocked through
// rt_sigaction and rt_sigprocmask themselves, in the kernel's own form of a
// sigaction and a signal set. A run has one thread and uses neither thread
// cancellation nor set*id across threads, so it may take them.

#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>

#include "signals_reserved.h"

#if !(defined(__x86_64__) || defined(__i386__))
#error "the kernel's sigaction is known here for x86 only: build signals_reserved_none.cpp"
#endif

namespace {

constexpr int firstReservedSignal = 32;

// The kernel's sigaction and signal set, as rt_sigaction and rt_sigprocmask
// take them on x86.
constexpr std::size_t bitsPerWord = 8 * sizeof(unsigned long);
struct KernelSignalSet {
    unsigned long words[64 / bitsPerWord];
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
    set.words[bit / bitsPerWord] |= 1UL << (bit % bitsPerWord);
}

// `ending` in the kernel's form, with every reserved signal added.
KernelSignalSet kernelSetOf(const sigset_t& ending) {
    KernelSignalSet set = {};
    for (int number = 1; number < firstReservedSignal; ++number) {
        if (sigismember(&ending, number) == 1) {
            addToKernelSet(set, number);
        }
    }
    for (int number = firstReservedSignal; number <= SIGRTMAX; ++number) {
        if (isReservedSignal(number) || sigismember(&ending, number) == 1) {
            addToKernelSet(set, number);
        }
    }
    return set;
}

void changeKernelMask(int how, const KernelSignalSet& set) {
    (void)syscall(SYS_rt_sigprocmask, how, &set, nullptr, sizeof set);
}

// The handlers never return from a reserved signal (endByReservedSignal), so
// the frame's return address is never used; the kernel asks for one all the
// same.
[[noreturn]] void neverReturnedTo() {
    _exit(127);
}

}  // namespace

bool isReservedSignal(int number) {
    return number >= firstReservedSignal && number < SIGRTMIN;
}

void changeSignalMask(int how, const sigset_t& ending) {
    changeKernelMask(how, kernelSetOf(ending));
}

bool catchReservedSignals(void (*handler)(int), const sigset_t& ending) {
    bool caught = true;
    for (int number = firstReservedSignal; isReservedSignal(number); ++number) {
        KernelSigaction action = {};
        action.handler = handler;
        action.flags = static_cast<unsigned long>(SA_RESETHAND) | kernelRestorerFlag;
        action.restorer = neverReturnedTo;
        action.mask = kernelSetOf(ending);
        KernelSigaction old = {};
        const bool set = syscall(SYS_rt_sigaction, number, &action, &old, sizeof action.mask) == 0;
        caught = caught && set &&
                 (old.handler != SIG_IGN ||
                  syscall(SYS_rt_sigaction, number, &old, nullptr, sizeof old.mask) == 0);
    }
    return caught;
}

void endByReservedSignal(int number) {
    (void)syscall(SYS_tgkill, getpid(), syscall(SYS_gettid), number);
    KernelSignalSet one = {};
    addToKernelSet(one, number);
    changeKernelMask(SIG_UNBLOCK, one);
    _exit(128 + number);  // not reached: the signal has ended the process
}
