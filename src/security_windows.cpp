// Security descriptors on Windows, through advapi32's calls found when first
// needed: the owner-only descriptor a replacement is written under, and a
// replaced file's descriptor carried over to its replacement.

#include "security_windows.h"

#include <windows.h>

namespace {

// advapi32's security calls, found when first needed rather than imported:
// a program that imports advapi32 has it loaded before main, and under Wine
// that loading keeps a copy of the command line, password and all, made
// before korvane could wipe it.
struct SecurityCalls {
    decltype(&OpenProcessToken) openProcessToken;
    decltype(&GetTokenInformation) getTokenInformation;
    decltype(&InitializeSecurityDescriptor) initializeSecurityDescriptor;
    decltype(&InitializeAcl) initializeAcl;
    decltype(&AddAccessAllowedAce) addAccessAllowedAce;
    decltype(&SetSecurityDescriptorDacl) setSecurityDescriptorDacl;
    decltype(&SetSecurityDescriptorControl) setSecurityDescriptorControl;
    decltype(&GetFileSecurityW) getFileSecurity;
    decltype(&SetKernelObjectSecurity) setKernelObjectSecurity;
};

template <typename Call>
bool find(HMODULE library, const char* name, Call& call) {
    call = reinterpret_cast<Call>(reinterpret_cast<void (*)()>(GetProcAddress(library, name)));
    return call != nullptr;
}

// The calls, or null when advapi32 or any of them can't be had.
const SecurityCalls* securityCalls() {
    static SecurityCalls calls;
    static bool found = false;
    if (!found) {
        const HMODULE library = LoadLibraryW(L"advapi32.dll");
        found = library != nullptr && find(library, "OpenProcessToken", calls.openProcessToken) &&
                find(library, "GetTokenInformation", calls.getTokenInformation) &&
                find(library, "InitializeSecurityDescriptor", calls.initializeSecurityDescriptor) &&
                find(library, "InitializeAcl", calls.initializeAcl) &&
                find(library, "AddAccessAllowedAce", calls.addAccessAllowedAce) &&
                find(library, "SetSecurityDescriptorDacl", calls.setSecurityDescriptorDacl) &&
                find(library, "SetSecurityDescriptorControl", calls.setSecurityDescriptorControl) &&
                find(library, "GetFileSecurityW", calls.getFileSecurity) &&
                find(library, "SetKernelObjectSecurity", calls.setKernelObjectSecurity);
    }
    return found ? &calls : nullptr;
}

// Room for a descriptor, its list and the user's SID: static, as the
// largest list a file may have is too large for a small stack.
alignas(8) unsigned char oldSecurity[64 * 1024];
alignas(8) unsigned char ownerOnly[SECURITY_DESCRIPTOR_MIN_LENGTH];
alignas(8) unsigned char ownerOnlyList[256];
alignas(8) unsigned char tokenUser[256];

}  // namespace

void* ownerOnlySecurity() {
    const SecurityCalls* const calls = securityCalls();
    HANDLE token = nullptr;
    DWORD size = 0;
    if (calls == nullptr ||
        calls->openProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) == 0) {
        return nullptr;
    }
    const bool found =
        calls->getTokenInformation(token, TokenUser, tokenUser, sizeof tokenUser, &size) != 0;
    CloseHandle(token);
    auto* const list = reinterpret_cast<ACL*>(ownerOnlyList);
    void* const user = reinterpret_cast<TOKEN_USER*>(tokenUser)->User.Sid;
    const bool made =
        found &&
        calls->initializeSecurityDescriptor(ownerOnly, SECURITY_DESCRIPTOR_REVISION) != 0 &&
        calls->initializeAcl(list, sizeof ownerOnlyList, ACL_REVISION) != 0 &&
        calls->addAccessAllowedAce(list, ACL_REVISION, FILE_ALL_ACCESS, user) != 0 &&
        calls->setSecurityDescriptorDacl(ownerOnly, TRUE, list, FALSE) != 0 &&
        calls->setSecurityDescriptorControl(ownerOnly, SE_DACL_PROTECTED, SE_DACL_PROTECTED) != 0;
    return made ? ownerOnly : nullptr;
}

// Gives the file on `handle` the list of `old` (`path`), and its owner and
// group where this user may; false when old's list can't be read or set,
// and the file then keeps the owner-only list it was made with.
bool copySecurity(HANDLE handle, const wchar_t* path) {
    const SecurityCalls* const calls = securityCalls();
    constexpr SECURITY_INFORMATION wanted =
        DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION;
    DWORD needed = 0;
    if (calls == nullptr ||
        calls->getFileSecurity(path, wanted, oldSecurity, sizeof oldSecurity, &needed) == 0) {
        return false;
    }
    // The list with its protected and inherited flags, which stand in the
    // descriptor's control bits; then owner and group, which Windows lets
    // only some users set: without them the file is this user's, as any
    // file this user makes.
    if (calls->setKernelObjectSecurity(handle, DACL_SECURITY_INFORMATION, oldSecurity) == 0) {
        return false;
    }
    (void)calls->setKernelObjectSecurity(
        handle, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION, oldSecurity);
    return true;
}
