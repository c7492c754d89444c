// The output's life: opening it so that a failed or killed run, or a power
// cut, never costs what its path holds, committing it once complete and on
// disk, abandoning it on failure or on a signal. output.cpp keeps the
// output's state itself, since the clean-up of an ending signal needs it.
//
// Calling sequence:
//
//   openOutput(path, input, size, opened)  ready: the output takes bytes
//   writeOutput(bytes, size)...      the header, then the payload
//   commitOutput()                   complete: the path now names the output
//     or abandonOutput()             failed: the path keeps what it held
//
// Error handling: the file is this module's alone; the caller never sees a
// stream or a handle. A failed openOutput leaves nothing open and the path
// as it was. A failed writeOutput leaves the output open, for the caller to
// abandon. commitOutput closes the output whatever happens, and on failure
// has already abandoned it. abandonOutput closes it and undoes what can be
// undone. Writing, committing or abandoning with nothing open does nothing
// (and writeOutput and commitOutput then return false); openOutput is for
// once a run. The output's folder stays held until the process ends.
#pragma once

#include <cstddef>
#include <cstdio>

#include "files.h"
#include "input_identity.h"

enum class OutputOpened : unsigned char {
    ready,         // the stream takes the header and the payload
    isTheInput,    // the path names the input, or its own entry (a link made since the start,
                   // a long path, another view of it)
    cannotCreate,  // no file can be written there, or it must not be, or a new file's
                   // room can't be had (no space, a quota)
};

// Signals: from the moment the output's route leaves something that a
// signal's end of the run would have to undo (a file under a name of the
// run's, a file written in place, an own descriptor's file), an ending
// signal, console event or Ctrl+C first undoes it (as abandonOutput does,
// within what a signal handler may do) and then ends the run as it would
// have ended anyway; where that can't be set, openOutput refuses that route.
// A new file without a name (Linux's O_TMPFILE) needs none: it vanishes
// with the process, and what names it is done with the clean-up held.

// Opens the output at `path` for writing `size` bytes, `input` being the
// open input, and sets `opened` to the file it writes to where another
// stream may write to that file too (in place, through an own descriptor);
// absent for a new file. A new file's room is taken on the disk at once
// where the file system can, so that a disk too full for it is found before
// the copy (cannotCreate, the path as it was) and the copy allocates nothing
// on its way. The route, by what the path names, and what must be proven of
// the input (input_identity.h) before it is taken:
//
//   the file, pipe or socket of      through that descriptor itself, at its
//     standard output or standard      position and in its append mode; its
//     error; one of this process's     file not the input (streamReach)
//     own descriptors by name
//     (/dev/stderr, /dev/fd/N)
//   a symbolic link                  followed to its final target (the link
//                                      keeps pointing there), which then
//                                      takes its route by this table
//   nothing; a regular file with     a new file in that file's folder,
//     one name, no mount point of      unnamed where the file system
//     its own; one with several        allows, else under an unpredictable
//     names in a folder that others    hidden name, which takes the name
//     may add names to                 only once complete; the name not the
//                                      input's own entry (renameReach)
//   a device or FIFO; a file with    in place, a regular file emptied only
//     several names; a mount point;    once it is proven not to be the
//     a file in a folder that          input (inPlaceReach)
//     refuses this user a new file;
//     a link of the system's own
//     (/dev/stdout to a terminal);
//     on Windows a file a rename
//     can't replace, and any link
//
// The input, however it is reached, is isTheInput. Refused (cannotCreate)
// with the path as it was: a route whose proof the place can't give; any
// other failure to make the new file; an output this user may not write; a
// rename the system will refuse (a folder that takes new names but no
// rename, another user's file in a sticky folder); an existing output, or a
// link's target, that another user planted in a shared sticky folder, or an
// own descriptor's file that they did; a link, in the folders of the path
// or after its last name, that can't be followed (a loop, more than the
// system follows, another user's link in a shared sticky folder); and
// anything that can't be looked at that the choice of route or the input's
// safety rests on (what the name holds or reaches, its folder, an own
// descriptor's file). A standard stream whose file can't be looked at is
// never taken for the output's: the output takes its own route. Also
// refused when the clean-up of ending signals its route needs could not be
// set. A second call, whatever the first
// returned, is cannotCreate and changes nothing.
OutputOpened openOutput(const NativeChar* path, const Input& input, unsigned long long size,
                        FileInfo& opened);

// Writes `size` bytes at the output's end, unbuffered, so that nothing
// written can reach the file later than asked, and starts them on their way
// to the disk; false when not all were written.
bool writeOutput(const void* bytes, std::size_t size);

// Finishes the output: every byte written and no more (room taken ahead
// and not written is given back), on disk and the file closed without
// error, then a new file given the path's name, if the path still names
// nothing or a regular file (never a device put there since, nor one that
// another user may have planted), and that name made durable too. False,
// with the output abandoned, when any step fails. True with the clean-up
// held (signals.h), and never released: from the moment the output is
// complete under its name no signal can end the run otherwise than as it
// succeeded.
bool commitOutput();

// Ends a failed run's output: a new file is removed and the path keeps what
// it held; a regular file written in place is emptied and, when the path
// still names it alone, removed, so that no whole header over a cut payload
// stays; standard output's own file is cut back to where this run began if
// that was its end and nothing else has written to it since, else left as
// it is; a device or pipe is left as it is.
void abandonOutput();
