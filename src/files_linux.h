// What the Linux files, folders, permissions and access-control code share:
// looking a file up relative to a descriptor, wrapping a descriptor in a
// stream, what a descriptor's file system is, setting a mode, the errors
// that mean "nothing to sync", and the /proc name of an open file. Defined
// in files_linux.cpp.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdio>

#include "files.h"

// Describes `name` in the folder open on `dirfd` (or what `dirfd` is open on,
// for an empty name); with `followLinks` false, a link itself. Safe in a
// signal handler.
FileInfo infoAt(int dirfd, const char* name, bool followLinks);

// Wraps `fd`, opened for writing, in a stream; closes it on failure, and
// returns null for a negative `fd`.
std::FILE* streamOfDescriptor(int fd);

// What the file system of the file or folder open on `fd` shows of its
// files (Place); a view where that can't be asked.
Place placeOf(int fd);

// Sets `proc` to whether the folder open on `fd` is /proc's, whose links
// (/proc/self/fd/1, the target of /dev/stdout) name open files rather than
// paths; false when that can't be asked.
bool onProc(int fd, bool& proc);

// Gives the file open on `fd` the permission bits `mode`, or accepts what
// its file system gives where it keeps none of its own and that is no more
// open than `mode`.
bool setMode(int fd, mode_t mode);

// True for the errors with which a file system says it keeps no permissions
// per file, or none that this user may set (FAT, exFAT, many FUSE mounts).
bool noPermissionsHere(int error);

// True for the errors with which a system says a file, or its file system,
// has nothing it can sync or no way to: a pipe, a terminal, a device.
bool cannotBeSynced(int error);

// The name under /proc of what descriptor `fd` is open on, or of `name`
// within it when `name` is not empty: how an open file without a name of its
// own is linked, and how a folder held by O_PATH alone is read. A name too
// long for `text` is cut, and then names nothing korvane made.
struct ProcPath {
    char text[32 + 256];
};
ProcPath procPathOf(int fd, const char* name);
