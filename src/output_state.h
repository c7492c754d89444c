// The output's state, which output.cpp (the writing, the commit, the
// abandon and the clean-up of an ending signal) and output_open.cpp (the
// choice of route and the opening) share; used by them alone. output.cpp's
// opening comment lists the states. All of it changes only while the
// clean-up is held (signals.h), so that an ending signal finds it whole.
#pragma once

#include <cstdio>

#include "files.h"
#include "folders.h"
#include "temporary_name.h"

enum class Route : unsigned char { inPlace, ownDescriptor, unnamed, named };

struct OutputState {
    bool cleanUpSet;  // an ending signal cleans up: set when a route first needs it
    bool opened;      // openOutput has been called: it is for once a run
    bool open;
    Route route;
    std::FILE* stream;
    FileHandle handle;  // the stream's, for the clean-up of a signal
    // The output's folder, held from the start of the output to the end of
    // the run, so that a folder renamed meanwhile can't redirect a name.
    Folder folder;
    const NativeChar* name;            // the output's last name, in its path or finalName
    NativeChar finalName[256];         // a symbolic link's final target's name
    FileInfo replaced;                 // what that name held when the output was opened
    FileInfo target;                   // what it reached then, links followed
    FileInfo written;                  // in place: the file being written
    unsigned long long start;          // in place: where this run's bytes begin
    OwnFile own;                       // through an own descriptor: where it stood
    unsigned long long bytesWritten;   // by this run's writes that have returned
    unsigned long long bytesInFlight;  // by the write under way, if any
    TemporaryName temporaryName;
    bool temporaryNamed;
    FileHandle temporaryHandle;  // a handle of that file, with the right to remove it
    // An empty file of the run's own, made only to be looked for from the
    // input's folder and removed at once, while `probeNamed`.
    TemporaryName probeName;
    bool probeNamed;
};

extern OutputState output;

// Has an ending signal clean the output up from now on, once; true when it
// does. Before a file is made or opened that a signal's end would have to
// undo.
bool setCleanUp();

// True while the output is open and written in place (its own file, or an
// own descriptor's), or as a new file.
bool writesInPlace();
bool writesNewFile();

// Makes `stream` the output, by `route`, from `start`. Runs with the
// clean-up held.
void startOutput(Route route, std::FILE* stream, unsigned long long start);

// 100 names taken in a row would mean a broken random source, not bad luck.
constexpr int mostNamesTried = 100;

// Makes fresh temporary names into `made` until `take`, which tries the one
// made, reports that it took it: true then. False once `take` fails for
// another reason than the name being taken (as `error` says), or after
// mostNamesTried names.
template <typename Take>
inline bool takeATemporaryName(TemporaryName& made, const CreateError& error, Take take) {
    for (int tries = 0; tries < mostNamesTried; ++tries) {
        makeTemporaryName(output.name, made);
        if (take()) {
            return true;
        }
        if (error != CreateError::taken) {
            return false;
        }
    }
    return false;
}
