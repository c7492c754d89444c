// Whether what a run writes can reach its input: the output, by the route
// it is written by, and the console streams. This room alone decides; for
// each way of writing it asks for the proof that way needs, the best the
// place shows (Place):
//
//   identity  one device and inode (volume and file index) is the input.
//             Two that differ prove another file where both places show
//             each file under an identity of its own, or both files are in
//             one overlay mount.
//   lengths   two regular files of different lengths are two files, where
//             neither place is a view, which may show a stale length.
//   entries   a rename replaces a name, not a file: the input is safe from
//             it unless the output's name is the input's own entry. The
//             run's own fresh file, made in the output's folder and not
//             found in the input's, proves another folder; found there, two
//             names that differ under that folder's case rule prove another
//             entry.
//   bytes     a byte that differs proves another file; the same bytes
//             behind the input's own inode number, shown by another device
//             (a view of it), are the input; anything else proves nothing.
//
// Where no proof decides, the write is unproven and the run must not make
// it. Keeps no state but the input's folder, found once; opens, reads and
// closes the files it compares, in static buffers: one call at a time, and
// never from a signal handler.
#pragma once

#include <cstdio>

#include "files.h"
#include "folders.h"

// The open input, as the checks know it.
struct Input {
    FileInfo info;           // what its open stream is, its place included
    const NativeChar* path;  // as typed; null before it is open: then no bytes are read
};

// What a check found of a write.
enum class InputReach : unsigned char {
    spared,    // proven: the write can't change the input
    reached,   // the input: the same file, the same entry, or a view of it
    unproven,  // nothing the place shows proves another file, or what would can't be looked at
};

// Whether writing through `stream`, whose file `file` describes (messages,
// or the output through one of this process's own descriptors), may change
// the input: by identity, else lengths and bytes, the stream's file read
// again from its start. A stream that can't be looked at is unproven; a
// terminal or device is spared.
InputReach streamReach(std::FILE* stream, const FileInfo& file, const Input& input);

// Whether writing in place into `name` in `folder`, which finally reaches
// `target` (targetInFolder's), may change the input: by identity, else
// lengths and bytes.
InputReach inPlaceReach(const Folder& folder, const NativeChar* name, const FileInfo& target,
                        const Input& input);

// What identity alone shows of a rename over `name`, which holds `target`
// (nothing, or a regular file): spared where it holds nothing (a name found
// absent is never the input's, and the commit replaces nothing it didn't
// look at) or another file, reached where it holds the input, else unproven:
// renameReach must decide, given a fresh name of the run's own.
InputReach renameReachByIdentity(const FileInfo& target, const Input& input);

// Whether renaming the run's new file over `name` in `folder`, which holds
// `target`, may replace the input's own entry, where identity can't tell:
// by entries, `fresh` being the name in `folder` of a file this run made
// just now, which nobody can have looked up before; else by bytes.
InputReach renameReach(const Folder& folder, const NativeChar* name, const FileInfo& target,
                       const NativeChar* fresh, const Input& input);
