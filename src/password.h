// The password: its bytes for the field, and kept out of what other
// programs can read of this process. One source file per system
// (password_linux.cpp, password_windows.cpp).
//
// Calling sequence: copyPasswordBytes first (it reads what hidePassword
// wipes), then hidePassword and keepOutOfCoreDumps, each once, before
// anything else. A second hidePassword finds nothing left to wipe.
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
