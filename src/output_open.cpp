// The output's route, chosen by what its name holds and reaches, and the
// opening by that route: the checks that the name is not the input, nor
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
