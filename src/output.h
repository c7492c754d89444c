// The output's life: opening it so that a failed or killed run never costs
// what its path holds, committing it once complete, abandoning it on failure.
// Only output.cpp touches the temporary file that becomes the output.
#pragma once

#include <cstdio>

#include "platform.h"

struct Output {
    std::FILE* file = nullptr;         // where the header and the payload go
    const NativeChar* name = nullptr;  // the output's last name, within its path
    bool throughTemporary = false;     // written to a temporary file, renamed at commit
    bool unnamed = false;              // that file has no name until the commit
    FileInfo replaced;                 // what the path held when the output was opened
    FileInfo written;                  // the file written in place
};

enum class OutputOpened : unsigned char {
    ready,         // output.file takes the bytes
    isTheInput,    // the path has come to name the input (a link made since the start)
    cannotCreate,  // no file can be written there, or the output is read-only
};

// Opens the output at `path` for writing; `input` describes the open input.
// A path that names nothing, or a regular file with a single link that is no
// symbolic link, is written to a new file in the same folder, unnamed where
// the file system allows, else under an unpredictable hidden name, and
// renamed over the path only once complete. Any other output is written in
// place: a device or FIFO; a symbolic link, which keeps pointing where it
// points; a file with several names, all of which see the new bytes; an
// output whose folder refuses this user a new file; and on Windows a file
// that a rename can't replace. Any other failure to make the new file leaves
// the output as it was (cannotCreate), and so does an existing output that
// another user planted in a sticky folder anyone may write to. A file
// written in place is emptied only once it is known not to be the input.
OutputOpened openOutput(const NativeChar* path, const FileInfo& input, Output& output);

// Finishes the output: every byte written and the file closed without error,
// then a temporary file renamed over the path, if the path still names
// nothing or a regular file (never a device put there since). False, with the
// output abandoned, when any step fails.
bool commitOutput(Output& output);

// Ends a failed run's output: a temporary file is removed and the path keeps
// what it held; a regular file written in place is emptied and, when the path
// still names it alone, removed, so that no whole header over a cut payload
// stays; a device or pipe is left as it is.
void abandonOutput(Output& output);
