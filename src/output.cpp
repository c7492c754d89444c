// The output's life: the temporary file's name, whether it exists, the
// clean-up an ending signal runs, and the rule for what is written in place.

#include "output.h"

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <string_view>

namespace {

// The temporary file's path, while one exists; a signal that ends the run
// removes it. Both change only while the clean-up is held. 4096 bytes is
// Linux's PATH_MAX: a longer path couldn't be opened anyway.
NativeChar temporaryPath[4096];
volatile std::sig_atomic_t temporaryFileExists = 0;

// Runs in a signal handler (or on Windows' console thread): only the removal.
void removeTemporaryFileOnSignal() {
    if (temporaryFileExists != 0) {
        (void)removeFile(temporaryPath);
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

// Makes temporaryPath the hidden name beside `path`: a dot, the output's
// name, korvane's name, the process and `counter`. False when the path is too
// long. The output's name is cut to 128 characters so that the whole stays
// within the 255 that file systems allow for one name.
bool makeTemporaryPath(const NativeChar* path, unsigned counter) {
    std::size_t nameStart = 0;
    std::size_t length = 0;
    for (; path[length] != 0; ++length) {
        nameStart = isPathSeparator(path[length]) ? length + 1 : nameStart;
    }
    constexpr std::size_t longestName = 128;
    const std::size_t nameEnd = nameStart + std::min(length - nameStart, longestName);
    std::size_t at = 0;
    bool fits = true;
    auto put = [&](NativeChar c) {
        fits = fits && at + 1 < sizeof temporaryPath / sizeof temporaryPath[0];
        if (fits) {
            temporaryPath[at++] = c;
        }
    };
    auto putNumber = [&](unsigned long number) {
        NativeChar digits[24];
        std::size_t count = 0;
        do {
            digits[count++] = static_cast<NativeChar>('0' + number % 10);
            number /= 10;
        } while (number != 0);
        while (count > 0) {
            put(digits[--count]);
        }
    };
    for (std::size_t i = 0; i < nameStart; ++i) {
        put(path[i]);
    }
    put('.');
    for (std::size_t i = nameStart; i < nameEnd; ++i) {
        put(path[i]);
    }
    for (const char c : std::string_view(".korvane-")) {
        put(static_cast<NativeChar>(c));
    }
    putNumber(processId());
    put('-');
    putNumber(counter);
    temporaryPath[at] = 0;
    return fits;
}

// Creates the temporary file beside `path`; false if none could be made.
// Names left by earlier runs of the same process ID are skipped, up to 100.
bool createTemporaryFile(const NativeChar* path, Output& output) {
    bool taken = true;
    for (unsigned counter = 0; taken && counter < 100 && makeTemporaryPath(path, counter);
         ++counter) {
        holdCleanUpOfTemporaryFile();
        output.file = createNewFile(temporaryPath, taken);
        temporaryFileExists = output.file != nullptr ? 1 : 0;
        releaseCleanUp();
        if (output.file != nullptr) {
            output.throughTemporary = true;
            return true;
        }
    }
    return false;
}

void closeQuietly(Output& output) {
    if (output.file != nullptr) {
        (void)std::fclose(output.file);
        output.file = nullptr;
    }
}

}  // namespace

OutputOpened openOutput(const NativeChar* path, const FileInfo& input, Output& output) {
    treatFileSizeLimitAsWriteError();
    output.path = path;
    output.replaced = infoOfPath(path, false);
    const FileInfo& old = output.replaced;
    const bool absent = old.kind == FileKind::absent;
    if (absent || (old.kind == FileKind::regular && old.links == 1)) {
        if (!absent && !mayWrite(path)) {
            return OutputOpened::cannotCreate;  // a read-only output stays read-only
        }
        if (createTemporaryFile(path, output)) {
            return OutputOpened::ready;
        }
    }
    output.file = openInPlace(path);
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
        (void)removeFile(temporaryPath);
        temporaryFileExists = 0;
        releaseCleanUp();
        return;
    }
    if (output.file != nullptr && output.written.kind == FileKind::regular) {
        (void)truncateToEmpty(output.file);
    }
    closeQuietly(output);
    const FileInfo now = infoOfPath(output.path, false);
    if (now.kind == FileKind::regular && now.links == 1 && now.sameFile(output.written)) {
        (void)removeFile(output.path);
    }
}

bool commitOutput(Output& output) {
    bool done = std::fflush(output.file) == 0 && std::ferror(output.file) == 0;
    if (done && output.throughTemporary) {
        const FileInfo& old = output.replaced;
        const bool replacing = old.kind != FileKind::absent;
        done = setOwnerAndMode(output.file, old, replacing ? old.mode : newFileMode());
    }
    if (!done) {
        abandonOutput(output);
        return false;
    }
    const bool closed = std::fclose(output.file) == 0;
    output.file = nullptr;
    if (!closed) {
        abandonOutput(output);
        return false;
    }
    if (output.throughTemporary) {
        holdCleanUp();
        const FileInfo now = infoOfPath(output.path, false);
        done = (now.kind == FileKind::absent || now.kind == FileKind::regular) &&
               replaceFile(temporaryPath, output.path);
        if (!done) {
            (void)removeFile(temporaryPath);
        }
        temporaryFileExists = 0;
        releaseCleanUp();
    }
    return done;
}
