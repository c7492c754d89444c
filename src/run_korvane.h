// Running korvane, the program beside this one, for korvane-prepare: on Linux
// by exec, so that no process stays between the build and korvane; on
// Windows by starting it and waiting for it, Ctrl+C left to korvane's own
// handling. One source file per system (run_korvane_linux.cpp,
// run_korvane_windows.cpp).
#pragma once

#include <cstddef>

#include "files.h"

// How a run of korvane went.
enum class KorvaneRun : unsigned char {
    ran,          // it ran and ended: `status` holds its exit status
    cannotStart,  // it can't be found or started, or waited for: errno says why
    notUtf8,      // on Windows, the password is not UTF-8, all a command line carries
};

// Runs korvane on `input` and `output` with `password`, `length` bytes and a
// zero after them. On Linux, once korvane starts, never returns.
KorvaneRun runKorvane(const unsigned char* password, std::size_t length, const NativeChar* input,
                      const NativeChar* output, int& status);
