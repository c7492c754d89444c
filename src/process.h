// The process: the password kept out of what other programs can read of it,
// the signals that end a run, and randomness. One source file per system
// (process_posix.cpp, process_windows.cpp).
#pragma once

#include <cstddef>

#include "files.h"

// Fills `field` with the first `size` bytes of the password as the file
// stores it (UTF-8 on Windows, the bytes as given elsewhere); leaves the rest.
void copyPasswordBytes(const NativeChar* password, char* field, std::size_t size);

// Overwrites the password wherever this process holds a copy that another
// program could read as its command line: `argv` is main's, argv[1] the
// password.
void hidePassword(NativeChar* argv[]);

// Keeps what this process holds out of core dumps and from other users'
// debuggers, where the system allows.
void keepOutOfCoreDumps();

// Makes a write past the file-size limit, or into a pipe nobody reads any
// more, fail as a write error instead of ending the process.
void turnWriteSignalsIntoErrors();

// From now on a signal, console event or Ctrl+C that ends the run first calls
// `cleanUp` (which may only do what a signal handler may) and then ends the
// process as it would have ended anyway. Those ignored at start stay ignored.
void catchEndingSignals(void (*cleanUp)());

// Holds off the clean-up of catchEndingSignals until releaseCleanUp, so that
// what it cleans up can change safely in between: blocks the signals on
// POSIX, takes the lock the console handler takes on Windows.
void holdCleanUp();
void releaseCleanUp();

// Fills `bytes` with `size` unpredictable bytes, from the system's random
// source or, where that fails, from another that no one can predict either.
void randomBytes(unsigned char* bytes, std::size_t size);
