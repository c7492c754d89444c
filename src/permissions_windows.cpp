// Permissions on Windows: a replaced file's security descriptor
// (security_windows.h) and its hidden, system and archive attributes,
// carried over by the new file's handle.

#include <windows.h>

#include "files_windows.h"
#include "folders_windows.h"
#include "permissions.h"
#include "security_windows.h"

// An output this user may not write is refused before it would be replaced.
bool carryOver(std::FILE* stream, const FileInfo& old, const Folder& folder, const wchar_t* name) {
    if (old.kind == FileKind::absent) {
        return true;  // made without a descriptor of its own: the folder's, as any new file
    }
    wchar_t path[longestPath];
    joinPath(folder, name, path);
    const HANDLE handle = handleOf(stream);
    const DWORD attributes = GetFileAttributesW(path);
    const DWORD kept =
        attributes == INVALID_FILE_ATTRIBUTES
            ? 0
            : attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE);
    FILE_BASIC_INFO basic = {};  // times of 0 stay as they are
    basic.FileAttributes = kept != 0 ? kept : FILE_ATTRIBUTE_NORMAL;
    // The attributes first: Wine maps them onto the permission bits, which
    // would open up again what the list had closed.
    const bool attributed =
        SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic) != 0;
    return attributed && copySecurity(handle, path);
}
