// Systems and processors where korvane doesn't take the C library's reserved
// signals: the C library's own sigprocmask holds every signal korvane
// catches.

#include <unistd.h>

#include "signals_reserved.h"

bool isReservedSignal(int) {
    return false;
}

void changeSignalMask(int how, const sigset_t& ending) {
    (void)sigprocmask(how, &ending, nullptr);
}

bool catchReservedSignals(void (*)(int), const sigset_t&) {
    return true;
}

void endByReservedSignal(int number) {
    _exit(128 + number);  // never called: no signal is reserved here
}
