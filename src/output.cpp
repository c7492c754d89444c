// The output's life, as git's tempfile.c keeps a temporary file's: one set of
// state, in this file, that the run and the clean-up of an ending signal both
// read. The route the output takes, and what each state means:
//
//   closed          nothing open: before openOutput, after a commit or an abandon
//   inPlace         the path's own file (or device, FIFO, link target) is being
//                   written; `written` describes it; a failure empties it
//   standardOutput  standard output's own file, pipe or socket is being written
//                   after its first `keptLength` bytes, which a failure keeps
//   unnamed         a new file without a name is being written; the commit
//                   names it
//   named           a new file is being written under `temporaryName`; the
//                   commit renames it
//
// `temporaryNamed` is set while `temporaryName` names a file of this run: from
// the creation of a named file, or the link of an unnamed one, to its rename
// or removal. All of it changes only while the clean-up is held, so that an
// ending signal finds it whole.

#include "output.h"

#include <cstddef>
#include <string_view>
#include <type_traits>

namespace {

enum class Route : unsigned char { closed, inPlace, standardOutput, unnamed, named };

Route route = Route::closed;
std::FILE* stream = nullptr;
FileHandle writtenHandle{};  // the stream's handle, for the clean-up of a signal

// The output's folder, held open from the start of the output to the end of
// the run, so that a folder renamed meanwhile can't redirect a name.
Folder folder;
const NativeChar* outputName = nullptr;  // the output's last name, within its path
FileInfo replaced;                       // what that name held when the output was opened
FileInfo written;                        // in place: the file being written
unsigned long long keptLength = 0;       // in place: what a failure keeps of it

// A dot, at most 128 characters of the output's name (so that the whole
// stays within the 255 a file system allows for one name), korvane's name and
// 16 random letters and digits.
constexpr std::size_t longestKeptName = 128;
NativeChar temporaryName[1 + longestKeptName + 1 + 9 + 16 + 1];
bool temporaryNamed = false;

// 100 names taken in a row would mean a broken random source, not bad luck.
constexpr int mostNamesTried = 100;

// Undoes what was written in place: a regular file is cut back to what this
// run keeps of it and, when the path still names it alone, removed. Safe in
// a signal handler.
void undoWrittenInPlace(FileHandle handle) {
    if (written.kind != FileKind::regular) {
        return;  // a device or a pipe is left as it is
    }
    (void)truncateTo(handle, keptLength);
    if (route == Route::inPlace) {
        const FileInfo now = infoInFolder(folder, outputName, false);
        if (now.kind == FileKind::regular && now.links == 1 && now.sameFile(written)) {
            (void)removeInFolder(folder, outputName);
        }
    }
}

// Runs in a signal handler (or on Windows' console thread).
void undoOutputOnSignal() {
    if (temporaryNamed) {
        (void)removeInFolder(folder, temporaryName);
    }
    if (route == Route::inPlace || route == Route::standardOutput) {
        undoWrittenInPlace(writtenHandle);
    }
}

// Makes temporaryName a fresh hidden name for the output; 80 random bits, so
// that nobody can guess it and plant something there first. A name cut
// within a UTF-16 surrogate pair keeps neither half.
void makeTemporaryName() {
    std::size_t at = 0;
    temporaryName[at++] = '.';
    std::size_t kept = 0;
    while (outputName[kept] != 0 && kept < longestKeptName) {
        ++kept;
    }
    if (sizeof(NativeChar) == 2 && kept == longestKeptName) {
        const unsigned last = static_cast<std::make_unsigned_t<NativeChar>>(outputName[kept - 1]);
        kept -= last >= 0xD800 && last < 0xDC00 ? 1 : 0;
    }
    for (std::size_t i = 0; i < kept; ++i) {
        temporaryName[at++] = outputName[i];
    }
    for (const char c : std::string_view(".korvane-")) {
        temporaryName[at++] = static_cast<NativeChar>(c);
    }
    unsigned char random[11];  // 80 bits are used; the last byte only pads the final read
    randomBytes(random, sizeof random);
    constexpr std::string_view digits = "0123456789abcdefghijklmnopqrstuv";  // 5 bits each
    for (std::size_t bit = 0; bit < 80; bit += 5) {
        const unsigned word = random[bit / 8] | unsigned{random[bit / 8 + 1]} << 8;
        temporaryName[at++] = static_cast<NativeChar>(digits[(word >> (bit % 8)) & 31U]);
    }
    temporaryName[at] = 0;
}

enum class NewFile : unsigned char { created, refused, failed };

// Creates the new file in `folder`: unnamed where the file system can, else,
// where `namedAllowed`, under a fresh hidden name, tried again only when a
// name is taken. `refused` when the folder takes no new file from this user.
NewFile createNewFile(bool namedAllowed) {
    CreateError error = CreateError::none;
    stream = createUnnamedFile(folder, error);
    if (stream != nullptr) {
        route = Route::unnamed;
        return NewFile::created;
    }
    for (int tries = 0;
         namedAllowed && (error == CreateError::unsupported || error == CreateError::taken);) {
        if (++tries > mostNamesTried) {
            return NewFile::failed;
        }
        makeTemporaryName();
        holdCleanUp();
        stream = createNamedFile(folder, temporaryName, error);
        temporaryNamed = stream != nullptr;
        route = temporaryNamed ? Route::named : Route::closed;
        releaseCleanUp();
        if (stream != nullptr) {
            return NewFile::created;
        }
    }
    return error == CreateError::refused ? NewFile::refused : NewFile::failed;
}

// Starts writing `opened`, the output's own file, in place from `start`.
void startInPlace(Route how, std::FILE* opened, unsigned long long start) {
    holdCleanUp();
    stream = opened;
    writtenHandle = handleOf(opened);
    written = infoOfStream(opened);
    keptLength = start;
    route = how;
    releaseCleanUp();
}

void closeQuietly() {
    holdCleanUp();
    (void)std::fclose(stream);
    stream = nullptr;
    route = Route::closed;
    releaseCleanUp();
}

OutputOpened openInPlaceOrNew(const NativeChar* path, const FileInfo& input) {
    const FileInfo target = infoInFolder(folder, outputName, true);
    if (streamWritesTo(stdout, target)) {
        unsigned long long start = 0;
        std::FILE* opened = openStandardOutput(start);
        if (opened == nullptr) {
            return OutputOpened::cannotCreate;
        }
        startInPlace(Route::standardOutput, opened, start);
        return OutputOpened::ready;
    }
    const bool absent = replaced.kind == FileKind::absent;
    const bool soleName =
        replaced.kind == FileKind::regular && replaced.links == 1 && !replaced.mountPoint;
    if ((absent || soleName) && replaceableByRename(path)) {
        if (!absent && !mayWrite(folder, outputName)) {
            return OutputOpened::cannotCreate;  // a read-only output stays read-only
        }
        // A folder that takes new names but no rename or removal can take
        // only a new output, named at once, and nothing that a failure or a
        // kill would have to remove.
        const bool appendOnly = infoOfFolder(folder).appendOnly;
        if (appendOnly && !absent) {
            return OutputOpened::cannotCreate;
        }
        switch (createNewFile(!appendOnly)) {
            case NewFile::created:
                return OutputOpened::ready;
            case NewFile::failed:
                return OutputOpened::cannotCreate;
            case NewFile::refused:
                break;  // the folder takes no new file: in place is all there is
        }
    }
    std::FILE* opened = openInPlace(folder, outputName);
    if (opened == nullptr) {
        return OutputOpened::cannotCreate;
    }
    if (infoOfStream(opened).sameFile(input)) {  // a link made since the check
        (void)std::fclose(opened);
        return OutputOpened::isTheInput;
    }
    startInPlace(Route::inPlace, opened, 0);
    if (written.kind == FileKind::regular && !truncateTo(writtenHandle, 0)) {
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
    if (route == Route::unnamed && replaced.kind == FileKind::absent) {
        if (linkInFolder(kept, folder, outputName, error)) {
            return syncFolder(folder, kept);
        }
        if (error != CreateError::taken || infoOfFolder(folder).appendOnly) {
            return false;
        }
        // Something took the name meanwhile: replace it as any other output.
    }
    for (int tries = 0; route == Route::unnamed && !temporaryNamed;) {
        if (++tries > mostNamesTried) {
            return false;
        }
        makeTemporaryName();
        temporaryNamed = linkInFolder(kept, folder, temporaryName, error);
        if (!temporaryNamed && error != CreateError::taken) {
            return false;
        }
    }
    const FileInfo now = infoInFolder(folder, outputName, false);
    const bool renamed = (now.kind == FileKind::absent || now.kind == FileKind::regular) &&
                         renameInFolder(folder, temporaryName, outputName);
    if (!renamed) {
        (void)removeInFolder(folder, temporaryName);
    }
    temporaryNamed = false;
    return renamed && syncFolder(folder, kept);
}

}  // namespace

bool streamWritesTo(std::FILE* to, const FileInfo& file) {
    const FileInfo out = infoOfStream(to);
    return (out.kind == FileKind::regular || out.kind == FileKind::readOnce) && out.sameFile(file);
}

void cleanUpOutputOnEndingSignals() {
    catchEndingSignals(undoOutputOnSignal);
}

OutputOpened openOutput(const NativeChar* path, const FileInfo& input, std::FILE*& opened) {
    if (!openFolderOf(path, folder, outputName)) {
        return OutputOpened::cannotCreate;
    }
    replaced = infoInFolder(folder, outputName, false);
    // However long the path, and whatever links were made since the start.
    if (replaced.sameFile(input) || infoInFolder(folder, outputName, true).sameFile(input)) {
        return OutputOpened::isTheInput;
    }
    if (plantedByAnotherUser(folder, replaced)) {
        return OutputOpened::cannotCreate;
    }
    const OutputOpened result = openInPlaceOrNew(path, input);
    if (result == OutputOpened::ready) {
        // Nothing stays in a buffer: what is written is the file's at once,
        // and nothing can reach it after it has been emptied or removed.
        (void)std::setvbuf(stream, nullptr, _IONBF, 0);
        opened = stream;
    }
    return result;
}

bool commitOutput() {
    const bool newFile = route == Route::unnamed || route == Route::named;
    if ((newFile && !carryOver(stream, replaced, folder, outputName)) || !syncToDisk(stream)) {
        abandonOutput();
        return false;
    }
    // A second handle keeps the file while the stream's close is checked: to
    // name a new file, or to empty one written in place whose close failed.
    const FileHandle kept = duplicateHandle(handleOf(stream));
    if (!isValidHandle(kept)) {
        abandonOutput();
        return false;
    }
    holdCleanUp();
    bool done = std::fclose(stream) == 0;
    stream = nullptr;
    if (newFile) {
        done = done && nameNewFile(kept);
        if (temporaryNamed) {  // a named file whose close failed
            (void)removeInFolder(folder, temporaryName);
            temporaryNamed = false;
        }
    } else if (!done) {
        undoWrittenInPlace(kept);
    }
    route = Route::closed;
    releaseCleanUp();
    closeHandle(kept);
    return done;
}

void abandonOutput() {
    holdCleanUp();
    if (route == Route::inPlace || route == Route::standardOutput) {
        undoWrittenInPlace(handleOf(stream));
    }
    if (stream != nullptr) {
        (void)std::fclose(stream);
        stream = nullptr;
    }
    if (temporaryNamed) {
        (void)removeInFolder(folder, temporaryName);
        temporaryNamed = false;
    }
    route = Route::closed;
    releaseCleanUp();
}
