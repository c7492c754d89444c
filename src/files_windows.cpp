// Files on Windows: told apart by volume and file index, opened with the
// wide calls, written under the clean-up lock, synced by FlushFileBuffers.
// Owns nothing that outlives a call.

#include "files_windows.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdint>
#include <cwchar>

#include "files.h"
#include "signals.h"

char32_t nextCodePoint(const wchar_t*& text) {
    const char32_t unit = static_cast<char16_t>(*text++);
    if (unit >= 0xD800 && unit < 0xDC00 && *text >= 0xDC00 && *text < 0xE000) {
        const char32_t low = static_cast<char16_t>(*text++);
        return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    return unit >= 0xD800 && unit < 0xE000 ? 0xFFFD : unit;
}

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

namespace {

// What the volume of the file open on `handle` shows of its files: its own
// identities on a local volume whose file system shows each file under one
// volume and file index; a view on a network share (a UNC path, a mapped
// drive, \\wsl$: the system marks its device remote), on any other file
// system, or where that can't be asked. Nothing here depends on the path's
// length.
Place placeOf(HANDLE handle) {
    using QueryVolume = LONG(WINAPI*)(HANDLE, void*, void*, ULONG, int);
    constexpr int fileFsDeviceInformation = 4;
    constexpr ULONG remoteDevice = 0x10;  // FILE_REMOTE_DEVICE
    const auto query = reinterpret_cast<QueryVolume>(reinterpret_cast<void (*)()>(
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryVolumeInformationFile")));
    struct {
        ULONG deviceType;
        ULONG characteristics;
    } device = {};
    struct {
        void* pointer;
        ULONG_PTR information;
    } status = {};
    if (query == nullptr ||
        query(handle, &status, &device, sizeof device, fileFsDeviceInformation) < 0 ||
        (device.characteristics & remoteDevice) != 0) {
        return Place::view;
    }
    wchar_t system[MAX_PATH + 1];
    if (GetVolumeInformationByHandleW(handle, nullptr, 0, nullptr, nullptr, nullptr, system,
                                      MAX_PATH + 1) == 0) {
        return Place::view;
    }
    constexpr const wchar_t* trusted[] = {L"NTFS", L"ReFS", L"FAT", L"FAT32", L"exFAT"};
    for (const wchar_t* name : trusted) {
        if (std::wcscmp(system, name) == 0) {
            return Place::ownIdentity;
        }
    }
    return Place::view;
}

}  // namespace

FileInfo infoOfHandle(HANDLE handle) {
    FileInfo info;
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr) {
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
            info.place = placeOf(handle);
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

namespace {

// Wraps `handle` in a stream, for writing or for reading; closes it on
// failure.
std::FILE* streamOfHandleFor(HANDLE handle, bool reading) {
    if (handle == INVALID_HANDLE_VALUE) {
        return nullptr;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle),
                                   _O_BINARY | (reading ? _O_RDONLY : _O_WRONLY));
    if (fd < 0) {
        CloseHandle(handle);
        return nullptr;
    }
    std::FILE* stream = _fdopen(fd, reading ? "rb" : "wb");
    if (stream == nullptr) {
        (void)_close(fd);
    }
    return stream;
}

}  // namespace

std::FILE* streamOfHandle(HANDLE handle) {
    return streamOfHandleFor(handle, false);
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

// A handle of its own, opened again from the stream's, for reading.
std::FILE* reopenForReading(std::FILE* stream) {
    return streamOfHandleFor(
        ReOpenFile(handleOf(stream), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, 0), true);
}

// The C runtime keeps descriptors 0 to 2 for the standard streams whether
// or not a handle stands behind them: no file is opened on one.
void openClosedStandardStreams() {}

// Times in 100-nanosecond steps since 1601: seconds and nanoseconds of them.
ChangeStamp changeStampOf(const wchar_t* path) {
    const HANDLE handle = CreateFileW(path, FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return {};
    }
    BY_HANDLE_FILE_INFORMATION data;
    FILE_BASIC_INFO times;
    const bool looked =
        GetFileInformationByHandle(handle, &data) != 0 &&
        GetFileInformationByHandleEx(handle, FileBasicInfo, &times, sizeof times) != 0;
    CloseHandle(handle);
    if (!looked) {
        return {};
    }
    constexpr long long ticksPerSecond = 10000000;
    const long long written = times.LastWriteTime.QuadPart;
    const long long changed = times.ChangeTime.QuadPart;
    return {true,
            data.dwVolumeSerialNumber,
            (static_cast<unsigned long long>(data.nFileIndexHigh) << 32) | data.nFileIndexLow,
            (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow,
            written / ticksPerSecond,
            written % ticksPerSecond * 100,
            changed / ticksPerSecond,
            changed % ticksPerSecond * 100};
}

std::FILE* createForWriting(const wchar_t* path) {
    return _wfopen(path, L"wb");
}

std::FILE* openForReading(const wchar_t* path) {
    return _wfopen(path, L"rb");
}

// Text mode would turn CR LF into LF and stop at 0x1A.
std::FILE* standardInputForReading() {
    (void)_setmode(_fileno(stdin), _O_BINARY);
    return stdin;
}

// A handle of its own to the same file object shares its position; cmd.exe's
// >> opens the file and moves to its end, with no append mode to keep.
std::FILE* openOwnDescriptor(int descriptor, OwnFile& where) {
    where = {0, false, false};
    const DWORD standard = descriptor == 1   ? STD_OUTPUT_HANDLE
                           : descriptor == 2 ? STD_ERROR_HANDLE
                                             : 0;
    HANDLE copy = INVALID_HANDLE_VALUE;
    if (standard == 0 ||
        DuplicateHandle(GetCurrentProcess(), GetStdHandle(standard), GetCurrentProcess(), &copy, 0,
                        FALSE, DUPLICATE_SAME_ACCESS) == 0) {
        return nullptr;
    }
    LARGE_INTEGER at = {};
    LARGE_INTEGER size = {};
    if (GetFileType(copy) == FILE_TYPE_DISK && SetFilePointerEx(copy, {}, &at, FILE_CURRENT) != 0) {
        where.start = static_cast<unsigned long long>(at.QuadPart);
        where.atEnd = GetFileSizeEx(copy, &size) != 0 && size.QuadPart == at.QuadPart;
    }
    return streamOfHandle(copy);
}

bool writeBytes(std::FILE* stream, const void* bytes, std::size_t size) {
    holdCleanUp();
    const bool written = std::fwrite(bytes, 1, size, stream) == size;
    releaseCleanUp();
    return written;
}

// Windows writes a file's cache back on its own schedule; FlushFileBuffers
// waits for the rest.
void startWriteBack(std::FILE*, unsigned long long, std::size_t) {}

void* handleOf(std::FILE* stream) {
    return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
}

void* duplicateHandle(void* file) {
    HANDLE copy = INVALID_HANDLE_VALUE;
    return DuplicateHandle(GetCurrentProcess(), file, GetCurrentProcess(), &copy, 0, FALSE,
                           DUPLICATE_SAME_ACCESS) != 0
               ? copy
               : INVALID_HANDLE_VALUE;
}

bool isValidHandle(void* file) {
    return file != INVALID_HANDLE_VALUE && file != nullptr;
}

void closeHandle(void* file) {
    CloseHandle(file);
}

// NTFS allocates as the bytes come without a cost worth reserving against.
bool reserveSpace(void*, unsigned long long) {
    return true;
}

bool sizeOfFile(void* file, unsigned long long& size) {
    LARGE_INTEGER length = {};
    if (GetFileSizeEx(file, &length) == 0) {
        return false;
    }
    size = static_cast<unsigned long long>(length.QuadPart);
    return true;
}

bool positionOf(void* file, unsigned long long& position) {
    LARGE_INTEGER at = {};
    if (SetFilePointerEx(file, {}, &at, FILE_CURRENT) == 0) {
        return false;
    }
    position = static_cast<unsigned long long>(at.QuadPart);
    return true;
}

bool moveTo(void* file, unsigned long long position) {
    LARGE_INTEGER to = {};
    to.QuadPart = static_cast<LONGLONG>(position);
    return SetFilePointerEx(file, to, nullptr, FILE_BEGIN) != 0;
}

bool truncateTo(void* file, unsigned long long length) {
    FILE_END_OF_FILE_INFO end = {};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
    return SetFileInformationByHandle(file, FileEndOfFileInfo, &end, sizeof end) != 0;
}

// Only a file on a disk has buffers to flush: a console, the null device or
// a pipe has none.
bool syncToDisk(std::FILE* stream) {
    const HANDLE file = handleOf(stream);
    return std::fflush(stream) == 0 &&
           (GetFileType(file) != FILE_TYPE_DISK || FlushFileBuffers(file) != 0);
}
