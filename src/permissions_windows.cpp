// Permissions on Windows: a replaced file's security descriptor (its access
// control list, protected or inheriting as it was, and its owner and group
// where this user may set them) and its hidden, system and archive
// attributes, carried over by the new file's handle; the owner-only
// descriptor a replacement is written under until then.

#include <windows.h>

#include "files_windows.h"
#include "permissions.h"

namespace {

// Room for a descriptor, its list and the user's SID: static, as the
// largest list a file may have is too large for a small stack.
alignas(8) unsigned char oldSecurity[64 * 1024];
alignas(8) unsigned char ownerOnly[SECURITY_DESCRIPTOR_MIN_LENGTH];
alignas(8) unsigned char ownerOnlyList[256];
alignas(8) unsigned char tokenUser[256];

// Gives the file on `handle` the list of `old` (`path`), and its owner and
// group where this user may; false when old's list can't be read or set,
// and the file then keeps the owner-only list it was made with.
bool copySecurity(HANDLE handle, const wchar_t* path) {
    DWORD needed = 0;
    if (GetFileSecurityW(
            path,
            DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION,
            oldSecurity, sizeof oldSecurity, &needed) == 0) {
        return false;
    }
    // The list with its protected and inherited flags, which stand in the
    // descriptor's control bits; then owner and group, which Windows lets
    // only some users set: without them the file is this user's, as any
    // file this user makes.
    if (SetKernelObjectSecurity(handle, DACL_SECURITY_INFORMATION, oldSecurity) == 0) {
        return false;
    }
    (void)SetKernelObjectSecurity(handle, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION,
                                  oldSecurity);
    return true;
}

}  // namespace

void* ownerOnlySecurity() {
    HANDLE token = nullptr;
    DWORD size = 0;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) == 0) {
        return nullptr;
    }
    const bool found =
        GetTokenInformation(token, TokenUser, tokenUser, sizeof tokenUser, &size) != 0;
    CloseHandle(token);
    auto* const list = reinterpret_cast<ACL*>(ownerOnlyList);
    void* const user = reinterpret_cast<TOKEN_USER*>(tokenUser)->User.Sid;
    const bool made =
        found && InitializeSecurityDescriptor(ownerOnly, SECURITY_DESCRIPTOR_REVISION) != 0 &&
        InitializeAcl(list, sizeof ownerOnlyList, ACL_REVISION) != 0 &&
        AddAccessAllowedAce(list, ACL_REVISION, FILE_ALL_ACCESS, user) != 0 &&
        SetSecurityDescriptorDacl(ownerOnly, TRUE, list, FALSE) != 0 &&
        SetSecurityDescriptorControl(ownerOnly, SE_DACL_PROTECTED, SE_DACL_PROTECTED) != 0;
    return made ? ownerOnly : nullptr;
}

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
    (void)copySecurity(handle, path);
    return attributed;
}
