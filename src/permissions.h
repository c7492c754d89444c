// Who may read and change the output: what a new file gets, and what a
// replacement carries over from the file it replaces, so that a replaced
// output never becomes more open or more privileged. One source file per
// system (permissions_linux.cpp, permissions_windows.cpp); Linux's access
// control lists and attributes are acl_linux.cpp's.
//
// Calling sequence: carryOver once for each new file, before it takes the
// output's name. It opens the old file to read what it carries over and
// closes it again; it leaves the stream open. A second call sets the same
// again. Not for a signal handler: it works in static buffers.
#pragma once

#include <cstdio>

#include "files.h"
#include "folders.h"

// Gives the new file on `stream` what a file replacing `old` (`name` in
// `folder`) must have. When `old` is absent: what a file created there gets
// (the folder's default access control list, else the umask). Else old's
// permission bits, access control list and user attributes; its owner and
// group where this user may keep them, set-ID bits only when both were kept;
// and never access for anyone that old did not give. On a file system that
// has no permissions per file (FAT, exFAT, many FUSE mounts) what it gives,
// when that is no more open than the above. On Windows, old's hidden, system
// and archive attributes. False if none of that can be had.
bool carryOver(std::FILE* stream, const FileInfo& old, const Folder& folder,
               const NativeChar* name);
