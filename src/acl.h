// Access control lists and user attributes as Linux keeps them
// (acl_linux.cpp). Used by permissions_linux.cpp alone. The lists and
// attributes are read into static buffers: one call at a time.
#pragma once

#include <sys/types.h>

#include "files.h"

// Gives `fd`, a new file in the folder open on `folderFd`, what the folder's
// default access control list gives a file created there with mode 0666.
// `inherited` is false when the folder has no default list, and the umask
// decides. False when the list can't be set.
bool inheritDefaultAcl(int fd, int folderFd, bool& inherited);

// Takes off `fd` any access control list its creation gave it; false when
// one may still be there.
bool dropInheritedAcl(int fd);

// Copies the access control list and user attributes of `old`, `name` in the
// folder open on `folderFd`, to `fd`, which has `mode` already; `groupKept`
// tells whether it has old's group too. Nobody gains access by what can't be
// copied. False when that can't be had.
bool copyAclAndAttributes(int fd, int folderFd, const char* name, const FileInfo& old, mode_t mode,
                          bool groupKept);
