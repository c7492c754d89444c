// Telling the input from any other file that the output's name may reach:
// by identity (device and inode, or volume and file index) where the file
// systems of both can be trusted to show each file under one identity, and
// by the bytes where they can't (a view such as overlayfs or FUSE, a network
// or unknown file system, a mount point). Keeps no state; opens, reads and
// closes the files it compares, in static buffers: one call at a time, and
// never from a signal handler.
#pragma once

#include "files.h"
#include "folders.h"

// What findTheInput found.
enum class InputFound : unsigned char {
    notTheInput,  // another file, or nothing: identity says so, or a byte that differs
    isTheInput,   // the input, however it is reached, or no byte shows otherwise
    cannotTell,   // the name, what it reaches, or the bytes that would decide can't be looked at
};

// Looks at `name` in `folder`, which holds `nameHolds` (the name itself, a
// link not followed), against the open input that `input` describes and
// `inputPath` names, and sets `target` to what the name finally reaches.
// Where identity can't decide, only a byte that differs proves another file:
// a file whose bytes are the input's, or one the input begins with or that
// begins with the input's bytes (a view may show a length of its own), is
// the input.
InputFound findTheInput(const Folder& folder, const NativeChar* name, const FileInfo& nameHolds,
                        const FileInfo& input, const NativeChar* inputPath, FileInfo& target);
