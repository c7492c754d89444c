// What the Windows files, folders, permissions and process code share:
// UTF-16 to UTF-8, what an open handle is, wrapping a handle in a stream, and
// a name joined to the held folder's path.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdio>

#include "files.h"
#include "folders.h"

// Returns the next code point of a UTF-16 string and moves past it; an
// unpaired surrogate gives U+FFFD, as Windows' own conversion does.
char32_t nextCodePoint(const wchar_t*& text);

// Writes the UTF-8 form of code point `c` into `out`; returns its length.
std::size_t encodeUtf8(char32_t c, char out[4]);

// Describes the file open on `handle`.
FileInfo infoOfHandle(HANDLE handle);

// Wraps `handle`, opened for writing, in a stream; closes it on failure.
std::FILE* streamOfHandle(HANDLE handle);

// The longest path Windows takes, and room for a name after it.
constexpr std::size_t longestPath = 32768 + 256;

// Writes the folder's part and `name` into `path`.
void joinPath(const Folder& folder, const wchar_t* name, wchar_t (&path)[longestPath]);

// A security descriptor whose protected list grants the process's user
// alone every access, for a file made while it holds what others must not
// read; null when the user can't be found (permissions_windows.cpp).
void* ownerOnlySecurity();
