// Permissions on Windows: what a user sees of a replaced file, carried over
// by the new file's handle.

#include <windows.h>

#include "files_windows.h"
#include "permissions.h"

// Windows has no owner and mode bits to carry over (an output this user may
// not write is refused before it would be replaced); what a user sees of a
// file is its hidden, system and archive attributes.
bool carryOver(std::FILE* stream, const FileInfo& old, const Folder& folder, const wchar_t* name) {
    if (old.kind == FileKind::absent) {
        return true;
    }
    wchar_t path[longestPath];
    joinPath(folder, name, path);
    const DWORD attributes = GetFileAttributesW(path);
    const DWORD kept =
        attributes == INVALID_FILE_ATTRIBUTES
            ? 0
            : attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE);
    FILE_BASIC_INFO basic = {};  // times of 0 stay as they are
    basic.FileAttributes = kept != 0 ? kept : FILE_ATTRIBUTE_NORMAL;
    return SetFileInformationByHandle(handleOf(stream), FileBasicInfo, &basic, sizeof basic) != 0;
}
