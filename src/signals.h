// The signals that end a run, and those a write may raise: a run that ends
// by a signal, a console event or Ctrl+C first cleans up what it was writing.
// One source file per system (signals_linux.cpp, signals_windows.cpp).
//
// Calling sequence:
//
//   turnWriteSignalsIntoErrors()   once, at the start
//   catchEndingSignals(cleanUp)    once, before anything is opened
//   holdCleanUp() ... releaseCleanUp()
//                                  around each change of what cleanUp reads
//
// Misuse: a second catchEndingSignals sets it all again; holdCleanUp and
// releaseCleanUp nest (only the outermost pair lets the clean-up in again),
// and a release without a hold does nothing. Before catchEndingSignals, a
// hold and a release change nothing that matters: no clean-up can run.
#pragma once

// Makes a write past the file-size limit, or into a pipe nobody reads any
// more, fail as a write error instead of ending the process.
void turnWriteSignalsIntoErrors();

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
