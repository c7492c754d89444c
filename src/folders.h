// The output's folder, and the input's: held open for the run, so that
// every name korvane creates, opens, links, renames or removes is found in
// that folder even if its path changes meanwhile, however long the path is.
// One source file per system (folders_linux.cpp, folders_windows.cpp), and
// one header for what a Folder holds there (folder_linux.h,
// folder_windows.h). It knows nothing of korvane's temporary file: that is
// output.cpp's; the names its Windows replace check makes are its own.
//
// Calling sequence: openFolderOf once for a Folder, then any of the calls
// below on it; nothing closes it, and the process's end lets it go.
// followLinks is the one call that changes which folder it holds (closing
// the one it held). A file or stream a call returns is the caller's.
#pragma once

#include <cstddef>
#include <cstdio>

#include "files.h"

// What a held folder is, as each system holds it.
#ifdef _WIN32
#include "folder_windows.h"
#else
#include "folder_linux.h"
#endif

// Opens the folder that holds the last name of `path` and points `name` at
// that name within `path`; on Windows, where the system takes trailing dots
// and spaces off a name (all but \\?\ paths), at the name without them,
// kept in `folder`, so that every call takes it for the one file the system
// does. False when that can't be done or there is no name (an empty path,
// or one ending in a separator). Every symbolic link on the way is looked at
// before it is followed, as followLinks does, whatever the kernel's
// protected_symlinks setting says.
bool openFolderOf(const NativeChar* path, Folder& folder, const NativeChar*& name);

// Opens the folder that holds the name by which the file open on `stream`
// was reached, as the system itself names the open file (its name under
// /proc on Linux, its final path on Windows), and points `name` at that
// name, copied into `finalName`. False where the system can't name it (no
// /proc, a name too long) or the folder can't be opened.
bool openFolderOfStream(std::FILE* stream, Folder& folder, const NativeChar*& name,
                        NativeChar (&finalName)[256]);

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

// Describes what `name` in `folder` finally reaches, links followed, looked
// at through the file itself, its place included; absent when it reaches
// nothing (a link to nowhere), unknown when it can't be looked at.
FileInfo targetInFolder(const Folder& folder, const NativeChar* name);

// True when users other than the folder's owner (its group, or everyone) may
// add and remove names in `folder`, or when the folder can't be looked at: a
// name there may be a link that another user made to a file of someone
// else's. False on Windows, where the folder's access control list decides.
bool sharedWithOthers(const Folder& folder);

// What followLinks found.
enum class LinkFollowed : unsigned char {
    followed,  // `folder` and `name` now name the final target
    notHere,   // a link of the system's own (/proc), or none followed on this system
    cannot,    // a loop, more links than the system follows, another user's
               // link in a shared sticky folder, a target that ends in a
               // separator, "." or "..", a folder that can't be opened, a
               // name that can't be looked at
};

// Where `name` in `folder` is a symbolic link, follows it and every link
// after it as an open would, so that `folder` holds the final target's
// folder (the folders before it closed) and `name` points at its name,
// copied into `finalName`. A name that is no link stays as it is
// (followed). On `cannot`, `folder` may hold a folder on the way.
LinkFollowed followLinks(Folder& folder, const NativeChar*& name, NativeChar (&finalName)[256]);

// Opens `name` in `folder` for reading raw bytes, links followed; null on
// failure.
std::FILE* openForReadingInFolder(const Folder& folder, const NativeChar* name);

// True when `existing`, what the output's name holds in `folder`, may have
// been put there by another user to receive what korvane writes: in a sticky
// folder that others or a group may write to, anything owned by neither this
// user nor the folder's owner (the rule of Linux's protected_symlinks,
// protected_fifos and protected_regular=2); where the folder or `existing`
// can't be looked at, anything not this user's. False on Windows.
bool plantedByAnotherUser(const Folder& folder, const FileInfo& existing);

// True when `file`, the regular file that `stream` (a copy of one of this
// process's own descriptors) writes to, may have been put where it is by
// another user to receive what korvane writes: plantedByAnotherUser's rule,
// applied in the folder its name is in; where that folder or name can't be
// found, any file not this user's. False on Windows.
bool ownFilePlantedByAnotherUser(std::FILE* stream, const FileInfo& file);

// False when a rename over `existing`, what the output's name holds in
// `folder`, will be refused as the system judges it before it tries: in a
// sticky folder, a file that is neither this user's nor in a folder of this
// user's, for a user who can't override that; or a folder that can't be
// looked at. True on Windows, where mayReplace asks.
bool mayRenameOver(const Folder& folder, const FileInfo& existing);

// True when `name` in `folder` names one of this process's own open
// descriptors by number (/dev/fd/N, /proc/self/fd/N, and so /dev/stdout and
// /dev/stderr), and sets `descriptor` to it. False on Windows.
bool namesOwnDescriptor(const Folder& folder, const NativeChar* name, int& descriptor);

// Why a new file could not be created.
enum class CreateError : unsigned char {
    none,
    taken,        // something has the name already
    refused,      // the folder takes no new file from this user (permission)
    unsupported,  // the file system can't make a file of this kind
    other,        // no space, no inode, a quota, an I/O error, a name too long...
};

// Creates a file without a name in `folder` for writing raw bytes: for a
// new output (`newOutput`), with what any new file made there gets (the
// folder's default access control list, else 0666 less the umask, which the
// system applies itself), since nobody but this process can reach it until
// linkInFolder gives it a name (its descriptor in /proc is closed to others
// too, keepOutOfCoreDumps says); else readable by its owner alone, until
// carryOver gives it what it replaces. Null on failure, with `error` saying
// why.
std::FILE* createUnnamedFile(const Folder& folder, bool newOutput, CreateError& error);

// Creates `name` in `folder` for writing raw bytes, readable by its owner
// alone and removable while open; `name` must not exist, not even as a link.
// On Windows, where a new file otherwise takes what the folder passes on,
// only when `replacing` (a new output gets that at the end anyway). Null on
// failure, with `error` saying why, and then no such file.
std::FILE* createNamedFile(const Folder& folder, const NativeChar* name, bool replacing,
                           CreateError& error);

// Gives the file open on `file`, one from createUnnamedFile, the name `name`
// in `folder`, which must not exist. False on failure, with `error` saying
// why (taken when something has that name).
bool linkInFolder(FileHandle file, const Folder& folder, const NativeChar* name,
                  CreateError& error);

// Opens `name` in `folder` for writing raw bytes, created if need be and
// links followed, not yet emptied.
std::FILE* openInPlace(const Folder& folder, const NativeChar* name);

// True when this user, as the system checks it for a write, may write the
// existing file `name` in `folder`; on Windows, when the file may also be
// replaced: no other program holds it open, whatever its access and
// sharing, since a rename can't replace a file that is open (asked of the
// system where it says, else by replacing a second name of it, made and
// removed for the purpose, where the file system has them, once
// `setCleanUp` has had the clean-up of ending signals set, which must then
// succeed).
bool mayReplace(const Folder& folder, const NativeChar* name, bool (*setCleanUp)());

// Removes the names that mayReplace has made, if it is under way. Safe in a
// signal handler and on Windows' console thread, for the clean-up.
void removeCheckNames();

// Removes what a run of korvane's that was killed, or cut by a power cut,
// while mayReplace asked about the output `name` in `folder` left: a second
// name of that file, by its mark (Windows; nothing elsewhere, where no such
// name is made). Before the output's names are counted.
void removeLeftoversOf(const Folder& folder, const NativeChar* name);

// Puts the names in `folder` on the disk, as syncToDisk does a file's bytes;
// `file`, an open file in it, serves where the folder can't be synced itself.
bool syncFolder(const Folder& folder, FileHandle file);

// Removes `name` from `folder`; false on failure. Safe in a signal handler.
bool removeInFolder(const Folder& folder, const NativeChar* name);

// Removes `name` from `folder`, the name of the file open on `file`, which
// was opened with the right to delete it: through the handle where the
// system allows that whatever the file's security has said since (Windows),
// else by name; where the file system refuses that while the file is open
// (some SMB clients), `file` is first pointed at the null device, closing
// the file (a later close of `file` closes that). False on failure. Safe in
// a signal handler.
bool removeOpenFile(FileHandle file, const Folder& folder, const NativeChar* name);

// Renames `from`, the name of the file open on `file`, over `to`, both in
// `folder`, through the handle as removeOpenFile removes (and, as it does,
// closing the file first where the file system demands that), and the
// change written through to the disk where the system asks for that; false
// on failure.
bool renameOpenFile(FileHandle file, const Folder& folder, const NativeChar* from,
                    const NativeChar* to);
