// Files: what a path or an open stream is, opening the input, writing,
// syncing and cutting the output's file through its handle. One source file
// per system (files_linux.cpp, files_windows.cpp). Names within the output's
// folder are folders.h's; who may read a file is permissions.h's.
//
// Ownership: a stream a call returns is the caller's to close; a handle from
// handleOf stays the stream's (closed with it), one from duplicateHandle is
// the caller's (closeHandle). No call keeps state between calls.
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
    link,       // a symbolic link looked at itself
    other,      // a device, or on Windows a reparse point looked at itself
};

// What a file system shows of a file, by what kind it is: whether its device
// and inode, and its length, are the file's own however it is reached.
enum class Place : unsigned char {
    notAsked,     // not looked at: nothing is trusted
    ownIdentity,  // a local, memory or kernel file system: one device and inode per file, true
                  // lengths
    overlay,      // overlayfs: one identity per file within the mount and true lengths, but its
                  // layers show the same file under identities of their own
    view,         // FUSE, a network file system, any other, or one that can't be asked: identity
                  // and length may be another view's of the same bytes, or stale
};

// What the checks need to know of an open file or of what a path names.
struct FileInfo {
    FileKind kind = FileKind::absent;
    bool identified = false;  // device and inode tell it apart from any other file
    unsigned long long links = 0;
    unsigned long long device = 0, inode = 0;
    unsigned long long owner = 0, group = 0;
    unsigned long long size = 0;    // a regular file's length in bytes
    unsigned mode = 0;              // permission bits
    bool mountPoint = false;        // a file system, or a file bound, mounted there
    bool appendOnly = false;        // a folder that takes new names but allows no rename or removal
    Place place = Place::notAsked;  // set for a regular file looked at through itself
};

// True when `a` and `b` are known to be one and the same file.
inline bool sameFile(const FileInfo& a, const FileInfo& b) {
    return a.identified && b.identified && a.device == b.device && a.inode == b.inode;
}

// Puts the null device on each of the standard descriptors 0, 1 and 2 that
// is closed, so that no file this run opens is taken for a standard stream.
// Where the null device can't be opened one stays closed, and a file opened
// on it then looks like that stream, which the checks treat as such. Call
// first thing.
void openClosedStandardStreams();

// Prints `path` as typed onto `stream`.
void printPath(std::FILE* stream, const NativeChar* path);

// Describes what `path` names; with `followLinks` false, a link itself.
FileInfo infoOfPath(const NativeChar* path, bool followLinks);

// Describes the file that `stream` is open on, its place included.
FileInfo infoOfStream(std::FILE* stream);

// Opens the file that `stream` writes to, again, for reading raw bytes from
// its start; null on failure (a pipe, a file this user may not read).
std::FILE* reopenForReading(std::FILE* stream);

// What changes whenever a file's bytes may have: which file it is, its
// length, and the times of its last write and its last change (the latter
// kept by the system itself, which no copy, rename or unpacking can set
// back). Nothing of the bytes themselves.
struct ChangeStamp {
    bool present;  // the path names a file that could be looked at; nothing else is set when not
    unsigned long long device, inode, size;
    long long writtenSeconds, writtenNanoseconds;
    long long changedSeconds, changedNanoseconds;
};

// The change stamp of what `path` names, links followed.
ChangeStamp changeStampOf(const NativeChar* path);

// Creates or empties `path` for writing raw bytes, as the C library does:
// for a small file of a tool's own (korvane-prepare's stamp), never the
// output, whose life is output.h's. Null on failure.
std::FILE* createForWriting(const NativeChar* path);

// Opens `path` for reading raw bytes; null on failure.
std::FILE* openForReading(const NativeChar* path);

// Standard input, set to read raw bytes.
std::FILE* standardInputForReading();

// Where writes through one of this process's own descriptors land.
struct OwnFile {
    unsigned long long start;  // the offset of this run's first byte
    bool atEnd;                // that is the file's end
    bool appends;              // every write goes to the end, wherever the position stands
};

// Opens the file, pipe or socket of this process's own descriptor
// `descriptor` (1 standard output, 2 standard error, or any other open for
// writing) for writing raw bytes where it writes (its position, shared with
// it, and its append mode), and sets `where`; null on failure, or where the
// descriptor is not open for writing. The stream has a handle of its own:
// closing it leaves the descriptor open. On Windows only 1 and 2.
std::FILE* openOwnDescriptor(int descriptor, OwnFile& where);

// Writes `size` bytes to `stream`; true when all were written. On Windows the
// clean-up of a console event, which runs on a thread of its own, waits for
// it, so that nothing is written after the clean-up emptied the file (on
// POSIX a signal handler interrupts a write to a file only between calls).
bool writeBytes(std::FILE* stream, const void* bytes, std::size_t size);

// Asks the system to start putting the `size` bytes at `offset` of the file
// on `stream` on the disk, without waiting, so that syncToDisk finds less to
// wait for; does nothing where the system or the file can't.
void startWriteBack(std::FILE* stream, unsigned long long offset, std::size_t size);

// The system's handle of the file open on `stream`.
FileHandle handleOf(std::FILE* stream);

// A second handle of the same open file, kept past the stream's close, or
// the invalid handle on failure; closeHandle closes one.
FileHandle duplicateHandle(FileHandle file);
bool isValidHandle(FileHandle file);
void closeHandle(FileHandle file);

// Makes the empty file open on `file` `size` bytes long, its room taken on
// the disk at once, where the file system can do that without writing the
// bytes (so that writing them later costs no allocation on the way, and a
// disk too full for them is found before they are written). False when the
// bytes won't fit on the disk (no space, a quota); true also where the file
// system can't take room ahead, or a file-size limit stands in the way,
// which the writes then meet.
bool reserveSpace(FileHandle file, unsigned long long size);

// Sets `size` to the length of the file open on `file`, `position` to where
// its handle stands; false on failure. Safe in a signal handler.
bool sizeOfFile(FileHandle file, unsigned long long& size);
bool positionOf(FileHandle file, unsigned long long& position);

// Cuts the file open on `file` to `length` bytes; false on failure. Safe in a
// signal handler.
bool truncateTo(FileHandle file, unsigned long long length);

// Moves the position of the file open on `file`, which every handle of the
// same open file shares, to `position`; false on failure. Safe in a signal
// handler.
bool moveTo(FileHandle file, unsigned long long position);

// Puts the data and the size of the file open on `stream` on the disk, all
// written bytes flushed first. True also where the file or its file system
// can't be synced (a pipe, a terminal, the null device, some network or FUSE
// file systems): false only on an error that means the bytes may not be kept.
bool syncToDisk(std::FILE* stream);
