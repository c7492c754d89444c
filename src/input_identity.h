// Telling the input from any other file that a name may reach: by identity
// (device and inode, or volume and file index), and, where identity can hide
// one file behind another view of it (overlayfs, FUSE), by its bytes.
// Keeps no state; opens, reads and closes the file it compares. Not for a
// signal handler (holdsTheBytesOf's static buffer).
#pragma once

#include "change_digest.h"
#include "files.h"
#include "folders.h"

// True when `name` in `folder`, which holds `nameHolds` (the name itself, a
// link not followed), is the input that `input` describes and whose bytes
// the CRC pass read under the run's key (`read`): the same file by identity,
// itself or where its links lead; or, where identity can hide it, a regular
// file of the input's size and bytes, which a different file of the same
// bytes is only by a coincidence the user would not want written over
// either.
bool namesTheInput(const Folder& folder, const NativeChar* name, const FileInfo& nameHolds,
                   const FileInfo& input, const ChangeDigest& read);
