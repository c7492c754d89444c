// The input told apart by identity, and by its bytes where identity can't
// be trusted.

#include "input_identity.h"

#include <cstdio>

bool namesTheInput(const Folder& folder, const NativeChar* name, const FileInfo& nameHolds,
                   const FileInfo& input, const ChangeDigest& read) {
    const FileInfo target = infoInFolder(folder, name, true);
    if (sameFile(nameHolds, input) || sameFile(target, input)) {
        return true;
    }
    if (!(input.identityHidden || identityMayBeHiddenIn(folder)) ||
        target.kind != FileKind::regular || target.size != read.size) {
        return false;
    }
    std::FILE* file = openForReadingInFolder(folder, name);
    if (file == nullptr) {
        return false;
    }
    const bool same = holdsTheBytesOf(file, read);
    (void)std::fclose(file);
    return same;
}
