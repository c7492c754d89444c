// The output's route, chosen by what its name holds and reaches, and the
// opening by that route: the proof each route needs that it can't reach the
// input (input_identity.h decides), the checks that the name is not
// planted, nor one the commit's rename would be refused; the new file,
// unnamed or named; the own descriptors; in place. The state is
// output_state.h's.

#include <cstddef>

#include "folders.h"
#include "input_identity.h"
#include "output.h"
#include "output_state.h"
#include "signals.h"

namespace {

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
// gets neither the output nor a message (a file Wine can't show, that a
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
                if (reserveSpace(output.handle, size) == SpaceReserved::noRoom) {
                    abandonOutput();
                    return OutputOpened::noRoom;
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
