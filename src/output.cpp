// The output's life: the folder it is written in, the temporary file that
// becomes it (unnamed where the file system allows, else under an
// unpredictable hidden name), the clean-up an ending signal runs, and the
// rule for what is written in place.

#include "output.h"

#include <csignal>
#include <cstddef>
#include <string_view>

namespace {

// The output's folder, held open from the start of the output to the end of
// the run, so that a folder renamed meanwhile can't redirect the rename.
Folder folder;

// The temporary file's name in `folder`, while one exists under a name; a
// signal that ends the run removes it. Both change only while the clean-up
// is held. A dot, at most 128 characters of the output's name (so that the
// whole stays within the 255 a file system allows for one name), korvane's
// name and 16 random letters and digits.
constexpr std::size_t longestKeptName = 128;
NativeChar temporaryName[1 + longestKeptName + 9 + 16 + 1];
volatile std::sig_atomic_t temporaryNamed = 0;

// Runs in a signal handler (or on Windows' console thread): only the removal.
void removeTemporaryFileOnSignal() {
    if (temporaryNamed != 0) {
        (void)removeInFolder(folder, temporaryName);
    }
}

// Catches the ending signals the first time a temporary file is made, and
// holds the clean-up off; releaseCleanUp lets it run again.
void holdCleanUpOfTemporaryFile() {
    static bool catching = false;
    if (!catching) {
        catchEndingSignals(removeTemporaryFileOnSignal);
        catching = true;
    }
    holdCleanUp();
}

// Makes temporaryName a fresh hidden name for the output `name`; 80 random
// bits, so that nobody can guess it and plant something there first.
void makeTemporaryName(const NativeChar* name) {
    std::size_t at = 0;
    temporaryName[at++] = '.';
    for (std::size_t i = 0; name[i] != 0 && i < longestKeptName; ++i) {
        temporaryName[at++] = name[i];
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

enum class TemporaryFile : unsigned char { created, refused, failed };

// Creates the temporary file in `folder`: unnamed where the file system can,
// else under a fresh hidden name, tried again only when a name is taken.
// `refused` when the folder takes no new file from this user.
TemporaryFile createTemporaryFile(Output& output) {
    CreateError error = CreateError::none;
    holdCleanUpOfTemporaryFile();
    output.file = createUnnamedFile(folder, error);
    releaseCleanUp();
    output.unnamed = output.file != nullptr;
    // 100 names taken in a row would mean a broken random source, not bad luck.
    for (int tries = 0; error == CreateError::unsupported || error == CreateError::taken;) {
        if (++tries > 100) {
            return TemporaryFile::failed;
        }
        makeTemporaryName(output.name);
        holdCleanUp();
        output.file = createNamedFile(folder, temporaryName, error);
        temporaryNamed = output.file != nullptr ? 1 : 0;
        releaseCleanUp();
    }
    if (output.file != nullptr) {
        output.throughTemporary = true;
        return TemporaryFile::created;
    }
    return error == CreateError::refused ? TemporaryFile::refused : TemporaryFile::failed;
}

void closeQuietly(Output& output) {
    if (output.file != nullptr) {
        (void)std::fclose(output.file);
        output.file = nullptr;
    }
}

// Linux's protected_regular refuses an open of this for the same reason: in
// a sticky folder anyone may write to, a file of another user's, who is not
// the folder's owner, may have been planted there to receive what is written.
bool plantedInASharedFolder(const FileInfo& old) {
    const FileInfo shared = infoOfFolder(folder);
    constexpr unsigned sticky = 01000, othersWrite = 0002;
    const unsigned long long me = effectiveUser();
    return (old.kind == FileKind::regular || old.kind == FileKind::readOnce) &&
           (shared.mode & sticky) != 0 && (shared.mode & othersWrite) != 0 && old.owner != me &&
           old.owner != shared.owner;
}

}  // namespace

OutputOpened openOutput(const NativeChar* path, const FileInfo& input, Output& output) {
    treatFileSizeLimitAsWriteError();
    if (!openFolderOf(path, folder, output.name)) {
        return OutputOpened::cannotCreate;
    }
    output.replaced = infoInFolder(folder, output.name);
    const FileInfo& old = output.replaced;
    if (plantedInASharedFolder(old)) {
        return OutputOpened::cannotCreate;
    }
    const bool absent = old.kind == FileKind::absent;
    if ((absent || (old.kind == FileKind::regular && old.links == 1)) &&
        replaceableByRename(path)) {
        if (!absent && !mayWrite(folder, output.name)) {
            return OutputOpened::cannotCreate;  // a read-only output stays read-only
        }
        switch (createTemporaryFile(output)) {
            case TemporaryFile::created:
                return OutputOpened::ready;
            case TemporaryFile::failed:
                return OutputOpened::cannotCreate;
            case TemporaryFile::refused:
                break;  // the folder takes no new file: in place is all there is
        }
    }
    output.file = openInPlace(folder, output.name);
    if (output.file == nullptr) {
        return OutputOpened::cannotCreate;
    }
    output.written = infoOfStream(output.file);
    if (output.written.sameFile(input)) {
        closeQuietly(output);
        return OutputOpened::isTheInput;
    }
    if (output.written.kind == FileKind::regular && !truncateToEmpty(output.file)) {
        closeQuietly(output);
        return OutputOpened::cannotCreate;
    }
    return OutputOpened::ready;
}

void abandonOutput(Output& output) {
    if (output.throughTemporary) {
        closeQuietly(output);
        holdCleanUp();
        if (temporaryNamed != 0) {
            (void)removeInFolder(folder, temporaryName);
        }
        temporaryNamed = 0;
        releaseCleanUp();
        return;
    }
    if (output.file != nullptr && output.written.kind == FileKind::regular) {
        (void)truncateToEmpty(output.file);
    }
    closeQuietly(output);
    const FileInfo now = infoInFolder(folder, output.name);
    if (now.kind == FileKind::regular && now.links == 1 && now.sameFile(output.written)) {
        (void)removeInFolder(folder, output.name);
    }
}

bool commitOutput(Output& output) {
    bool done = std::fflush(output.file) == 0 && std::ferror(output.file) == 0;
    if (done && output.throughTemporary) {
        done = carryOver(output.file, output.replaced, folder, output.name);
    }
    if (!done) {
        abandonOutput(output);
        return false;
    }
    if (!output.throughTemporary) {
        done = std::fclose(output.file) == 0;
        output.file = nullptr;
        if (!done) {
            abandonOutput(output);
        }
        return done;
    }
    // From its first name to the rename over the output, the file is named:
    // the clean-up is held all that time.
    if (output.unnamed) {
        makeTemporaryName(output.name);
        holdCleanUp();
        done = closeAndName(output.file, folder, temporaryName);
        temporaryNamed = done ? 1 : 0;
    } else {
        done = std::fclose(output.file) == 0;
        holdCleanUp();
    }
    output.file = nullptr;
    if (done) {  // never a device or a folder put there since the start
        const FileInfo now = infoInFolder(folder, output.name);
        done = (now.kind == FileKind::absent || now.kind == FileKind::regular) &&
               renameInFolder(folder, temporaryName, output.name);
    }
    if (!done && temporaryNamed != 0) {
        (void)removeInFolder(folder, temporaryName);
    }
    temporaryNamed = 0;
    releaseCleanUp();
    return done;
}
