// The platform layer: how this system hands over arguments, names and tells
// files apart, creates, names, syncs, replaces and removes them, carries a
// file's permissions over to its replacement, and ends a run on a signal.
// One interface, one source file per system (platform_posix.cpp,
// platform_windows.cpp); the build compiles the one for its target. It knows
// nothing of korvane's temporary file: that is the output's (output.cpp).
#pragma once

#include <cstddef>
#include <cstdio>

#ifdef _WIN32
using NativeChar = wchar_t;  // Windows hands over UTF-16 arguments and names
using FileHandle = void*;    // a HANDLE
#else
using NativeChar = char;  // bytes, passed on as they are
using FileHandle = int;   // a descriptor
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
    unsigned mode = 0;        // permission bits
    bool mountPoint = false;  // a file system, or a file bound, mounted there
    bool appendOnly = false;  // a folder that takes new names but allows no rename or removal

    bool sameFile(const FileInfo& other) const {
        return identified && other.identified && device == other.device && inode == other.inode;
    }
};

// Fills `field` with the first `size` bytes of the password as the file
// stores it (UTF-8 on Windows, the bytes as given elsewhere); leaves the rest.
void copyPasswordBytes(const NativeChar* password, char* field, std::size_t size);

// Overwrites the password wherever this process holds a copy that another
// program could read as its command line: `argv` is main's, argv[1] the
// password.
void hidePassword(NativeChar* argv[]);

// Keeps what this process holds out of core dumps and from other users'
// debuggers, where the system allows.
void keepOutOfCoreDumps();

// Makes a write past the file-size limit, or into a pipe nobody reads any
// more, fail as a write error instead of ending the process.
void turnWriteSignalsIntoErrors();

// Prints `path` as typed onto `stream`.
void printPath(std::FILE* stream, const NativeChar* path);

// Describes what `path` names; with `followLinks` false, a link itself.
FileInfo infoOfPath(const NativeChar* path, bool followLinks);

// Describes the file that `stream` is open on.
FileInfo infoOfStream(std::FILE* stream);

// Opens `path` for reading raw bytes; null on failure.
std::FILE* openForReading(const NativeChar* path);

// Standard input, set to read raw bytes.
std::FILE* standardInputForReading();

// A folder held open, so that names in it are found in it even if its path
// changes meanwhile, and however long the path to it is.
struct Folder {
#ifdef _WIN32
    wchar_t path[32768] = {};  // the folder's part of the path, separator included
    std::size_t length = 0;
    void* handle = nullptr;  // held without delete sharing: nobody renames or moves it
#else
    int fd = -1;
#endif
};

// Opens the folder that holds the last name of `path` and points `name` at
// that name within `path`. False when that can't be done or there is no
// name (an empty path, or one ending in a separator).
bool openFolderOf(const NativeChar* path, Folder& folder, const NativeChar*& name);

// False where the file at `path` can't be replaced by a rename, so that it
// must be written in place: on Windows, a name with a stream part
// (out.bin:ads), which is part of the file a rename would move. True
// elsewhere.
bool replaceableByRename(const NativeChar* path);

// Describes what `name` names in `folder`; with `followLinks` false, a link
// itself. Safe in a signal handler.
FileInfo infoInFolder(const Folder& folder, const NativeChar* name, bool followLinks);

// Describes the folder itself.
FileInfo infoOfFolder(const Folder& folder);

// True when `existing`, what the output's name holds in `folder`, may have
// been put there by another user to receive what korvane writes: in a sticky
// folder that others or a group may write to, anything owned by neither this
// user nor the folder's owner (the rule of Linux's protected_symlinks,
// protected_fifos and protected_regular=2). False on Windows.
bool plantedByAnotherUser(const Folder& folder, const FileInfo& existing);

// Why a new file could not be created.
enum class CreateError : unsigned char {
    none,
    taken,        // something has the name already
    refused,      // the folder takes no new file from this user (permission)
    unsupported,  // the file system can't make a file of this kind
    other,        // no space, no inode, a quota, an I/O error, a name too long...
};

// Creates a file without a name in `folder` for writing raw bytes, readable
// by its owner alone; linkInFolder gives it one. Null on failure, with
// `error` saying why.
std::FILE* createUnnamedFile(const Folder& folder, CreateError& error);

// Creates `name` in `folder` for writing raw bytes, readable by its owner
// alone and removable while open; `name` must not exist, not even as a link.
// Null on failure, with `error` saying why, and then no such file.
std::FILE* createNamedFile(const Folder& folder, const NativeChar* name, CreateError& error);

// Gives the file open on `file`, one from createUnnamedFile, the name `name`
// in `folder`, which must not exist. False on failure, with `error` saying
// why (taken when something has that name).
bool linkInFolder(FileHandle file, const Folder& folder, const NativeChar* name,
                  CreateError& error);

// Opens `name` in `folder` for writing raw bytes, created if need be and
// links followed, not yet emptied.
std::FILE* openInPlace(const Folder& folder, const NativeChar* name);

// Opens standard output's own file, pipe or socket for writing raw bytes
// where standard output writes (its position, its append mode), and sets
// `start` to how long the file is that standard output would now write
// after; null on failure.
std::FILE* openStandardOutput(unsigned long long& start);

// True when this user, as the system checks it for a write, may write the
// existing file `name` in `folder`; on Windows, also when no other program
// holds it open in a way that keeps a rename from replacing it.
bool mayWrite(const Folder& folder, const NativeChar* name);

// Writes `size` bytes to `stream`; true when all were written. On Windows the
// clean-up of a console event, which runs on a thread of its own, waits for
// it, so that nothing is written after the clean-up emptied the file (on
// POSIX a signal handler interrupts a write to a file only between calls).
bool writeBytes(std::FILE* stream, const void* bytes, std::size_t size);

// Asks the system to start putting the `size` bytes at `offset` of the file
// on `stream` on the disk, without waiting for it, so that syncToDisk finds
// less to wait for; does nothing where the system or the file can't.
void startWriteBack(std::FILE* stream, unsigned long long offset, std::size_t size);

// The system's handle of the file open on `stream`.
FileHandle handleOf(std::FILE* stream);

// A second handle of the same open file, kept past the stream's close, or
// the invalid handle on failure; closeHandle closes one.
FileHandle duplicateHandle(FileHandle file);
bool isValidHandle(FileHandle file);
void closeHandle(FileHandle file);

// Cuts the file open on `file` to `length` bytes; false on failure. Safe in a
// signal handler.
bool truncateTo(FileHandle file, unsigned long long length);

// Puts the data and the size of the file open on `stream` on the disk, all
// written bytes flushed first. True also where the file or its file system
// can't be synced (a pipe, a terminal, the null device, some network or FUSE
// file systems): false only on an error that means the bytes may not be kept.
bool syncToDisk(std::FILE* stream);

// Puts the names in `folder` on the disk, as syncToDisk does a file's bytes;
// `file`, an open file in it, serves where the folder can't be synced itself.
bool syncFolder(const Folder& folder, FileHandle file);

// Removes `name` from `folder`; false on failure. Safe in a signal handler.
bool removeInFolder(const Folder& folder, const NativeChar* name);

// Renames `from` over `to`, both in `folder`, the change written through to
// the disk where the system asks for that; false on failure.
bool renameInFolder(const Folder& folder, const NativeChar* from, const NativeChar* to);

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

// Fills `bytes` with `size` unpredictable bytes, from the system's random
// source or, where that fails, from another that no one can predict either.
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
