// The platform layer on Windows: arguments and names arrive in UTF-16 and
// the password field takes their UTF-8 bytes, files are told apart by volume
// and file index, names are joined to the path of a folder held open without
// delete sharing, and a run ends on Ctrl+C, Ctrl+Break or console close.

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
// means here, and every write into the output holds it too, so that nothing
// is written after the clean-up emptied a file. The handler keeps the lock
// and ends the process itself, with the status Windows gives a program that
// Ctrl+C ended, so that the run can't change what it cleans up meanwhile,
// and a runtime lock the run may hold can't stop the end.
CRITICAL_SECTION cleanUpLock;
bool cleanUpLockMade = false;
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

// Returns where the program's name ends in a command line, in UTF-16 or in
// the ANSI code page's bytes (where a quote, a space or a tab is never the
// second byte of a character): where either way of splitting a command line
// would end it, after its closing quote when it starts with one (the older
// runtimes' rule), else at the first space or tab (the newer ones' rule for
// a name with no quote before it). Whatever a runtime takes for the
// password lies after it.
template <typename Char>
Char* endOfProgramName(Char* line) {
    Char* at = line;
    if (*at == '"') {
        for (++at; *at != 0 && *at != '"';) {
            ++at;
        }
        return at + (*at == '"' ? 1 : 0);
    }
    while (*at != 0 && *at != ' ' && *at != '\t') {
        ++at;
    }
    return at;
}

// Stars out everything after the program's name in `line`.
template <typename Char>
void starAfterProgramName(Char* line) {
    if (line == nullptr) {
        return;
    }
    Char* at = endOfProgramName(line);
    at += *at == ' ' || *at == '\t' ? 1 : 0;  // the separator stays, to read as one
    for (; *at != 0; ++at) {
        *at = '*';
    }
}

// Cuts `argument0`, a runtime's argv[0] of `line`, to the program's name:
// the characters of the name but its quotes, where every runtime's argv[0]
// begins; the rest (by one rule, part of the password) is zeroed.
template <typename Char>
void cutToProgramName(Char* argument0, Char* line) {
    if (argument0 == nullptr || line == nullptr) {
        return;
    }
    std::size_t kept = 0;
    for (const Char* at = line; at != endOfProgramName(line); ++at) {
        kept += *at != '"' ? 1 : 0;
    }
    for (std::size_t at = 0; argument0[at] != 0; ++at) {
        argument0[at] = at < kept ? argument0[at] : 0;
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

// wmain's argv is the start-up code's copy of the runtime's __wargv; the
// runtime also keeps the command line (_wcmdln, _acmdln) and an ANSI argument
// vector (__argv), and Windows its own command line in both forms, which
// other programs read. The argument vectors lose the password and keep only
// the program's name in argv[0]; the command lines keep only the program's
// name, since how a runtime splits them can't be known for sure.
void hidePassword(wchar_t* argv[]) {
    std::wmemset(argv[1], L'\0', std::wcslen(argv[1]));
    cutToProgramName(argv[0], _wcmdln);
    if (__argc > 1 && __wargv != nullptr && __wargv[1] != nullptr) {
        std::wmemset(__wargv[1], L'\0', std::wcslen(__wargv[1]));
    }
    if (__argc > 1 && __argv != nullptr && __argv[1] != nullptr) {
        std::memset(__argv[1], '\0', std::strlen(__argv[1]));
    }
    if (__wargv != nullptr) {
        cutToProgramName(__wargv[0], _wcmdln);
    }
    if (__argv != nullptr) {
        cutToProgramName(__argv[0], _acmdln);
    }
    starAfterProgramName(_wcmdln);
    starAfterProgramName(_acmdln);
    starAfterProgramName(GetCommandLineW());
    starAfterProgramName(GetCommandLineA());
}

// Windows writes no core file of its own accord.
void keepOutOfCoreDumps() {}

// Windows has no signal for a file-size limit or a closed pipe: a write
// fails with an error there.
void turnWriteSignalsIntoErrors() {}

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

// Text mode would turn CR LF into LF and stop at 0x1A.
std::FILE* standardInputForReading() {
    (void)_setmode(_fileno(stdin), _O_BINARY);
    return stdin;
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
// alone ("C:out.bin") is a folder's part too. The folder is held open, with
// no delete sharing, for the rest of the run: nobody renames or moves it
// meanwhile, so the joined names keep naming what they named.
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
    const HANDLE handle = CreateFileW(nameStart > 0 ? folder.path : L".", FILE_LIST_DIRECTORY,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    folder.handle = handle;
    return infoOfHandle(handle).kind == FileKind::directory;
}

FileInfo infoInFolder(const Folder& folder, const wchar_t* name, bool followLinks) {
    wchar_t path[longestPath];
    joinPath(folder, name, path);
    return infoOfPath(path, followLinks);
}

FileInfo infoOfFolder(const Folder& folder) {
    return infoOfHandle(folder.handle);
}

// Windows has no sticky folders; who may add or replace a file there is the
// folder's access control list's business.
bool plantedByAnotherUser(const Folder&, const FileInfo&) {
    return false;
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

// A handle of its own to the same file object shares its position; a file
// opened for appending (>> in cmd.exe) appends through it too.
std::FILE* openStandardOutput(unsigned long long& start) {
    HANDLE copy = INVALID_HANDLE_VALUE;
    start = 0;
    if (DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_OUTPUT_HANDLE), GetCurrentProcess(),
                        &copy, 0, FALSE, DUPLICATE_SAME_ACCESS) == 0) {
        return nullptr;
    }
    LARGE_INTEGER at = {};
    if (GetFileType(copy) == FILE_TYPE_DISK && SetFilePointerEx(copy, {}, &at, FILE_CURRENT) != 0) {
        start = static_cast<unsigned long long>(at.QuadPart);
    }
    return streamOfHandle(copy);
}

// Asked by opening it as the rename and the copy will need it: for writing
// its data (its access control list, or the read-only attribute, may say
// no) and for deleting it, which another program holding it open without
// delete sharing (cmd.exe's 2> out.bin, an editor) refuses.
bool mayWrite(const Folder& folder, const wchar_t* name) {
    wchar_t path[longestPath];
    joinPath(folder, name, path);
    const HANDLE handle = CreateFileW(
        path, FILE_WRITE_DATA | DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    CloseHandle(handle);
    return true;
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

// The rename is written through: once it returns, the name is on the disk.
bool syncFolder(const Folder&, void*) {
    return true;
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
    return MoveFileExW(fromPath, toPath, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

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

// rand_s asks the system's own generator, which doesn't fail.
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
    cleanUpLockMade = true;
    cleanUpOnEvent = cleanUp;
    (void)SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

void holdCleanUp() {
    if (cleanUpLockMade) {
        EnterCriticalSection(&cleanUpLock);
    }
}

void releaseCleanUp() {
    if (cleanUpLockMade) {
        LeaveCriticalSection(&cleanUpLock);
    }
}
