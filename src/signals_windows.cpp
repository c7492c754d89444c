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
bool cleanUpLockMade = false;
void (*cleanUpOnEvent)() = nullptr;

BOOL WINAPI onConsoleEvent(DWORD) {
    EnterCriticalSection(&cleanUpLock);
    cleanUpOnEvent();
    (void)TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
    return TRUE;
}

int holds = 0;  // how deep holdCleanUp is nested on the run's thread

}  // namespace

// Windows has no signal for a file-size limit or a closed pipe: a write
// fails with an error there.
void turnWriteSignalsIntoErrors() {}

// A console started with Ctrl+C ignored (a new process group) never calls the
// handler, so an ignored event stays ignored.
bool catchEndingSignals(void (*cleanUp)()) {
    if (!cleanUpLockMade) {
        InitializeCriticalSection(&cleanUpLock);
        cleanUpLockMade = true;
    }
    cleanUpOnEvent = cleanUp;
    return SetConsoleCtrlHandler(onConsoleEvent, TRUE) != 0;
}

// The lock is a critical section, which nests on its own; the count keeps a
// release without a hold from leaving what it never entered.
void holdCleanUp() {
    if (cleanUpLockMade) {
        EnterCriticalSection(&cleanUpLock);
        ++holds;
    }
}

void releaseCleanUp() {
    if (cleanUpLockMade && holds > 0) {
        --holds;
        LeaveCriticalSection(&cleanUpLock);
    }
}
