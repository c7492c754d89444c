// The output's life, as git's tempfile.c keeps a temporary file's: one set of
// state, `output`, that the run and the clean-up of an ending signal both
// read, and that this file alone writes: the choice of route and the
// opening by it (with the proof each route needs that it can't reach the
// input, input_identity.h's), the writing, the commit, the abandon and the
// clean-up of a signal. Its states:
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
//                    only when the run began at its end (`own.atEnd`) and
//                    nothing but this run has written since
//   open, unnamed    a new file without a name is being written; the commit
//                    names it
//   open, named      a new file is being written under `temporaryName`; the
//                    commit renames it
//
// `temporaryNamed` is set while `temporaryName` names a file of this run:
// from the creation of a named file, or the link of an unnamed one, to its
// rename or removal; `probeNamed` while `probeName` names the empty file
// that shows, before an unnamed file is written, where the output's folder
// is seen from. All of it changes only while the clean-up is held, so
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

OutputState output = {};  // initialised as the program loads: no start-up code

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

// True while the output is open and written in place (its own file, or an
// own descriptor's), or as a new file.
bool writesInPlace() {
    return output.open && (output.route == Route::inPlace || output.route == Route::ownDescriptor);
}

bool writesNewFile() {
    return output.open && (output.route == Route::unnamed || output.route == Route::named);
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
    removeCheckNames();
    if (output.probeNamed) {
        (void)removeInFolder(output.folder, output.probeName.text);
    }
    removeTemporary();
    if (writesInPlace()) {
        undoWrittenInPlace(output.handle);
    }
}

// Has an ending signal clean the output up from now on, once; true when it
// does. Before a file is made or opened that a signal's end would have to
// undo.
bool setCleanUp() {
    if (!output.cleanUpSet) {
        output.cleanUpSet = catchEndingSignals(undoOutputOnSignal);
    }
    return output.cleanUpSet;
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
    // and the rename alone. A name taken since it was found empty is
    // replaced as any output, unless another user may have planted it.
    const FileInfo now = infoInFolder(output.folder, output.name, false);
    if (now.kind != FileKind::absent && now.kind != FileKind::regular) {
        removeTemporary();
        return false;
    }
    if (now.kind == FileKind::regular && plantedByAnotherUser(output.folder, now)) {
        removeTemporary();
        return false;
    }
    if (unnamed && !takeATemporaryName(output.temporaryName, error, [&] {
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

enum class NewFile : unsigned char { created, refused, failed };

// Creates the new file in the folder: unnamed where the file system can,
// else, where `namedAllowed`, under a fresh hidden name. `refused` when the
// folder takes no new file from this user.
NewFile createNewFile(bool namedAllowed) {
    CreateError error = CreateError::none;
    const bool replacing = output.replaced.kind != FileKind::absent;
    std::FILE* stream = createUnnamedFile(output.folder, !replacing, error);
    if (stream != nullptr) {
        holdCleanUp();
        startOutput(Route::unnamed, stream, 0);
        releaseCleanUp();
        return NewFile::created;
    }
    if (namedAllowed && error == CreateError::unsupported && setCleanUp() &&
        takeATemporaryName(output.temporaryName, error, [&] {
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

// The reach's outcome: the input itself is isTheInput; a write that can't be
// proven to spare it is refused as the output's (cannotCreate), since the
// files may well be two.
OutputOpened openedAfter(InputReach reach) {
    switch (reach) {
        case InputReach::spared:
            return OutputOpened::ready;
        case InputReach::reached:
            return OutputOpened::isTheInput;
        case InputReach::unproven:
            break;
    }
    return OutputOpened::cannotCreate;
}

// Writes through one of this process's own descriptors, at its position
// and in its append mode, once its file is proven not to be the input, nor
// one another user planted.
OutputOpened openOwnDescriptorsFile(int descriptor, const Input& input) {
    std::FILE* stream = openOwnDescriptor(descriptor, output.own);
    const FileInfo written = stream != nullptr ? infoOfStream(stream) : FileInfo{};
    OutputOpened opened = OutputOpened::cannotCreate;
    if (stream != nullptr && written.kind != FileKind::unknown && setCleanUp()) {
        opened = openedAfter(streamReach(stream, written, input));
    }
    if (opened == OutputOpened::ready && written.kind == FileKind::regular &&
        ownFilePlantedByAnotherUser(stream, written)) {
        opened = OutputOpened::cannotCreate;
    }
    if (opened != OutputOpened::ready) {
        if (stream != nullptr) {
            (void)std::fclose(stream);
        }
        return opened;
    }
    startInPlace(Route::ownDescriptor, stream, written, output.own.start);
    return OutputOpened::ready;
}

// Sets `descriptor` to the one of this process's own standard streams,
// output or error, that writes to what the output's name reaches; false
// when neither does. One whose file can't be looked at is never taken: it
// gets neither the output nor a message (a file Wine 8 can't show, that a
// Linux shell opened), and the output takes its own route.
bool ownStreamWritingThere(int& descriptor) {
    const bool mayBeAFile =
        output.target.kind == FileKind::regular || output.target.kind == FileKind::readOnce;
    std::FILE* const streams[] = {stdout, stderr};
    for (int standard = 1; standard <= 2; ++standard) {
        if (mayBeAFile && sameFile(infoOfStream(streams[standard - 1]), output.target)) {
            descriptor = standard;
            return true;
        }
    }
    return false;
}

// A fresh name in the output's folder for renameReach, where the new file
// has none of its own: an empty file of the run's, made and removed again
// while the clean-up knows it.
InputReach renameReachByProbe(const Input& input) {
    CreateError error = CreateError::none;
    const bool made = setCleanUp() && takeATemporaryName(output.probeName, error, [&] {
                          holdCleanUp();
                          std::FILE* const probe =
                              createNamedFile(output.folder, output.probeName.text, false, error);
                          output.probeNamed = probe != nullptr;
                          releaseCleanUp();
                          return probe != nullptr && std::fclose(probe) == 0;
                      });
    const InputReach reach =
        made ? renameReach(output.folder, output.name, output.target, output.probeName.text, input)
             : InputReach::unproven;
    holdCleanUp();
    if (output.probeNamed) {
        (void)removeInFolder(output.folder, output.probeName.text);
        output.probeNamed = false;
    }
    releaseCleanUp();
    return reach;
}

// What proves that the commit's rename of the new file just created can't
// replace the input's own entry: identity, else the entries as seen from
// the input's folder, by the new file's name or a probe's.
InputReach renameReachOfNewFile(const Input& input) {
    const InputReach reach = renameReachByIdentity(output.target, input);
    if (reach != InputReach::unproven) {
        return reach;
    }
    if (output.route == Route::named) {
        return renameReach(output.folder, output.name, output.target, output.temporaryName.text,
                           input);
    }
    return renameReachByProbe(input);
}

OutputOpened openInPlaceOrNew(const NativeChar* path, const Input& input, unsigned long long size) {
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
        if (!absent && (!mayReplace(output.folder, output.name, setCleanUp) ||
                        !mayRenameOver(output.folder, replaced))) {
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
            case NewFile::created: {
                const OutputOpened proven = openedAfter(renameReachOfNewFile(input));
                if (proven != OutputOpened::ready) {
                    abandonOutput();
                    return proven;
                }
                if (!reserveSpace(output.handle, size)) {
                    abandonOutput();
                    return OutputOpened::cannotCreate;
                }
                return OutputOpened::ready;
            }
            case NewFile::failed:
                return OutputOpened::cannotCreate;
            case NewFile::refused:
                break;  // the folder takes no new file: in place is all there is
        }
    }
    const OutputOpened proven =
        openedAfter(inPlaceReach(output.folder, output.name, output.target, input));
    if (proven != OutputOpened::ready) {
        return proven;
    }
    if (!setCleanUp()) {
        return OutputOpened::cannotCreate;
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
                                       ? opened.identified && !sameFile(opened, input.info)
                                       : sameFile(opened, output.target));
    if (!asLookedAt || sameFile(opened, input.info)) {
        (void)std::fclose(stream);
        return sameFile(opened, input.info) ? OutputOpened::isTheInput : OutputOpened::cannotCreate;
    }
    startInPlace(Route::inPlace, stream, opened, 0);
    if (output.written.kind == FileKind::regular && !truncateTo(output.handle, 0)) {
        closeQuietly();  // not one byte written: there is nothing to undo
        return OutputOpened::cannotCreate;
    }
    return OutputOpened::ready;
}

// Looks at what the output's name holds now (`replaced`) and finally
// reaches (`target`): the input by identity (isTheInput); something that
// can't be looked at, or that another user planted there (cannotCreate);
// else ready, for the route's own proof to decide.
OutputOpened lookAtTheName(const Input& input) {
    output.replaced = infoInFolder(output.folder, output.name, false);
    output.target = output.replaced.kind == FileKind::absent
                        ? output.replaced
                        : targetInFolder(output.folder, output.name);
    if (output.replaced.kind == FileKind::unknown || output.target.kind == FileKind::unknown) {
        return OutputOpened::cannotCreate;
    }
    if (sameFile(output.replaced, input.info) || sameFile(output.target, input.info)) {
        return OutputOpened::isTheInput;
    }
    return plantedByAnotherUser(output.folder, output.replaced) ? OutputOpened::cannotCreate
                                                                : OutputOpened::ready;
}

// The identity checks hold however long the path, and whatever links were
// made since the start; the planted-name rule is applied where the name is
// and again where a link finally leads, as the kernel's protected_regular
// judges the file an open reaches.
OutputOpened openByRoute(const NativeChar* path, const Input& input, unsigned long long size) {
    if (!openFolderOf(path, output.folder, output.name)) {
        return OutputOpened::cannotCreate;
    }
    removeLeftoversOf(output.folder, output.name);
    OutputOpened looked = lookAtTheName(input);
    if (looked != OutputOpened::ready) {
        return looked;
    }
    int descriptor = -1;
    if (ownStreamWritingThere(descriptor)) {
        return openOwnDescriptorsFile(descriptor, input);
    }
    if (output.replaced.kind == FileKind::link) {
        switch (followLinks(output.folder, output.name, output.finalName)) {
            case LinkFollowed::followed:
                looked = lookAtTheName(input);
                if (looked != OutputOpened::ready) {
                    return looked;
                }
                break;
            case LinkFollowed::notHere:
                // /dev/stderr, /dev/fd/N: a descriptor of this process's own;
                // else written through the link, in place.
                if (namesOwnDescriptor(output.folder, output.name, descriptor)) {
                    return openOwnDescriptorsFile(descriptor, input);
                }
                break;
            case LinkFollowed::cannot:
                return OutputOpened::cannotCreate;
        }
    }
    return openInPlaceOrNew(path, input, size);
}

}  // namespace

OutputOpened openOutput(const NativeChar* path, const Input& input, unsigned long long size,
                        FileInfo& opened) {
    opened = FileInfo{};
    if (output.opened) {
        return OutputOpened::cannotCreate;
    }
    output.opened = true;
    const OutputOpened result = openByRoute(path, input, size);
    if (result == OutputOpened::ready) {
        // Nothing stays in a buffer: what is written is the file's at once,
        // and nothing can reach it after it has been emptied or removed.
        (void)std::setvbuf(output.stream, nullptr, _IONBF, 0);
        opened = writesInPlace() ? output.written : FileInfo{};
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
    // A new output's unnamed file has had what a new file gets since it was
    // made; anything else takes it now.
    const bool givenAtCreation =
        output.route == Route::unnamed && output.replaced.kind == FileKind::absent;
    if (!sized ||
        (newFile && !givenAtCreation &&
         !carryOver(output.stream, output.replaced, output.folder, output.name)) ||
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
