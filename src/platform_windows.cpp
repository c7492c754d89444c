// The platform layer on Windows: arguments and names arrive in UTF-16 and
// the password field takes their UTF-8 bytes, files are told apart by volume
// and file index, and a run ends on Ctrl+C, Ctrl+Break or console close.

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdint>
#include <cwchar>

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
// means here. The handler keeps it, so that the run can't change what it
// cleans up while the default handler ends the process.
CRITICAL_SECTION cleanUpLock;
void (*cleanUpOnEvent)() = nullptr;

BOOL WINAPI onConsoleEvent(DWORD) {
    EnterCriticalSection(&cleanUpLock);
    cleanUpOnEvent();
    return FALSE;
}

}  // namespace

bool isPathSeparator(wchar_t c) {
    return c == L'\\' || c == L'/' || c == L':';
}

unsigned long processId() {
    return GetCurrentProcessId();
}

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

// Both the argument vector and the process's own command line, which other
// programs on the machine can read.
void hidePassword(wchar_t* password) {
    std::wmemset(password, L'\0', std::wcslen(password));
    // The first argument after the program name, found by the rules the C
    // runtime splits the command line with.
    wchar_t* at = GetCommandLineW();
    if (*at == L'"') {
        do {
            ++at;
        } while (*at != L'\0' && *at != L'"');
        at += *at == L'"' ? 1 : 0;
    } else {
        while (*at != L'\0' && *at != L' ' && *at != L'\t') {
            ++at;
        }
    }
    while (*at == L' ' || *at == L'\t') {
        ++at;
    }
    bool quoted = false;
    std::size_t backslashes = 0;
    for (; *at != L'\0' && (quoted || (*at != L' ' && *at != L'\t')); ++at) {
        if (*at == L'"' && backslashes % 2 == 0) {
            quoted = !quoted;
        }
        backslashes = *at == L'\\' ? backslashes + 1 : 0;
        *at = L'*';
    }
}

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

// Shared for reading, as the POSIX file is readable by its owner; removable
// while open, so that the console handler can remove it mid-write.
std::FILE* createNewFile(const wchar_t* path, bool& taken) {
    std::FILE* stream =
        streamOfHandle(CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                   nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    taken = stream == nullptr && GetLastError() == ERROR_FILE_EXISTS;
    return stream;
}

std::FILE* openInPlace(const wchar_t* path) {
    return streamOfHandle(CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
}

bool truncateToEmpty(std::FILE* stream) {
    return _chsize_s(_fileno(stream), 0) == 0;
}

bool removeFile(const wchar_t* path) {
    return DeleteFileW(path) != 0;
}

bool replaceFile(const wchar_t* from, const wchar_t* to) {
    return MoveFileExW(from, to, MOVEFILE_REPLACE_EXISTING) != 0;
}

bool mayWrite(const wchar_t* path) {
    const DWORD attributes = GetFileAttributesW(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) == 0;
}

// Windows has no owner and mode bits to carry over: a new file is as any new
// file there, and a read-only output is refused before it would be replaced.
unsigned newFileMode() {
    return 0666;
}

bool setOwnerAndMode(std::FILE*, const FileInfo&, unsigned) {
    return true;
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
