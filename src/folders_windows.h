// What the Windows folders and permissions code share: a name joined to the
// held folder's path. Defined in folders_windows.cpp.
#pragma once

#include <cstddef>

#include "folders.h"

// The longest path Windows takes, and room for a name after it.
constexpr std::size_t longestPath = 32768 + 256;

// Writes the folder's part and `name` into `path`, cut to fit.
void joinPath(const Folder& folder, const wchar_t* name, wchar_t (&path)[longestPath]);
