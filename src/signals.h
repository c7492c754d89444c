// The signals that end a run, and those a write may raise: a run that ends
// by a signal, a console event or Ctrl+C first cleans up what it was writing.
// One source file per system (signals_linux.cpp, signals_windows.cpp).
//
// Calling sequence:
//
//   setSignalsAtStart()            once, at the start
//   catchEndingSignals(cleanUp)    once, before anything is made or opened
//                                  that an ending signal would have to undo
//   holdCleanUp() ... releaseCleanUp()
//                                  around each change of what cleanUp reads
//
// Misuse: a second catchEndingSignals sets it all again; holdCleanUp and
// releaseCleanUp nest (only the outermost pair lets the clean-up in again),
// and a release without a hold does nothing. Before catchEndingSignals, a
// hold and a release change nothing that matters: no clean-up can run, and
// an ending signal ends the run as it ends any program (on Windows with the
// status of Ctrl+C, see setSignalsAtStart).
#pragma once

// Makes a write past the file-size limit, or into a pipe nobody reads any
// more, fail as a write error instead of ending the process. On Windows,
// sets the console's handler at once instead: Ctrl+C, Ctrl+Break and closing
// the console end the run with STATUS_CONTROL_C_EXIT, never a success,
// whatever the console's own default (Wine's ends a program with 0).
void setSignalsAtStart();

// From now on a signal, console event or Ctrl+C that ends the run first calls
// `cleanUp` (which may only do what a signal handler may) and then ends the
// process as it would have ended anyway. Those ignored at start stay ignored.
// False when that could not be set for every one of them.
bool catchEndingSignals(void (*cleanUp)());

// Holds off the clean-up of catchEndingSignals until the matching
// releaseCleanUp, so that what it cleans up can change safely in between:
// blocks the signals on POSIX, takes the lock the console handler takes on
// Windows. Not for the clean-up itself, which runs held already.
void holdCleanUp();
void releaseCleanUp();
