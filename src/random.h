// Random bytes, for the change check's key and the temporary name. One
// source file per system (random_linux.cpp, random_windows.cpp). Keeps no
// state between calls.
#pragma once

#include <cstddef>

// Fills `bytes` with `size` random bytes from the system's random source.
// Where that fails (a filter that forbids the call, no /dev), from the
// clocks, the process ID and where the program was loaded: bytes a local
// user who watches the run could narrow down, the best that is left.
void randomBytes(unsigned char* bytes, std::size_t size);
