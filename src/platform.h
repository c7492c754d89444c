// The platform layer: how this system hands over arguments, names and tells
// files apart, creates, replaces and removes them, and ends a run on a signal.
// One interface, one source file per system (platform_posix.cpp,
// platform_windows.cpp); the build compiles the one for its target. It knows
// nothing of korvane's temporary file: that is the output's (output.cpp).
#pragma once

#include <cstddef>
#include <cstdio>

#ifdef _WIN32
using NativeChar = wchar_t;  // Windows hands over UTF-16 arguments and names
#else
using NativeChar = char;  // bytes, passed on as they are
#endif

// What a path names, or what an open stream is; one kind excludes the others.
enum class FileKind : unsigned char {
    absent,     // the path names nothing
    unknown,    // something is there but can't be looked at: nothing else is known
    regular,    // a plain file
    directory,  // a folder
    readOnce,   // a pipe, FIFO or socket: its bytes can't be read again
    other,      // a device, or a symbolic link looked at itself
};

// What the checks need to know of an open file or of what a path names.
struct FileInfo {
    FileKind kind = FileKind::absent;
    bool identified = false;  // device and inode tell it apart from any other file
    unsigned long long links = 0;
    unsigned long long device = 0, inode = 0;
    unsigned long long owner = 0, group = 0;
    unsigned mode = 0;  // permission bits

    bool sameFile(const FileInfo& other) const {
        return identified && other.identified && device == other.device && inode == other.inode;
    }
};

// True for a character that ends a folder's part of a path.
bool isPathSeparator(NativeChar c);

// The running process's ID.
unsigned long processId();

// Fills `field` with the first `size` bytes of the password as the file
// stores it (UTF-8 on Windows, the bytes as given elsewhere); leaves the rest.
void copyPasswordBytes(const NativeChar* password, char* field, std::size_t size);

// Overwrites the password wherever another program could read it as this
// process's command line.
void hidePassword(NativeChar* password);

// Prints `path` as typed onto `stream`.
void printPath(std::FILE* stream, const NativeChar* path);

// Describes what `path` names; with `followLinks` false, a link itself.
FileInfo infoOfPath(const NativeChar* path, bool followLinks);

// Describes the file that `stream` is open on.
FileInfo infoOfStream(std::FILE* stream);

// Opens `path` for reading raw bytes; null on failure.
std::FILE* openForReading(const NativeChar* path);

// Creates `path`, which must not exist, for writing raw bytes: readable by
// its owner alone and removable while open. Null on failure, with `taken`
// telling whether that was because something has the name already.
std::FILE* createNewFile(const NativeChar* path, bool& taken);

// Opens `path` for writing raw bytes, created if need be, not yet emptied.
std::FILE* openInPlace(const NativeChar* path);

// Cuts the file open on `stream` to no bytes; false on failure.
bool truncateToEmpty(std::FILE* stream);

// Removes the name `path`; false on failure.
bool removeFile(const NativeChar* path);

// Renames `from` over `to`, replacing what `to` names; false on failure.
bool replaceFile(const NativeChar* from, const NativeChar* to);

// True when this user may write the existing file `path` in place.
bool mayWrite(const NativeChar* path);

// The permission bits a new file gets here.
unsigned newFileMode();

// Gives the open file `mode` and, when `old` is a file it replaces, old's
// owner and group where this user may; false only if the mode can't be set.
bool setOwnerAndMode(std::FILE* stream, const FileInfo& old, unsigned mode);

// From now on a signal, console event or Ctrl+C that ends the run first calls
// `cleanUp` (which may only do what a signal handler may) and then ends the
// process as it would have ended anyway. Those ignored at start stay ignored.
void catchEndingSignals(void (*cleanUp)());

// Holds off the clean-up of catchEndingSignals until releaseCleanUp, so that
// what it cleans up can change safely in between: blocks the signals on
// POSIX, takes the lock the console handler takes on Windows.
void holdCleanUp();
void releaseCleanUp();

// Makes a write past the file-size limit fail as a write error instead of
// ending the process.
void treatFileSizeLimitAsWriteError();
