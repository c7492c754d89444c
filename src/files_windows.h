// What the Windows files, folders, permissions and password code share:
// UTF-16 to UTF-8, what an open handle is, and wrapping a handle in a
// stream. Defined in files_windows.cpp.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdio>

#include "files.h"

// Returns the next code point of a UTF-16 string and moves past it; an
// unpaired surrogate gives U+FFFD, as Windows' own conversion does.
char32_t nextCodePoint(const wchar_t*& text);

// Writes the UTF-8 form of code point `c` into `out`; returns its length.
std::size_t encodeUtf8(char32_t c, char out[4]);

// Describes the file open on `handle`.
FileInfo infoOfHandle(HANDLE handle);

// Wraps `handle`, opened for writing, in a stream; closes it on failure.
std::FILE* streamOfHandle(HANDLE handle);
