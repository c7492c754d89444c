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
//   open, ownDescriptor
//                    the file, pipe or socket of one of this process's own
//                    descriptors (standard output, standard error, /dev/fd/N)
//                    is being written through it, after its first `start`
//                    bytes, which a failure keeps; it cuts the file back to
//                    them, and its position too where it doesn't append,
//                    only when the run began at its end (`atEnd`) and
//                    nothing but this run has written since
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

#include "folders.h"
#include "input_identity.h"
#include "permissions.h"
#include "signals.h"
#include "temporary_name.h"

namespace {

enum class Route : unsigned char { inPlace, ownDescriptor, unnamed, named };

struct OutputState {
    bool cleanUpSet;  // an ending signal cleans up: without it, nothing is opened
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
};

OutputState output;

bool writesInPlace() {
    return output.open && (output.route == Route::inPlace || output.route == Route::ownDescriptor);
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
        (void)removeOpenFile(output.temporaryHandle, output.folder, output.temporaryName.text);
        output.temporaryNamed = false;
    }
}

// Undoes what was written in place through `handle`. A regular file is
// emptied and, when the path still names it alone, removed; an own
// descriptor's file is cut back to where the run began, and its position
// with it (shared with whoever handed the descriptor over, whose next write
// then leaves no hole), but only when that was its end and nothing but this
// run has written since: bytes that another program appended, or that this
// run wrote over, are not this run's to take. Safe in a signal handler.
void undoWrittenInPlace(FileHandle handle) {
    if (output.written.kind != FileKind::regular) {
        return;  // a device or a pipe is left as it is
    }
    if (output.route == Route::ownDescriptor) {
        // Nothing after this run's last byte (where its handle stands, which
        // only its own writes move), and nothing between its first and last
        // but its own: a signal finds a write either not begun or returned.
        const unsigned long long start = output.own.start;
        unsigned long long size = 0, end = 0;
        if (output.own.atEnd && sizeOfFile(handle, size) && positionOf(handle, end) &&
            size == end && end >= start + output.bytesWritten &&
            end <= start + output.bytesWritten + output.bytesInFlight &&
            truncateTo(handle, start) && !output.own.appends) {
            (void)moveTo(handle, start);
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
void startOutput(Route route, std::FILE* stream, unsigned long long start) {
    output.open = true;
    output.route = route;
    output.stream = stream;
    output.handle = handleOf(stream);
    output.start = start;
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
        startOutput(Route::unnamed, stream, 0);
        releaseCleanUp();
        return NewFile::created;
    }
    const bool replacing = output.replaced.kind != FileKind::absent;
    if (namedAllowed && error == CreateError::unsupported && takeATemporaryName(error, [&] {
            holdCleanUp();
            stream = createNamedFile(output.folder, output.temporaryName.text, replacing, error);
            output.temporaryNamed = stream != nullptr;
            if (stream != nullptr) {
                startOutput(Route::named, stream, 0);
                output.temporaryHandle = output.handle;
            }
            releaseCleanUp();
            return stream != nullptr;
        })) {
        return NewFile::created;
    }
    return error == CreateError::refused ? NewFile::refused : NewFile::failed;
}

// Starts writing `stream`, open on `written`, in place from `start`.
void startInPlace(Route route, std::FILE* stream, const FileInfo& written,
                  unsigned long long start) {
    holdCleanUp();
    output.written = written;
    startOutput(route, stream, start);
    releaseCleanUp();
}

void closeQuietly() {
    holdCleanUp();
    (void)std::fclose(output.stream);
    output.stream = nullptr;
    output.open = false;
    releaseCleanUp();
}

// Writes through one of this process's own descriptors, at its position
// and in its append mode.
OutputOpened openOwnDescriptorsFile(int descriptor) {
    std::FILE* stream = openOwnDescriptor(descriptor, output.own);
    const FileInfo written = stream != nullptr ? infoOfStream(stream) : FileInfo{};
    if (stream == nullptr || written.kind == FileKind::unknown) {
        if (stream != nullptr) {
            (void)std::fclose(stream);
        }
        return OutputOpened::cannotCreate;
    }
    startInPlace(Route::ownDescriptor, stream, written, output.own.start);
    return OutputOpened::ready;
}

enum class Found : unsigned char { none, found, cannotTell };

// Sets `descriptor` to the one of this process's own standard streams,
// output or error, that writes to what the output's name reaches (found);
// cannotTell when one of them can't be looked at, so that it can't be told
// whether it writes there.
Found ownStreamWritingThere(int& descriptor) {
    const bool mayBeAFile =
        output.target.kind == FileKind::regular || output.target.kind == FileKind::readOnce;
    std::FILE* const streams[] = {stdout, stderr};
    for (int standard = 1; standard <= 2; ++standard) {
        std::FILE* const stream = streams[standard - 1];
        if (mayBeAFile && infoOfStream(stream).kind == FileKind::unknown) {
            return Found::cannotTell;
        }
        if (streamWritesTo(stream, output.target)) {
            descriptor = standard;
            return Found::found;
        }
    }
    return Found::none;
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
        // A read-only output stays read-only; a rename the system will
        // refuse is refused before anything is written.
        if (!absent &&
            (!mayReplace(output.folder, output.name) || !mayRenameOver(output.folder, replaced))) {
            return OutputOpened::cannotCreate;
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
    // A regular file must be the one looked at, or, where the name reached
    // nothing, a new one: not one put there since (a link to the input, say).
    const FileInfo opened = infoOfStream(stream);
    const bool asLookedAt = opened.kind != FileKind::regular
                                ? opened.kind != FileKind::unknown
                                : (output.target.kind == FileKind::absent
                                       ? opened.identified && !sameFile(opened, input)
                                       : sameFile(opened, output.target));
    if (!asLookedAt || sameFile(opened, input)) {
        (void)std::fclose(stream);
        return sameFile(opened, input) ? OutputOpened::isTheInput : OutputOpened::cannotCreate;
    }
    startInPlace(Route::inPlace, stream, opened, 0);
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
    const bool renamed =
        renameOpenFile(kept, output.folder, output.temporaryName.text, output.name);
    if (renamed) {
        output.temporaryNamed = false;
    }
    removeTemporary();
    return renamed && syncFolder(output.folder, kept);
}

// Looks at what the output's name holds now (`replaced`) and reaches
// (`target`): the input, however it is reached (isTheInput); something that
// can't be looked at, or that another user planted there (cannotCreate);
// else ready.
OutputOpened lookAtTheName(const NativeChar* inputPath, const FileInfo& input) {
    output.replaced = infoInFolder(output.folder, output.name, false);
    switch (findTheInput(output.folder, output.name, output.replaced, input, inputPath,
                         output.target)) {
        case InputFound::isTheInput:
            return OutputOpened::isTheInput;
        case InputFound::cannotTell:
            return OutputOpened::cannotCreate;
        case InputFound::notTheInput:
            break;
    }
    return plantedByAnotherUser(output.folder, output.replaced) ? OutputOpened::cannotCreate
                                                                : OutputOpened::ready;
}

// The identity checks hold however long the path, and whatever links were
// made since the start; the planted-name rule is applied where the name is
// and again where a link finally leads, as the kernel's protected_regular
// judges the file an open reaches.
OutputOpened openByRoute(const NativeChar* path, const NativeChar* inputPath, const FileInfo& input,
                         unsigned long long size) {
    if (!openFolderOf(path, output.folder, output.name)) {
        return OutputOpened::cannotCreate;
    }
    OutputOpened looked = lookAtTheName(inputPath, input);
    if (looked != OutputOpened::ready) {
        return looked;
    }
    int descriptor = -1;
    switch (ownStreamWritingThere(descriptor)) {
        case Found::found:
            return openOwnDescriptorsFile(descriptor);
        case Found::cannotTell:
            return OutputOpened::cannotCreate;
        case Found::none:
            break;
    }
    if (output.replaced.kind == FileKind::link) {
        switch (followLinks(output.folder, output.name, output.finalName)) {
            case LinkFollowed::followed:
                looked = lookAtTheName(inputPath, input);
                if (looked != OutputOpened::ready) {
                    return looked;
                }
                break;
            case LinkFollowed::notHere:
                // /dev/stderr, /dev/fd/N: a descriptor of this process's own;
                // else written through the link, in place.
                if (namesOwnDescriptor(output.folder, output.name, descriptor)) {
                    return openOwnDescriptorsFile(descriptor);
                }
                break;
            case LinkFollowed::cannot:
                return OutputOpened::cannotCreate;
        }
    }
    return openInPlaceOrNew(path, input, size);
}

}  // namespace

void cleanUpOutputOnEndingSignals() {
    output.cleanUpSet = catchEndingSignals(undoOutputOnSignal);
}

OutputOpened openOutput(const NativeChar* path, const NativeChar* inputPath, const FileInfo& input,
                        unsigned long long size) {
    if (output.opened || !output.cleanUpSet) {
        return OutputOpened::cannotCreate;
    }
    output.opened = true;
    const OutputOpened result = openByRoute(path, inputPath, input, size);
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
    // From the close on, the clean-up is held; once the file is complete and
    // named it stays held, so that no signal can make the run end otherwise
    // than as it has succeeded.
    holdCleanUp();
    output.temporaryHandle = kept;
    bool done = std::fclose(output.stream) == 0;
    output.stream = nullptr;
    if (newFile) {
        done = done && nameNewFile(kept);
        removeTemporary();  // a named file whose close failed
    } else if (!done) {
        undoWrittenInPlace(kept);
    }
    output.open = false;
    closeHandle(kept);
    if (!done) {
        releaseCleanUp();
    }
    return done;
}

// The temporary file goes through its handle, before the close ends it.
void abandonOutput() {
    holdCleanUp();
    if (writesInPlace()) {
        undoWrittenInPlace(output.handle);
    }
    removeTemporary();
    if (output.open) {
        (void)std::fclose(output.stream);
        output.stream = nullptr;
        output.open = false;
    }
    releaseCleanUp();
}
