// The ending events on Windows: Ctrl+C, Ctrl+Break and closing the console,
// whose handler runs on a thread of its own.

#include <windows.h>

#include "signals.h"

namespace {

// Ctrl+C, Ctrl+Break and closing the console run the handler on a thread of
// its own, at any moment of the run; the lock is what holding the clean-up
// means here, and every write into the output holds it too, so that nothing
// is written after the clean-up emptied a file. The handler keeps the lock
// and ends the process itself, with the status Windows gives a program that
// Ctrl+C ended, so that the run can't change what it cleans up meanwhile,
// and a runtime lock the run may hold can't stop the end.
CRITICAL_SECTION cleanUpLock;
bool handlerSet = false;
void (*cleanUpOnEvent)() = nullptr;

BOOL WINAPI onConsoleEvent(DWORD) {
    EnterCriticalSection(&cleanUpLock);
    if (cleanUpOnEvent != nullptr) {
        cleanUpOnEvent();
    }
    (void)TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
    return TRUE;
}

int holds = 0;  // how deep holdCleanUp is nested on the run's thread

}  // namespace

// Windows has no signal for a file-size limit or a closed pipe: a write
// fails with an error there. The handler goes in at once, with nothing to
// clean up yet, so that an event before catchEndingSignals still ends the run
// with the status of Ctrl+C. A console started with Ctrl+C ignored (a new
// process group) never calls the handler, so an ignored event stays ignored.
void setSignalsAtStart() {
    InitializeCriticalSection(&cleanUpLock);
    handlerSet = SetConsoleCtrlHandler(onConsoleEvent, TRUE) != 0;
}

// The clean-up changes under the lock, so that an event's handler sees
// either none or the whole of it.
bool catchEndingSignals(void (*cleanUp)()) {
    if (!handlerSet) {
        return false;
    }
    EnterCriticalSection(&cleanUpLock);
    cleanUpOnEvent = cleanUp;
    LeaveCriticalSection(&cleanUpLock);
    return true;
}

// The lock is a critical section, which nests on its own; the count keeps a
// release without a hold from leaving what it never entered.
void holdCleanUp() {
    if (handlerSet) {
        EnterCriticalSection(&cleanUpLock);
        ++holds;
    }
}

void releaseCleanUp() {
    if (handlerSet && holds > 0) {
        --holds;
        LeaveCriticalSection(&cleanUpLock);
    }
}
