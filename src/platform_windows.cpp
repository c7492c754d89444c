// The platform layer on Windows: arguments and names arrive in UTF-16 and
// the password field takes their UTF-8 bytes, files are told apart by volume
// and file index, and a run ends on Ctrl+C, Ctrl+Break or console close.

#define _CRT_RAND_S  // for rand_s

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>

// After the runtime's other headers, which define what it needs.
#include <corecrt_startup.h>

#include "platform.h"

namespace {

// Returns the next code point of a UTF-16 string and moves past it; an
// unpaired surrogate gives U+FFFD, as Windows' own conversion does.
char32_t nextCodePoint(const wchar_t*& text) {
    const char32_t unit = static_cast<char16_t>(*text++);
    if (unit >= 0xD800 && unit < 0xDC00 && *text >= 0xDC00 && *text < 0xE000) {
        const char32_t low = static_cast<char16_t>(*text++);
        return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    return unit >= 0xD800 && unit < 0xE000 ? 0xFFFD : unit;
}

// Writes the UTF-8 form of code point `c` into `out`; returns its length.
std::size_t encodeUtf8(char32_t c, char out[4]) {
    if (c < 0x80) {
        out[0] = static_cast<char>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<char>(0xC0 | (c >> 6));
        out[1] = static_cast<char>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (c >> 12));
        out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (c >> 18));
    out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (c & 0x3F));
    return 4;
}

FileInfo infoOfHandle(HANDLE handle) {
    FileInfo info;
    if (handle == INVALID_HANDLE_VALUE) {
        return info;
    }
    const DWORD type = GetFileType(handle);
    BY_HANDLE_FILE_INFORMATION data;
    if (type == FILE_TYPE_PIPE) {
        info.kind = FileKind::readOnce;
    } else if (type != FILE_TYPE_DISK) {
        info.kind = FileKind::other;  // a console, the null device, a printer
    } else if (GetFileInformationByHandle(handle, &data) == 0) {
        info.kind = FileKind::unknown;
    } else {
        const DWORD attributes = data.dwFileAttributes;
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            info.kind = FileKind::directory;
        } else if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            info.kind = FileKind::other;  // a link looked at itself
        } else {
            info.kind = FileKind::regular;
        }
        info.identified = true;
        info.links = data.nNumberOfLinks;
        info.device = data.dwVolumeSerialNumber;
        info.inode =
            (static_cast<unsigned long long>(data.nFileIndexHigh) << 32) | data.nFileIndexLow;
        info.mode = (attributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0666;
    }
    return info;
}

// Wraps a handle opened for writing in a stream; closes it on failure.
std::FILE* streamOfHandle(HANDLE handle) {
    if (handle == INVALID_HANDLE_VALUE) {
        return nullptr;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_BINARY | _O_WRONLY);
    if (fd < 0) {
        CloseHandle(handle);
        return nullptr;
    }
    std::FILE* stream = _fdopen(fd, "wb");
    if (stream == nullptr) {
        (void)_close(fd);
    }
    return stream;
}

// Ctrl+C, Ctrl+Break and closing the console run the handler on a thread of
// its own, at any moment of the run; the lock is what holding the clean-up
// means here. The handler keeps it and ends the process itself, with the
// status Windows gives a program that Ctrl+C ended, so that the run can't
// change what it cleans up meanwhile, and a runtime lock the run may hold
// can't stop the end.
CRITICAL_SECTION cleanUpLock;
void (*cleanUpOnEvent)() = nullptr;

BOOL WINAPI onConsoleEvent(DWORD) {
    EnterCriticalSection(&cleanUpLock);
    cleanUpOnEvent();
    (void)TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
    return TRUE;
}

// The longest path Windows takes, and room for a name after it.
constexpr std::size_t longestPath = 32768 + 256;

// Writes the folder's part and `name` into `path`.
void joinPath(const Folder& folder, const wchar_t* name, wchar_t (&path)[longestPath]) {
    std::wmemcpy(path, folder.path, folder.length);
    std::size_t at = folder.length;
    for (; *name != L'\0' && at + 1 < longestPath; ++name) {
        path[at++] = *name;
    }
    path[at] = L'\0';
}

// Returns where argv[1] starts in a command line, by the C runtime's rule for
// argv[0]: it ends at the first space or tab outside quotes, quotes toggle,
// and a backslash is no escape there.
template <typename Char>
Char* secondArgument(Char* line) {
    bool quoted = false;
    for (; *line != 0 && (quoted || (*line != ' ' && *line != '\t')); ++line) {
        quoted = *line == '"' ? !quoted : quoted;
    }
    while (*line == ' ' || *line == '\t') {
        ++line;
    }
    return line;
}

// Stars out argv[1] where it stands in a command line: up to the first space
// or tab outside quotes, where a quote after an odd run of backslashes is a
// character of its own.
template <typename Char>
void starSecondArgument(Char* line) {
    if (line == nullptr) {
        return;
    }
    bool quoted = false;
    std::size_t backslashes = 0;
    for (Char* at = secondArgument(line); *at != 0 && (quoted || (*at != ' ' && *at != '\t'));
         ++at) {
        quoted = *at == '"' && backslashes % 2 == 0 ? !quoted : quoted;
        backslashes = *at == '\\' ? backslashes + 1 : 0;
        *at = '*';
    }
}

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

}  // namespace

// UTF-8: the bytes the same password gives where arguments are UTF-8 already.
void copyPasswordBytes(const wchar_t* password, char* field, std::size_t size) {
    std::size_t filled = 0;
    while (*password != L'\0' && filled < size) {
        char bytes[4];
        const std::size_t length = encodeUtf8(nextCodePoint(password), bytes);
        for (std::size_t i = 0; i < length && filled < size; ++i) {
            field[filled++] = bytes[i];
        }
    }
}

// wmain's argv is the runtime's copy of __wargv; the runtime also keeps the
// command line (_wcmdln, _acmdln) and an ANSI argument vector (__argv), and
// Windows its own command line in both forms, which other programs read.
void hidePassword(wchar_t* password) {
    std::wmemset(password, L'\0', std::wcslen(password));
    if (__argc > 1 && __wargv != nullptr && __wargv[1] != nullptr) {
        std::wmemset(__wargv[1], L'\0', std::wcslen(__wargv[1]));
    }
    if (__argc > 1 && __argv != nullptr && __argv[1] != nullptr) {
        std::memset(__argv[1], '\0', std::strlen(__argv[1]));
    }
    starSecondArgument(_wcmdln);
    starSecondArgument(_acmdln);
    starSecondArgument(GetCommandLineW());
    starSecondArgument(GetCommandLineA());
}

// Windows writes no core file of its own accord.
void keepOutOfCoreDumps() {}

// As text on a console, which then shows any character; in UTF-8 into a file
// or a pipe.
void printPath(std::FILE* stream, const wchar_t* path) {
    const auto console = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    DWORD mode;
    DWORD written;
    if (GetConsoleMode(console, &mode) != 0) {
        (void)std::fflush(stream);
        (void)WriteConsoleW(console, path, static_cast<DWORD>(std::wcslen(path)), &written,
                            nullptr);
        return;
    }
    while (*path != L'\0') {
        char bytes[4];
        (void)std::fwrite(bytes, 1, encodeUtf8(nextCodePoint(path), bytes), stream);
    }
}

FileInfo infoOfPath(const wchar_t* path, bool followLinks) {
    const DWORD flags =
        FILE_FLAG_BACKUP_SEMANTICS | (followLinks ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    const HANDLE handle =
        CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        FileInfo unknown;
        const DWORD error = GetLastError();
        const bool absent = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
        unknown.kind = absent ? FileKind::absent : FileKind::unknown;
        return unknown;
    }
    const FileInfo info = infoOfHandle(handle);
    CloseHandle(handle);
    return info;
}

FileInfo infoOfStream(std::FILE* stream) {
    return infoOfHandle(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream))));
}

std::FILE* openForReading(const wchar_t* path) {
    return _wfopen(path, L"rb");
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
    const FileInfo out = infoOfStream(stdout);
    return !(out.kind == FileKind::regular && out.sameFile(infoOfPath(path, true)));
}

// The folder's part is kept as typed; names are joined to it. A drive letter
// alone ("C:out.bin") is a folder's part too.
bool openFolderOf(const wchar_t* path, Folder& folder, const wchar_t*& name) {
    std::size_t nameStart = path[0] != L'\0' && path[1] == L':' ? 2 : 0;
    std::size_t length = 0;
    for (; path[length] != L'\0'; ++length) {
        nameStart = path[length] == L'\\' || path[length] == L'/' ? length + 1 : nameStart;
    }
    if (nameStart == length || nameStart >= sizeof folder.path / sizeof folder.path[0]) {
        return false;
    }
    std::wmemcpy(folder.path, path, nameStart);
    folder.path[nameStart] = L'\0';
    folder.length = nameStart;
    name = path + nameStart;
    const DWORD attributes = GetFileAttributesW(nameStart > 0 ? folder.path : L".");
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

FileInfo infoInFolder(const Folder& folder, const wchar_t* name) {
    wchar_t path[longestPath];
    joinPath(folder, name, path);
    return infoOfPath(path, false);
}

FileInfo infoOfFolder(const Folder& folder) {
    return infoOfPath(folder.length > 0 ? folder.path : L".", true);
}

unsigned long long effectiveUser() {
    return 0;
}

// Windows has no file without a name.
std::FILE* createUnnamedFile(const Folder&, CreateError& error) {
    error = CreateError::unsupported;
    return nullptr;
}

// No other process may open it while it is written (it will hold the
// password); removal stays allowed, for the console handler.
std::FILE* createNamedFile(const Folder& folder, const wchar_t* name, CreateError& error) {
    wchar_t path[longestPath];
    joinPath(folder, name, path);
    const HANDLE handle = CreateFileW(path, GENERIC_WRITE | DELETE, FILE_SHARE_DELETE, nullptr,
                                      CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    error = handle == INVALID_HANDLE_VALUE ? createErrorOf(GetLastError()) : CreateError::none;
    return streamOfHandle(handle);
}

bool closeAndName(std::FILE* stream, const Folder&, const wchar_t*) {
    (void)std::fclose(stream);
    return false;
}

std::FILE* openInPlace(const Folder& folder, const wchar_t* name) {
    wchar_t path[longestPath];
    joinPath(folder, name, path);
    return streamOfHandle(CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
}

bool mayWrite(const Folder& folder, const wchar_t* name) {
    wchar_t path[longestPath];
    joinPath(folder, name, path);
    const DWORD attributes = GetFileAttributesW(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) == 0;
}

bool truncateToEmpty(std::FILE* stream) {
    return _chsize_s(_fileno(stream), 0) == 0;
}

bool removeInFolder(const Folder& folder, const wchar_t* name) {
    wchar_t path[longestPath];
    joinPath(folder, name, path);
    return DeleteFileW(path) != 0;
}

bool renameInFolder(const Folder& folder, const wchar_t* from, const wchar_t* to) {
    wchar_t fromPath[longestPath];
    wchar_t toPath[longestPath];
    joinPath(folder, from, fromPath);
    joinPath(folder, to, toPath);
    return MoveFileExW(fromPath, toPath, MOVEFILE_REPLACE_EXISTING) != 0;
}

// Windows has no owner and mode bits to carry over (a read-only output is
// refused before it would be replaced); what a user sees of a file is its
// hidden, system and archive attributes.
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
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    return SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic) != 0;
}

void randomBytes(unsigned char* bytes, std::size_t size) {
    for (std::size_t at = 0; at < size;) {
        unsigned int word = 0;
        (void)rand_s(&word);
        for (int i = 0; i < 4 && at < size; ++i, word >>= 8) {
            bytes[at++] = static_cast<unsigned char>(word);
        }
    }
}

// A console started with Ctrl+C ignored (a new process group) never calls the
// handler, so an ignored event stays ignored.
void catchEndingSignals(void (*cleanUp)()) {
    InitializeCriticalSection(&cleanUpLock);
    cleanUpOnEvent = cleanUp;
    (void)SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

void holdCleanUp() {
    EnterCriticalSection(&cleanUpLock);
}

void releaseCleanUp() {
    LeaveCriticalSection(&cleanUpLock);
}

// Windows has no signal for a file-size limit.
void treatFileSizeLimitAsWriteError() {}
