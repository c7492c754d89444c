// The input told apart by identity, and by its bytes where identity can't
// be trusted.

#include "input_identity.h"

#include <cstdio>
#include <cstring>

namespace {

// The two files' bytes, a block at a time; static, as too large for a small
// stack.
constexpr std::size_t blockSize = std::size_t{64} << 10;
unsigned char targetBlock[blockSize];
unsigned char inputBlock[blockSize];

// Reads `target` and `input` side by side, each to its end: notTheInput at
// the first byte that differs, isTheInput when the shorter ends first,
// cannotTell on a read error.
InputFound compareBytes(std::FILE* target, std::FILE* input) {
    for (;;) {
        const std::size_t fromTarget = std::fread(targetBlock, 1, blockSize, target);
        const std::size_t fromInput = std::fread(inputBlock, 1, blockSize, input);
        if (std::ferror(target) != 0 || std::ferror(input) != 0) {
            return InputFound::cannotTell;
        }
        const std::size_t both = fromTarget < fromInput ? fromTarget : fromInput;
        if (std::memcmp(targetBlock, inputBlock, both) != 0) {
            return InputFound::notTheInput;
        }
        if (fromTarget < blockSize || fromInput < blockSize) {
            return InputFound::isTheInput;
        }
    }
}

// The bytes decide: the target's, read through its name, against the
// input's, read again through its path, which must still reach the input.
InputFound compareTheBytes(const Folder& folder, const NativeChar* name, const FileInfo& input,
                           const NativeChar* inputPath) {
    std::FILE* const target = openForReadingInFolder(folder, name);
    std::FILE* const again = target != nullptr ? openForReading(inputPath) : nullptr;
    InputFound found = InputFound::cannotTell;
    if (again != nullptr && sameFile(infoOfStream(again), input)) {
        found = compareBytes(target, again);
    }
    if (again != nullptr) {
        (void)std::fclose(again);
    }
    if (target != nullptr) {
        (void)std::fclose(target);
    }
    return found;
}

}  // namespace

InputFound findTheInput(const Folder& folder, const NativeChar* name, const FileInfo& nameHolds,
                        const FileInfo& input, const NativeChar* inputPath, FileInfo& target) {
    target = nameHolds;
    if (nameHolds.kind == FileKind::unknown || input.kind == FileKind::unknown) {
        return InputFound::cannotTell;
    }
    if (nameHolds.kind == FileKind::absent) {
        return InputFound::notTheInput;
    }
    if (sameFile(nameHolds, input)) {
        return InputFound::isTheInput;
    }
    target = targetInFolder(folder, name);
    if (target.kind == FileKind::unknown) {
        return InputFound::cannotTell;
    }
    if (sameFile(target, input)) {
        return InputFound::isTheInput;
    }
    // A view shows a regular file as a regular file: anything else is not
    // the input, whatever the file systems.
    const bool identityDecides = !input.identityHidden && !target.identityHidden;
    if (identityDecides || target.kind != FileKind::regular || input.kind != FileKind::regular) {
        return InputFound::notTheInput;
    }
    return compareTheBytes(folder, name, input, inputPath);
}
