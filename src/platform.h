// The platform layer: how this system hands over arguments, names and tells
// files apart, creates, names, replaces and removes them, carries a file's
// permissions over to its replacement, and ends a run on a signal.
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

// Fills `field` with the first `size` bytes of the password as the file
// stores it (UTF-8 on Windows, the bytes as given elsewhere); leaves the rest.
void copyPasswordBytes(const NativeChar* password, char* field, std::size_t size);

// Overwrites the password wherever this process holds a copy that another
// program could read as its command line: `password` is argv[1].
void hidePassword(NativeChar* password);

// Keeps what this process holds out of core dumps and from other users'
// debuggers, where the system allows.
void keepOutOfCoreDumps();

// Prints `path` as typed onto `stream`.
void printPath(std::FILE* stream, const NativeChar* path);

// Describes what `path` names; with `followLinks` false, a link itself.
FileInfo infoOfPath(const NativeChar* path, bool followLinks);

// Describes the file that `stream` is open on.
FileInfo infoOfStream(std::FILE* stream);

// Opens `path` for reading raw bytes; null on failure.
std::FILE* openForReading(const NativeChar* path);

// A folder held open, so that names in it are found in it even if its path
// changes meanwhile, and however long the path to it is.
struct Folder {
#ifdef _WIN32
    wchar_t path[32768] = {};  // the folder's part of the path, separator included
    std::size_t length = 0;
#else
    int fd = -1;
#endif
};

// Opens the folder that holds the last name of `path` and points `name` at
// that name within `path`. False when that can't be done or there is no
// name (an empty path, or one ending in a separator), and on Windows for a
// name with a stream part (out.bin:ads), which can only be written in place.
bool openFolderOf(const NativeChar* path, Folder& folder, const NativeChar*& name);

// False where the file at `path` can't be replaced by a rename while it is in
// use, so that it must be written in place: on Windows, a name with a stream
// part (out.bin:ads), or standard output's own file, which cmd.exe holds
// open. True elsewhere.
bool replaceableByRename(const NativeChar* path);

// Describes what `name` names in `folder`, a link itself.
FileInfo infoInFolder(const Folder& folder, const NativeChar* name);

// Describes the folder itself.
FileInfo infoOfFolder(const Folder& folder);

// The effective user this process runs as (0 where there are no users).
unsigned long long effectiveUser();

// Why a new file could not be created.
enum class CreateError : unsigned char {
    none,
    taken,        // something has the name already
    refused,      // the folder takes no new file from this user (permission)
    unsupported,  // the file system can't make a file of this kind
    other,        // no space, no inode, a quota, an I/O error, a name too long...
};

// Creates a file without a name in `folder` for writing raw bytes, readable
// by its owner alone; closeAndName gives it one. Null on failure, with
// `error` saying why.
std::FILE* createUnnamedFile(const Folder& folder, CreateError& error);

// Creates `name` in `folder` for writing raw bytes, readable by its owner
// alone and removable while open; `name` must not exist, not even as a link.
// Null on failure, with `error` saying why.
std::FILE* createNamedFile(const Folder& folder, const NativeChar* name, CreateError& error);

// Closes a stream from createUnnamedFile and gives its file `name` in
// `folder`, which must not exist. False on failure, with no name given.
bool closeAndName(std::FILE* stream, const Folder& folder, const NativeChar* name);

// Opens `name` in `folder` for writing raw bytes, created if need be and
// links followed, not yet emptied.
std::FILE* openInPlace(const Folder& folder, const NativeChar* name);

// True when this user may write the existing file `name` in `folder`.
bool mayWrite(const Folder& folder, const NativeChar* name);

// Cuts the file open on `stream` to no bytes; false on failure.
bool truncateToEmpty(std::FILE* stream);

// Removes `name` from `folder`; false on failure. Safe in a signal handler.
bool removeInFolder(const Folder& folder, const NativeChar* name);

// Renames `from` over `to`, both in `folder`; false on failure.
bool renameInFolder(const Folder& folder, const NativeChar* from, const NativeChar* to);

// Gives the new file on `stream` what a file replacing `old` (`name` in
// `folder`) must have. When `old` is absent: a new file's permissions. Else
// old's permission bits, access control list and user attributes; its owner
// and group where this user may keep them, set-ID bits only when both were
// kept; and never access for anyone that old did not give. On Windows, old's
// hidden, system and archive attributes. False if the permissions can't be set.
bool carryOver(std::FILE* stream, const FileInfo& old, const Folder& folder,
               const NativeChar* name);

// Fills `bytes` with `size` unpredictable bytes.
void randomBytes(unsigned char* bytes, std::size_t size);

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
