// The output's folder on Windows: its part of the path kept as typed and the
// folder, with every folder above it, held open without delete sharing for
// the run, names joined to that part. Windows has no file without a name.

#include "folders_windows.h"

#include <windows.h>

#include <cstdio>
#include <cwchar>

#include "files_windows.h"
#include "folders.h"
#include "random.h"
#include "security_windows.h"
#include "signals.h"

namespace {

CreateError createErrorOf(DWORD error) {
    switch (error) {
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return CreateError::taken;
        case ERROR_ACCESS_DENIED:
            return CreateError::refused;
        default:
            return CreateError::other;
    }
}

// Renames the file open on `file` to `to`, a name in `folder`, replacing
// what has that name, through the handle itself.
bool renameThroughHandle(HANDLE file, const Folder& folder, const wchar_t* to) {
    using SetInformation = LONG(WINAPI*)(HANDLE, void*, void*, ULONG, int);
    constexpr int fileRenameInformation = 10;
    struct RenameInformation {
        BOOLEAN replaceIfExists;
        HANDLE rootDirectory;
        ULONG fileNameLength;
        WCHAR fileName[256];
    };
    const auto set = reinterpret_cast<SetInformation>(reinterpret_cast<void (*)()>(
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtSetInformationFile")));
    RenameInformation rename = {TRUE, folder.handle, 0, {}};
    const std::size_t length = std::wcslen(to);
    if (set == nullptr || folder.handle == nullptr || length >= 256) {
        return false;
    }
    std::wmemcpy(rename.fileName, to, length);
    rename.fileNameLength = static_cast<ULONG>(length * sizeof(WCHAR));
    struct {
        void* pointer;
        ULONG_PTR information;
    } status = {};
    return set(file, &status, &rename, sizeof rename, fileRenameInformation) >= 0;
}

// The prefix of the names the replace check makes, by which a later run
// knows what a kill left.
constexpr wchar_t probePrefix[] = L".korvane-probe-";
constexpr wchar_t probePattern[] = L".korvane-probe-*";

// Sets `path` to a fresh name in `folder` for a probe of the run's own.
void probeName(const Folder& folder, wchar_t (&path)[longestPath]) {
    wchar_t name[32] = {};
    std::wmemcpy(name, probePrefix, sizeof probePrefix / sizeof probePrefix[0] - 1);
    unsigned char random[16];
    randomBytes(random, sizeof random);
    constexpr wchar_t letters[] = L"0123456789abcdefghijklmnopqrstuv";
    std::size_t at = std::wcslen(name);
    for (const unsigned char byte : random) {
        name[at++] = letters[byte & 31U];
    }
    name[at] = L'\0';
    joinPath(folder, name, path);
}

// The second name the probe makes of the output, while it exists: the
// clean-up of a console event removes it (removeCheckNames).
wchar_t probeLink[longestPath];
bool probeLinked = false;

// What the system says of the processes that hold the file at `path` open:
// none but this one, others, or it can't say (Wine, some file systems and
// shares don't answer). Asked through a handle that reads attributes alone,
// which this process then holds itself.
enum class Holders : unsigned char { none, others, unknown };

Holders holdersOf(const wchar_t* path) {
    using QueryInformation = LONG(WINAPI*)(HANDLE, void*, void*, ULONG, int);
    constexpr int fileProcessIdsUsingFileInformation = 47;
    const auto query = reinterpret_cast<QueryInformation>(reinterpret_cast<void (*)()>(
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationFile")));
    const HANDLE file = CreateFileW(path, FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (query == nullptr || file == INVALID_HANDLE_VALUE) {
        if (file != INVALID_HANDLE_VALUE) {
            CloseHandle(file);
        }
        return Holders::unknown;
    }
    struct {
        ULONG count;
        ULONG_PTR ids[64];
    } holders = {};
    struct {
        void* pointer;
        ULONG_PTR information;
    } status = {};
    const LONG result =
        query(file, &status, &holders, sizeof holders, fileProcessIdsUsingFileInformation);
    CloseHandle(file);
    constexpr LONG bufferOverflow = static_cast<LONG>(0x80000005);  // more than 64 of them
    if (result == bufferOverflow) {
        return Holders::others;
    }
    if (result < 0 || holders.count > 64) {
        return Holders::unknown;
    }
    for (ULONG at = 0; at < holders.count; ++at) {
        if (holders.ids[at] != GetCurrentProcessId()) {
            return Holders::others;
        }
    }
    return Holders::none;
}

// Asked by replacing a second name of the file by an empty file of this
// run's: that fails exactly where the commit's rename would. The empty file
// is removed when its handle closes, however the process ends; the second
// name can't be held open for the test, and so is removed at once after,
// and by the clean-up of a console event meanwhile (it is made and named
// with the clean-up held); only a kill between the two leaves it, which the
// next run removes (removeLeftoversOf). Where no second name can be made
// (FAT has none), the commit finds out.
bool replaceableByProbe(const Folder& folder, const wchar_t* path) {
    wchar_t empty[longestPath];
    probeName(folder, empty);
    const HANDLE made = CreateFileW(empty, GENERIC_WRITE | DELETE, FILE_SHARE_DELETE, nullptr,
                                    CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (made == INVALID_HANDLE_VALUE) {
        return true;  // no probe: the commit finds out
    }
    holdCleanUp();
    probeName(folder, probeLink);
    probeLinked = CreateHardLinkW(probeLink, path, nullptr) != 0;
    releaseCleanUp();
    if (!probeLinked) {
        CloseHandle(made);
        return true;
    }
    const bool replaced = renameThroughHandle(made, folder, probeLink + folder.length);
    holdCleanUp();
    if (!replaced) {
        (void)DeleteFileW(probeLink);
    }
    probeLinked = false;
    releaseCleanUp();
    CloseHandle(made);  // and with it the empty file, under whichever name
    return replaced;
}

// True when a rename over `path` will go through as far as other programs
// go: Windows refuses to replace a file that any handle holds open, with
// whatever access (an indexer's, Explorer's), which no open can tell. The
// system is asked who holds it, where it says; else a probe finds out.
bool replaceableNow(const Folder& folder, const wchar_t* path, bool (*setCleanUp)()) {
    switch (holdersOf(path)) {
        case Holders::none:
            return true;
        case Holders::others:
            return false;
        case Holders::unknown:
            break;
    }
    return setCleanUp() && replaceableByProbe(folder, path);
}

// Holds the folders above the one whose full path is the first `length`
// characters of `full`, nearest first, as the folder itself is held, while
// `folder` has room for more.
void holdAncestors(Folder& folder, wchar_t* full, std::size_t length) {
    constexpr std::size_t most = sizeof folder.above / sizeof folder.above[0];
    constexpr DWORD sharing = FILE_SHARE_READ | FILE_SHARE_WRITE;
    constexpr DWORD asFolderOrLink = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;
    // Each separator ends the path of a folder above, but for a root ("C:\",
    // "\\?\", "\\server") and the folder itself (a separator at its end).
    for (std::size_t end = length - 1; end > 0 && folder.heldAbove < most; --end) {
        const wchar_t before = full[end - 1];
        if ((full[end] != L'\\' && full[end] != L'/') || end + 1 >= length || before == L'\\' ||
            before == L':' || before == L'?') {
            continue;
        }
        const wchar_t separator = full[end];
        full[end] = L'\0';
        const HANDLE held = CreateFileW(full, FILE_LIST_DIRECTORY, sharing, nullptr, OPEN_EXISTING,
                                        asFolderOrLink, nullptr);
        full[end] = separator;
        if (held != INVALID_HANDLE_VALUE) {
            folder.above[folder.heldAbove++] = held;
        }
    }
}

// Holds the folders above `folder` open as `folder` is held, the nearest
// first, those of the path as typed and, where a link on it leads
// elsewhere, those of the folder's real path: none of them is renamed or
// moved during the run, and the joined names keep naming what they named.
// Windows refuses such a rename anyway while a file below is open; Wine
// doesn't, and then even a handle can't reach the file (it keeps each
// file's path as opened). A folder that can't be opened (no right to list
// it, a share's server) is left to the system's own rule. A link on the way
// is held as the link.
void holdFoldersAbove(Folder& folder) {
    wchar_t full[longestPath];
    const DWORD length =
        GetFullPathNameW(folder.length > 0 ? folder.path : L".", longestPath, full, nullptr);
    if (length > 0 && length < longestPath) {
        holdAncestors(folder, full, length);
    }
    const DWORD real = GetFinalPathNameByHandleW(folder.handle, full, longestPath, 0);
    if (real > 0 && real < longestPath) {
        holdAncestors(folder, full, real);
    }
}

}  // namespace

void joinPath(const Folder& folder, const wchar_t* name, wchar_t (&path)[longestPath]) {
    std::wmemcpy(path, folder.path, folder.length);
    std::size_t at = folder.length;
    for (; *name != L'\0' && at + 1 < longestPath; ++name) {
        path[at++] = *name;
    }
    path[at] = L'\0';
}

// The final path, as the system names the open file, which may run to the
// longest path there is: static, as too large for a small stack.
bool openFolderOfStream(std::FILE* stream, Folder& folder, const wchar_t*& name,
                        wchar_t (&finalName)[256]) {
    static wchar_t path[longestPath];
    const DWORD length =
        GetFinalPathNameByHandleW(handleOf(stream), path, longestPath, FILE_NAME_NORMALIZED);
    const wchar_t* last = nullptr;
    if (length == 0 || length >= longestPath || !openFolderOf(path, folder, last)) {
        return false;
    }
    const std::size_t lastLength = length - static_cast<std::size_t>(last - path);
    if (lastLength >= sizeof finalName / sizeof finalName[0]) {
        return false;
    }
    std::wmemcpy(finalName, last, lastLength + 1);
    name = finalName;
    return true;
}

bool replaceableByRename(const wchar_t* path) {
    std::size_t nameStart = 0;
    for (std::size_t i = 0; path[i] != L'\0'; ++i) {
        nameStart = path[i] == L'\\' || path[i] == L'/' ? i + 1 : nameStart;
    }
    for (std::size_t i = nameStart; path[i] != L'\0'; ++i) {
        if (path[i] == L':' && i != 1) {
            return false;  // a stream of a file: it is the file that a rename would move
        }
    }
    return true;
}

// The folder's part is kept as typed; names are joined to it. A drive letter
// alone ("C:out.bin") is a folder's part too. The folder and those above it
// are held open, with no delete sharing, for the rest of the run: nobody
// renames or moves them meanwhile, so the joined names keep naming what they
// named.
bool openFolderOf(const wchar_t* path, Folder& folder, const wchar_t*& name) {
    std::size_t nameStart = path[0] != L'\0' && path[1] == L':' ? 2 : 0;
    std::size_t length = 0;
    for (; path[length] != L'\0'; ++length) {
        nameStart = path[length] == L'\\' || path[length] == L'/' ? length + 1 : nameStart;
    }
    // No name, or one longer than any file system takes: Windows would
    // refuse it only when the new file is renamed, after the whole copy.
    constexpr std::size_t longestName = 255;
    if (nameStart == length || length - nameStart > longestName ||
        nameStart >= sizeof folder.path / sizeof folder.path[0]) {
        return false;
    }
    std::wmemcpy(folder.path, path, nameStart);
    folder.path[nameStart] = L'\0';
    folder.length = nameStart;
    name = path + nameStart;
    // out.bin. and "out.bin " are out.bin to every Win32 call, but not to
    // the rename by the NT call: the name is the one the system takes.
    std::size_t end = length;
    const bool literal = std::wcsncmp(path, L"\\\\?\\", 4) == 0;
    while (!literal && end > nameStart && (path[end - 1] == L'.' || path[end - 1] == L' ')) {
        --end;
    }
    if (end == nameStart) {
        return false;  // only dots and spaces: the folder itself
    }
    if (end < length) {
        std::wmemcpy(folder.name, path + nameStart, end - nameStart);
        folder.name[end - nameStart] = L'\0';
        name = folder.name;
    }
    // \\.\NUL, \\.\COM1: a device's own namespace, with no folder to hold;
    // nothing but a device is written there.
    if (std::wcscmp(folder.path, L"\\\\.\\") == 0) {
        return true;
    }
    const HANDLE handle = CreateFileW(nameStart > 0 ? folder.path : L".", FILE_LIST_DIRECTORY,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    folder.handle = handle;
    if (infoOfHandle(handle).kind != FileKind::directory) {
        return false;
    }
    holdFoldersAbove(folder);
    return true;
}

FileInfo infoInFolder(const Folder& folder, const wchar_t* name, bool followLinks) {
    wchar_t path[longestPath];
    joinPath(folder, name, path);
    return infoOfPath(path, followLinks);
}

FileInfo infoOfFolder(const Folder& folder) {
    return infoOfHandle(folder.handle);
}

FileInfo targetInFolder(const Folder& folder, const wchar_t* name) {
    wchar_t path[longestPath];
    joinPath(folder, name, path);
    return infoOfPath(path, true);
}

bool sharedWithOthers(const Folder&) {
    return false;
}

// A link on Windows is a reparse point, written through in place.
LinkFollowed followLinks(Folder&, const wchar_t*&, wchar_t (&)[256]) {
    return LinkFollowed::notHere;
}

std::FILE* openForReadingInFolder(const Folder& folder, const wchar_t* name) {
    wchar_t path[longestPath];
    joinPath(folder, name, path);
    return _wfopen(path, L"rb");
}

// Windows has no sticky folders; who may add or replace a file there is the
// folder's access control list's business.
bool plantedByAnotherUser(const Folder&, const FileInfo&) {
    return false;
}

bool ownFilePlantedByAnotherUser(std::FILE*, const FileInfo&) {
    return false;
}

bool mayRenameOver(const Folder&, const FileInfo&) {
    return true;
}

bool namesOwnDescriptor(const Folder&, const wchar_t*, int&) {
    return false;
}

// Windows has no file without a name.
std::FILE* createUnnamedFile(const Folder&, bool, CreateError& error) {
    error = CreateError::unsupported;
    return nullptr;
}

// No other process may open it while it is written (it will hold the
// password); removal stays allowed, for the console handler.
// A replacement is written under a protected list that grants its owner
// alone, so that whoever the folder lets read can't read the half-written
// file, however private the old output was; carryOver gives it the old
// file's list at the commit (hence WRITE_DAC and WRITE_OWNER).
std::FILE* createNamedFile(const Folder& folder, const wchar_t* name, bool replacing,
                           CreateError& error) {
    wchar_t path[longestPath];
    joinPath(folder, name, path);
    SECURITY_ATTRIBUTES privateToOwner = {sizeof privateToOwner, nullptr, FALSE};
    if (replacing) {
        privateToOwner.lpSecurityDescriptor = ownerOnlySecurity();
        if (privateToOwner.lpSecurityDescriptor == nullptr) {
            error = CreateError::other;
            return nullptr;
        }
    }
    const DWORD access = GENERIC_WRITE | DELETE | (replacing ? WRITE_DAC | WRITE_OWNER : 0);
    const HANDLE handle =
        CreateFileW(path, access, FILE_SHARE_DELETE, replacing ? &privateToOwner : nullptr,
                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        error = createErrorOf(GetLastError());
        return nullptr;
    }
    std::FILE* stream = streamOfHandle(handle);
    error = stream != nullptr ? CreateError::none : CreateError::other;
    if (stream == nullptr) {
        (void)DeleteFileW(path);
    }
    return stream;
}

bool linkInFolder(void*, const Folder&, const wchar_t*, CreateError& error) {
    error = CreateError::unsupported;
    return false;
}

std::FILE* openInPlace(const Folder& folder, const wchar_t* name) {
    wchar_t path[longestPath];
    joinPath(folder, name, path);
    return streamOfHandle(CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// Asked by opening it as the rename and the copy will need it: for writing
// its data (its access control list, or the read-only attribute, may say
// no) and for deleting it, and with no sharing at all: a rename can't
// replace a file another program holds open, however it shares it (cmd.exe's
// 2> out.bin, an editor, an indexer sharing everything), so that is found
// before the copy rather than after it.
// A read-only file can't be renamed over, nor a second name of it removed,
// whatever its list says (Wine lets root open one for writing all the same).
bool mayReplace(const Folder& folder, const wchar_t* name, bool (*setCleanUp)()) {
    wchar_t path[longestPath];
    joinPath(folder, name, path);
    const DWORD attributes = GetFileAttributesW(path);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        return false;
    }
    const HANDLE handle = CreateFileW(path, FILE_WRITE_DATA | DELETE, 0, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    CloseHandle(handle);
    return replaceableNow(folder, path, setCleanUp);
}

void removeCheckNames() {
    if (probeLinked) {
        (void)DeleteFileW(probeLink);
        probeLinked = false;
    }
}

// Only a name with the probe's mark in the output's folder that is a second
// name of the output itself: nothing anybody else made. (The probe's empty
// file is removed on close, a kill's included.)
void removeLeftoversOf(const Folder& folder, const wchar_t* name) {
    const FileInfo output = infoInFolder(folder, name, false);
    if (output.kind != FileKind::regular || output.links < 2) {
        return;
    }
    static wchar_t pattern[longestPath];
    static wchar_t probe[longestPath];
    joinPath(folder, probePattern, pattern);
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW(pattern, &found);
    if (search == INVALID_HANDLE_VALUE) {
        return;
    }
    do {
        joinPath(folder, found.cFileName, probe);
        if (sameFile(infoOfPath(probe, false), output)) {
            (void)DeleteFileW(probe);
        }
    } while (FindNextFileW(search, &found) != 0);
    FindClose(search);
}

// The rename is written through: once it returns, the name is on the disk.
bool syncFolder(const Folder&, void*) {
    return true;
}

bool removeInFolder(const Folder& folder, const wchar_t* name) {
    wchar_t path[longestPath];
    joinPath(folder, name, path);
    return DeleteFileW(path) != 0;
}

// Through the handle, which was opened with the right to delete the file
// and keeps it whatever the file's security says since (a replaced file's
// list, carried over, may not let this user delete it); by name where the
// handle can't.
bool removeOpenFile(void* file, const Folder& folder, const wchar_t* name) {
    FILE_DISPOSITION_INFO remove = {TRUE};
    return SetFileInformationByHandle(file, FileDispositionInfo, &remove, sizeof remove) != 0 ||
           removeInFolder(folder, name);
}

// Through the handle, as removeOpenFile, by ntdll's own call: Wine's
// SetFileInformationByHandle takes no rename. The name is relative to the
// held folder; the file's data and names are flushed after, as
// MOVEFILE_WRITE_THROUGH would.
bool renameOpenFile(void* file, const Folder& folder, const wchar_t*, const wchar_t* to) {
    return renameThroughHandle(file, folder, to) && FlushFileBuffers(file) != 0;
}
