// Security descriptors on Windows (security_windows.cpp). advapi32 is
// loaded on the first call and kept; the descriptors live in static storage,
// so each call's result holds until the next call of the same function.
#pragma once

#include <windows.h>

// A security descriptor whose protected list grants the process's user
// alone every access, for a file made while it holds what others must not
// read; null when the user can't be found.
void* ownerOnlySecurity();

// Gives the file on `handle` the access control list of the file at `path`
// (protected or inheriting as it was), and its owner and group where this
// user may; false when that list can't be read or set, and the file then
// keeps the list it was made with.
bool copySecurity(HANDLE handle, const wchar_t* path);
