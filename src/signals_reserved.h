// The real-time signals that the C library keeps for itself (glibc's 32 and
// 33, for thread cancellation and set*id across threads): its sigaction and
// sigprocmask refuse them, yet they end a process by default. On x86, whose
// kernel interface is known and where the suite sends them
// (signals_reserved_linux.cpp), korvane catches and blocks them through the
// system calls themselves; elsewhere (signals_reserved_none.cpp) it catches
// none, and they end a run as they end any program. Used by
// signals_linux.cpp alone.
#pragma once

#include <signal.h>

// True for a signal that the C library keeps and korvane catches itself.
bool isReservedSignal(int number);

// Blocks (`how` SIG_BLOCK) or unblocks (SIG_UNBLOCK) the signals in `ending`
// and the reserved ones, in one call. Safe in a signal handler.
void changeSignalMask(int how, const sigset_t& ending);

// Has `handler` called for each reserved signal, reset on entry, with every
// signal in `ending` and every reserved one blocked while it runs; one that
// was ignored is left ignored. False when that fails for any of them.
bool catchReservedSignals(void (*handler)(int), const sigset_t& ending);

// Ends the process by `number`, a reserved signal caught by the handler that
// calls this: sent again and let through, its default action ends the
// process. Does not return. Safe in a signal handler.
[[noreturn]] void endByReservedSignal(int number);
