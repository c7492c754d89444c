// What the POSIX files, folders and permissions code share: looking a file
// up relative to a descriptor, wrapping a descriptor in a stream, the errors
// that mean "nothing to sync", and the /proc name of an open file.
#pragma once

#include <cstddef>
#include <cstdio>

#include "files.h"

// Describes `name` in the folder open on `dirfd` (or what `dirfd` is open on,
// for an empty name); with `followLinks` false, a link itself. Safe in a
// signal handler.
FileInfo infoAt(int dirfd, const char* name, bool followLinks);

// Wraps `fd`, opened for writing, in a stream; closes it on failure.
std::FILE* streamOfDescriptor(int fd);

// True when the file or folder open on `fd` is on a file system that may
// show a file under another identity than another view of it does.
bool identityMayBeHiddenOn(int fd);

// True for the errors with which a system says a file, or its file system,
// has nothing it can sync or no way to: a pipe, a terminal, a device.
bool cannotBeSynced(int error);

// The name under /proc of what descriptor `fd` is open on, or of `name`
// within it when `name` is not empty: how an open file without a name of its
// own is linked, and how a folder held by O_PATH alone is read.
struct ProcPath {
    char text[32 + 256];
};
ProcPath procPathOf(int fd, const char* name);
