// The output's life, as git's tempfile.c keeps a temporary file's: one set of
// state, `output` below, that the run and the clean-up of an ending signal
// both read. Its states:
//
//   not open         before openOutput, after a commit or an abandon; a
//                    temporary name may still be held while a new file is
//                    being created or named (`temporaryNamed`)
//   open, inPlace    the path's own file (or device, FIFO, link target) is
//                    being written; `written` describes it; a failure
//                    empties it
//   open, standardOutput
//                    standard output's own file, pipe or socket is being
//                    written after its first `start` bytes, which a failure
//                    keeps; it cuts the file back to them only when the run
//                    began at its end (`atEnd`) and nothing but this run has
//                    written since
//   open, unnamed    a new file without a name is being written; the commit
//                    names it
//   open, named      a new file is being written under `temporaryName`; the
//                    commit renames it
//
// `temporaryNamed` is set while `temporaryName` names a file of this run:
// from the creation of a named file, or the link of an unnamed one, to its
// rename or removal. All of it changes only while the clean-up is held, so
// that an ending signal finds it whole.

#include "output.h"

#include <atomic>
#include <cstddef>

#include "change_digest.h"
#include "folders.h"
#include "input_identity.h"
#include "permissions.h"
#include "signals.h"
#include "temporary_name.h"

namespace {

enum class Route : unsigned char { inPlace, standardOutput, unnamed, named };

struct OutputState {
    bool opened;  // openOutput has been called: it is for once a run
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
    FileInfo written;                  // in place: the file being written
    unsigned long long start;          // in place: where this run's bytes begin
    bool atEnd;                        // standard output: the run began at the file's end
    unsigned long long bytesWritten;   // by this run's writes that have returned
    unsigned long long bytesInFlight;  // by the write under way, if any
    TemporaryName temporaryName;
    bool temporaryNamed;
};

OutputState output;

bool writesInPlace() {
    return output.open && (output.route == Route::inPlace || output.route == Route::standardOutput);
}

bool writesNewFile() {
    return output.open && (output.route == Route::unnamed || output.route == Route::named);
}

// 100 names taken in a row would mean a broken random source, not bad luck.
constexpr int mostNamesTried = 100;

// Removes the file under the temporary name, if this run holds one. Safe in
// a signal handler.
void removeTemporary() {
    if (output.temporaryNamed) {
        (void)removeInFolder(output.folder, output.temporaryName.text);
        output.temporaryNamed = false;
    }
}

// Undoes what was written in place through `handle`. A regular file is
// emptied and, when the path still names it alone, removed; standard
// output's own file is cut back to where the run began, but only when that
// was its end and nothing but this run has written since: bytes that
// another program appended, or that this run wrote over, are not this run's
// to take. Safe in a signal handler.
void undoWrittenInPlace(FileHandle handle) {
    if (output.written.kind != FileKind::regular) {
        return;  // a device or a pipe is left as it is
    }
    if (output.route == Route::standardOutput) {
        // Nothing after this run's last byte (where its handle stands, which
        // only its own writes move), and nothing between its first and last
        // but its own: a signal finds a write either not begun or returned.
        unsigned long long size = 0, end = 0;
        if (output.atEnd && sizeOfFile(handle, size) && positionOf(handle, end) && size == end &&
            end >= output.start + output.bytesWritten &&
            end <= output.start + output.bytesWritten + output.bytesInFlight) {
            (void)truncateTo(handle, output.start);
        }
        return;
    }
    (void)truncateTo(handle, 0);
    const FileInfo now = infoInFolder(output.folder, output.name, false);
    if (now.kind == FileKind::regular && now.links == 1 && sameFile(now, output.written)) {
        (void)removeInFolder(output.folder, output.name);
    }
}

// Runs in a signal handler (or on Windows' console thread).
void undoOutputOnSignal() {
    removeTemporary();
    if (writesInPlace()) {
        undoWrittenInPlace(output.handle);
    }
}

// Makes `stream` the output, by `route`, from `start`. Runs with the
// clean-up held.
void startOutput(Route route, std::FILE* stream, unsigned long long start, bool atEnd) {
    output.open = true;
    output.route = route;
    output.stream = stream;
    output.handle = handleOf(stream);
    output.start = start;
    output.atEnd = atEnd;
    output.bytesWritten = 0;
    output.bytesInFlight = 0;
}

// Makes fresh temporary names until `take`, which tries the one made,
// reports that it took it: true then. False once `take` fails for another
// reason than the name being taken (as `error` says), or after
// mostNamesTried names.
template <typename Take>
bool takeATemporaryName(const CreateError& error, Take take) {
    for (int tries = 0; tries < mostNamesTried; ++tries) {
        makeTemporaryName(output.name, output.temporaryName);
        if (take()) {
            return true;
        }
        if (error != CreateError::taken) {
            return false;
        }
    }
    return false;
}

enum class NewFile : unsigned char { created, refused, failed };

// Creates the new file in the folder: unnamed where the file system can,
// else, where `namedAllowed`, under a fresh hidden name. `refused` when the
// folder takes no new file from this user.
NewFile createNewFile(bool namedAllowed) {
    CreateError error = CreateError::none;
    std::FILE* stream = createUnnamedFile(output.folder, error);
    if (stream != nullptr) {
        holdCleanUp();
        startOutput(Route::unnamed, stream, 0, true);
        releaseCleanUp();
        return NewFile::created;
    }
    const bool replacing = output.replaced.kind != FileKind::absent;
    if (namedAllowed && error == CreateError::unsupported && takeATemporaryName(error, [&] {
            holdCleanUp();
            stream = createNamedFile(output.folder, output.temporaryName.text, replacing, error);
            output.temporaryNamed = stream != nullptr;
            if (stream != nullptr) {
                startOutput(Route::named, stream, 0, true);
            }
            releaseCleanUp();
            return stream != nullptr;
        })) {
        return NewFile::created;
    }
    return error == CreateError::refused ? NewFile::refused : NewFile::failed;
}

// Starts writing `stream`, the output's own file, in place from `start`.
void startInPlace(Route route, std::FILE* stream, unsigned long long start, bool atEnd) {
    holdCleanUp();
    output.written = infoOfStream(stream);
    startOutput(route, stream, start, atEnd);
    releaseCleanUp();
}

void closeQuietly() {
    holdCleanUp();
    (void)std::fclose(output.stream);
    output.stream = nullptr;
    output.open = false;
    releaseCleanUp();
}

OutputOpened openStandardOutputsFile() {
    unsigned long long start = 0;
    bool atEnd = false;
    std::FILE* stream = openStandardOutput(start, atEnd);
    if (stream == nullptr) {
        return OutputOpened::cannotCreate;
    }
    startInPlace(Route::standardOutput, stream, start, atEnd);
    return OutputOpened::ready;
}

OutputOpened openInPlaceOrNew(const NativeChar* path, const FileInfo& input,
                              unsigned long long size) {
    // A file with several names in a folder that others may add names to may
    // be another user's link to someone else's file: it is replaced, never
    // written through.
    const FileInfo& replaced = output.replaced;
    const bool absent = replaced.kind == FileKind::absent;
    const bool soleName = replaced.kind == FileKind::regular &&
                          (replaced.links == 1 || sharedWithOthers(output.folder)) &&
                          !replaced.mountPoint;
    if ((absent || soleName) && replaceableByRename(path)) {
        if (!absent && !mayReplace(output.folder, output.name)) {
            return OutputOpened::cannotCreate;  // a read-only output stays read-only
        }
        // A folder that takes new names but no rename or removal can take
        // only a new output, named at once, and nothing that a failure or a
        // kill would have to remove.
        const bool appendOnly = infoOfFolder(output.folder).appendOnly;
        if (appendOnly && !absent) {
            return OutputOpened::cannotCreate;
        }
        switch (createNewFile(!appendOnly)) {
            case NewFile::created:
                if (reserveSpace(output.handle, size) == SpaceReserved::noRoom) {
                    abandonOutput();
                    return OutputOpened::noRoom;
                }
                return OutputOpened::ready;
            case NewFile::failed:
                return OutputOpened::cannotCreate;
            case NewFile::refused:
                break;  // the folder takes no new file: in place is all there is
        }
    }
    std::FILE* stream = openInPlace(output.folder, output.name);
    if (stream == nullptr) {
        return OutputOpened::cannotCreate;
    }
    if (sameFile(infoOfStream(stream), input)) {  // a link made since the check
        (void)std::fclose(stream);
        return OutputOpened::isTheInput;
    }
    startInPlace(Route::inPlace, stream, 0, true);
    if (output.written.kind == FileKind::regular && !truncateTo(output.handle, 0)) {
        closeQuietly();  // not one byte written: there is nothing to undo
        return OutputOpened::cannotCreate;
    }
    return OutputOpened::ready;
}

// Gives the new file, closed but still open on `kept`, the output's name:
// an unnamed file for a new output in one step, else under a temporary name
// renamed over the output, if the output's name still holds nothing or a
// regular file. Then makes the name durable. Runs with the clean-up held.
bool nameNewFile(FileHandle kept) {
    CreateError error = CreateError::none;
    const bool unnamed = output.route == Route::unnamed;
    if (unnamed && output.replaced.kind == FileKind::absent) {
        if (linkInFolder(kept, output.folder, output.name, error)) {
            return syncFolder(output.folder, kept);
        }
        if (error != CreateError::taken || infoOfFolder(output.folder).appendOnly) {
            return false;
        }
        // Something took the name meanwhile: replace it as any other output.
    }
    // What the name holds is looked at first, so that an unnamed file's
    // temporary name, which SIGKILL could leave behind, lives for the link
    // and the rename alone.
    const FileInfo now = infoInFolder(output.folder, output.name, false);
    if (now.kind != FileKind::absent && now.kind != FileKind::regular) {
        removeTemporary();
        return false;
    }
    if (unnamed && !takeATemporaryName(error, [&] {
            output.temporaryNamed =
                linkInFolder(kept, output.folder, output.temporaryName.text, error);
            return output.temporaryNamed;
        })) {
        return false;
    }
    const bool renamed = renameInFolder(output.folder, output.temporaryName.text, output.name);
    if (renamed) {
        output.temporaryNamed = false;
    }
    removeTemporary();
    return renamed && syncFolder(output.folder, kept);
}

// Looks at what the output's name holds now (`replaced`): the input,
// however it is reached (isTheInput), something another user planted there
// (cannotCreate), else ready.
OutputOpened lookAtTheName(const FileInfo& input, const ChangeDigest& read) {
    output.replaced = infoInFolder(output.folder, output.name, false);
    if (namesTheInput(output.folder, output.name, output.replaced, input, read)) {
        return OutputOpened::isTheInput;
    }
    return plantedByAnotherUser(output.folder, output.replaced) ? OutputOpened::cannotCreate
                                                                : OutputOpened::ready;
}

// The identity checks hold however long the path, and whatever links were
// made since the start; the planted-name rule is applied where the name is
// and again where a link finally leads, as the kernel's protected_regular
// judges the file an open reaches.
OutputOpened openByRoute(const NativeChar* path, const FileInfo& input, const ChangeDigest& read,
                         unsigned long long size) {
    if (!openFolderOf(path, output.folder, output.name)) {
        return OutputOpened::cannotCreate;
    }
    OutputOpened looked = lookAtTheName(input, read);
    if (looked != OutputOpened::ready) {
        return looked;
    }
    if (streamWritesTo(stdout, infoInFolder(output.folder, output.name, true))) {
        return openStandardOutputsFile();
    }
    if (output.replaced.kind == FileKind::link) {
        switch (followLinks(output.folder, output.name, output.finalName)) {
            case LinkFollowed::followed:
                looked = lookAtTheName(input, read);
                if (looked != OutputOpened::ready) {
                    return looked;
                }
                break;
            case LinkFollowed::notHere:
                break;  // written through the link, in place
            case LinkFollowed::cannot:
                return OutputOpened::cannotCreate;
        }
    }
    return openInPlaceOrNew(path, input, size);
}

}  // namespace

void cleanUpOutputOnEndingSignals() {
    catchEndingSignals(undoOutputOnSignal);
}

OutputOpened openOutput(const NativeChar* path, const FileInfo& input, const ChangeDigest& read,
                        unsigned long long size) {
    if (output.opened) {
        return OutputOpened::cannotCreate;
    }
    output.opened = true;
    const OutputOpened result = openByRoute(path, input, read, size);
    if (result == OutputOpened::ready) {
        // Nothing stays in a buffer: what is written is the file's at once,
        // and nothing can reach it after it has been emptied or removed.
        (void)std::setvbuf(output.stream, nullptr, _IONBF, 0);
    }
    return result;
}

// The bytes are in flight from before the write to after it, so that a
// clean-up finds them counted however far it got. A write smaller than a
// page is left to the sync: sent on its own, its page would go to the disk
// twice.
bool writeOutput(const void* bytes, std::size_t size) {
    constexpr std::size_t page = 4096;
    if (!output.open) {
        return false;
    }
    const unsigned long long at = output.start + output.bytesWritten;
    output.bytesInFlight = size;
    if (!writeBytes(output.stream, bytes, size)) {
        return false;  // still in flight: some of it may be in the file
    }
    output.bytesWritten += size;
    std::atomic_signal_fence(std::memory_order_seq_cst);  // counted before no longer in flight
    output.bytesInFlight = 0;
    if (size >= page) {
        startWriteBack(output.stream, at, size);
    }
    return true;
}

bool commitOutput() {
    if (!output.open) {
        return false;
    }
    const bool newFile = writesNewFile();
    unsigned long long size = 0;
    const bool sized =
        !newFile ||
        (sizeOfFile(output.handle, size) &&
         (size == output.bytesWritten || truncateTo(output.handle, output.bytesWritten)));
    if (!sized ||
        (newFile && !carryOver(output.stream, output.replaced, output.folder, output.name)) ||
        !syncToDisk(output.stream)) {
        abandonOutput();
        return false;
    }
    // A second handle keeps the file while the stream's close is checked: to
    // name a new file, or to empty one written in place whose close failed.
    const FileHandle kept = duplicateHandle(output.handle);
    if (!isValidHandle(kept)) {
        abandonOutput();
        return false;
    }
    holdCleanUp();
    bool done = std::fclose(output.stream) == 0;
    output.stream = nullptr;
    if (newFile) {
        done = done && nameNewFile(kept);
        removeTemporary();  // a named file whose close failed
    } else if (!done) {
        undoWrittenInPlace(kept);
    }
    output.open = false;
    releaseCleanUp();
    closeHandle(kept);
    return done;
}

void abandonOutput() {
    holdCleanUp();
    if (writesInPlace()) {
        undoWrittenInPlace(output.handle);
    }
    if (output.open) {
        (void)std::fclose(output.stream);
        output.stream = nullptr;
        output.open = false;
    }
    removeTemporary();
    releaseCleanUp();
}
