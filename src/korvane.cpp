// korvane: prepare a file by putting an 8-byte password field and the
// CRC-16/XMODEM of the file's contents in front of them.
//
//   korvane <password> <input_file> <output_file>
//
// The input is read twice (once for the CRC the header carries, once for the
// copy) and never held in memory; the output is written front to back, and an
// existing output is replaced only once the new one is complete.

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string_view>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// Exit statuses; each failure has its own.
enum Status : int {
    statusSuccess = 0,
    statusUsage = 1,
    statusSameFile = 2,
    statusCannotOpenInput = 3,
    statusCannotCreateOutput = 4,
    statusReadError = 5,
    statusWriteError = 6,
    statusInputChanged = 7,
};

constexpr std::size_t passwordFieldSize = 8;

// One block per read and write: large enough that the cost of each call is lost
// in the copying, small enough that the block stays in the CPU's cache between
// the read and the CRC loop over it.
constexpr std::size_t bufferSize = std::size_t{1} << 18;

// Returns the 256-entry table of CRC-16 with polynomial 0x1021, taken most
// significant bit first; evaluated at compile time.
constexpr std::array<std::uint16_t, 256> makeCrc16Table() {
    std::array<std::uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned reg = i << 8;
        for (int bit = 0; bit < 8; ++bit) {
            reg = (reg & 0x8000U) != 0 ? (reg << 1) ^ 0x1021U : reg << 1;
        }
        table[i] = static_cast<std::uint16_t>(reg & 0xFFFFU);
    }
    return table;
}

constexpr std::array<std::uint16_t, 256> crc16Table = makeCrc16Table();

static_assert(crc16Table[0] == 0x0000 && crc16Table[1] == 0x1021 && crc16Table[2] == 0x2042 &&
              crc16Table[3] == 0x3063 && crc16Table[255] == 0x1EF0);

// Returns the running CRC-16 `crc` updated with one more input byte: the table
// entry for the CRC's high byte XOR the input byte, XOR the CRC shifted left by
// eight bits. Pure; no bits above the low 16 survive into the result.
//
// The index is formed as (crc ^ byte << 8) >> 8, which equals
// (crc >> 8) ^ byte: written so, compilers keep it in full-width registers
// instead of emitting byte operations and an extra zero-extension on the
// chain from one byte's lookup to the next, which bounds the whole run's speed.
constexpr std::uint16_t addCrc(std::uint8_t byte, std::uint16_t crc) {
    const std::uint32_t index = (crc ^ (std::uint32_t{byte} << 8)) >> 8;
    return static_cast<std::uint16_t>(crc16Table[index] ^ (std::uint32_t{crc} << 8));
}

// Returns the CRC of `text` from a zero start, one addCrc per byte.
constexpr std::uint16_t crcOf(std::string_view text) {
    std::uint16_t crc = 0;
    for (char c : text) {
        crc = addCrc(static_cast<std::uint8_t>(c), crc);
    }
    return crc;
}

static_assert(crcOf("123456789") == 0x31C3);  // the catalogued check value

// Returns a * b modulo the CRC's polynomial, both taken as polynomials over
// GF(2) of degree below 16: the product, one bit of b at a time from the top,
// reduced as it goes.
constexpr std::uint32_t multiplyModPolynomial(std::uint32_t a, std::uint32_t b) {
    std::uint32_t product = 0;
    for (int bit = 15; bit >= 0; --bit) {
        product = ((product << 1) ^ ((product & 0x8000U) != 0 ? 0x1021U : 0U)) & 0xFFFFU;
        product ^= ((b >> bit) & 1U) != 0 ? a : 0U;
    }
    return product;
}

// Returns x^(8 * bytes) modulo the polynomial, by square and multiply: the
// factor that moves a CRC past `bytes` zero bytes.
constexpr std::uint32_t shiftFactor(std::size_t bytes) {
    std::uint32_t factor = 1;
    for (std::uint32_t square = 0x100; bytes != 0; bytes >>= 1) {  // x^8
        factor = (bytes & 1U) != 0 ? multiplyModPolynomial(factor, square) : factor;
        square = multiplyModPolynomial(square, square);
    }
    return factor;
}

// The check value again, as two parts folded together.
static_assert((multiplyModPolynomial(crcOf("1234"), shiftFactor(5)) ^ crcOf("56789")) == 0x31C3);

// The digest that tells whether the copy pass read the bytes the CRC pass read.
// Four independent lanes take 16 bytes each in turn, 64 bytes a stripe: the
// two words, each XORed with a constant, are multiplied into a 128-bit
// product whose halves are folded together, and the lane takes that through
// an add and an odd multiply, one-to-one, so no later bytes can undo a change.
// The final mix folds every lane and the length into all 64 bits. Measured
// over random changes (single bits, top bytes of two words, swapped words, a
// moved block), no window of its bits stays equal more often than chance: a
// change escapes it about one time in 2^64. It is no defence against an input
// crafted to fool it.
struct ChangeDigest {
    std::uint64_t lanes[4] = {0x243F6A8885A308D3ULL, 0x13198A2E03707344ULL, 0xA4093822299F31D0ULL,
                              0x082EFA98EC4E6C89ULL};
    std::uint64_t size = 0;
};

constexpr std::uint64_t digestMultiplier1 = 0x9E3779B97F4A7C15ULL;
constexpr std::uint64_t digestMultiplier2 = 0xD6E8FEB86659FD93ULL;
constexpr std::uint64_t digestKey1 = 0x6A09E667F3BCC908ULL;
constexpr std::uint64_t digestKey2 = 0xBB67AE8584CAA73BULL;
constexpr std::size_t digestStripeSize = 64;

// Returns the high and the low half of the 128-bit product a * b, XORed.
inline std::uint64_t foldedProduct(std::uint64_t a, std::uint64_t b) {
#ifdef __SIZEOF_INT128__
    __extension__ using Wide = unsigned __int128;
    const Wide product = static_cast<Wide>(a) * b;
    return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
#else  // 32-bit systems: the same product from four 32-bit halves
    const std::uint64_t aLow = a & 0xFFFFFFFFU, aHigh = a >> 32;
    const std::uint64_t bLow = b & 0xFFFFFFFFU, bHigh = b >> 32;
    const std::uint64_t low = aLow * bLow, middle1 = aHigh * bLow, middle2 = aLow * bHigh;
    const std::uint64_t carry =
        ((low >> 32) + (middle1 & 0xFFFFFFFFU) + (middle2 & 0xFFFFFFFFU)) >> 32;
    const std::uint64_t high = aHigh * bHigh + (middle1 >> 32) + (middle2 >> 32) + carry;
    return (low + (middle1 << 32) + (middle2 << 32)) ^ high;
#endif
}

inline std::uint64_t digestRound(std::uint64_t lane, std::uint64_t word1, std::uint64_t word2) {
    return (lane + foldedProduct(word1 ^ digestKey1, word2 ^ digestKey2)) * digestMultiplier1;
}

// Extends `digest` by `size` bytes. Every call but an input's last must take a
// multiple of the stripe size, so that both passes cut the input alike.
void addToDigest(ChangeDigest& digest, const unsigned char* bytes, std::size_t size) {
    std::size_t at = 0;
    for (; at + digestStripeSize <= size; at += digestStripeSize) {
        for (std::size_t lane = 0; lane < 4; ++lane) {
            std::uint64_t words[2];
            std::memcpy(words, bytes + at + 16 * lane, sizeof words);
            digest.lanes[lane] = digestRound(digest.lanes[lane], words[0], words[1]);
        }
    }
    if (at < size) {  // the input's last, short stripe, filled with zeros
        unsigned char stripe[digestStripeSize] = {};
        std::memcpy(stripe, bytes + at, size - at);
        addToDigest(digest, stripe, digestStripeSize);
        digest.size -= digestStripeSize;
    }
    digest.size += size;
}

// Returns the 64-bit value of a digest, each lane and the length mixed into every bit.
std::uint64_t digestValue(const ChangeDigest& digest) {
    std::uint64_t value = digest.size * digestMultiplier1;
    for (const std::uint64_t lane : digest.lanes) {
        value = digestRound(value, lane, value >> 17);
        value ^= value >> 29;
    }
    value ^= value >> 32;
    value *= digestMultiplier2;
    value ^= value >> 29;
    value *= digestMultiplier1;
    return value ^ (value >> 32);
}

constexpr std::size_t crcLanes = 8;

// Returns the running CRC `crc` extended by `size` bytes, exactly as addCrc
// over every byte in turn would.
//
// addCrc waits for the previous byte's result, so one chain runs at the
// latency of a table lookup, with the core mostly idle. The block is cut into
// crcLanes equal lanes instead, each lane's CRC run from zero by addCrc in a
// chain of its own that the core overlaps with the others, and the lanes are
// then folded into the running CRC in order. That gives the serial result
// because, from a zero start and with no final XOR, the CRC is linear:
// CRC(A || B) = CRC(A) * x^(8 |B|) + CRC(B) modulo the polynomial. The bytes
// past the last whole lane go through addCrc one at a time. The lanes are
// full-width integers: in 16- or 32-bit ones the compiler packs them into one
// vector register and loses most of the gain.
std::uint16_t addCrcOfBlock(std::uint16_t crc, const unsigned char* bytes, std::size_t size) {
    const std::size_t laneSize = size / crcLanes;
    if (laneSize > 0) {
        std::uint64_t lanes[crcLanes] = {};
        for (std::size_t i = 0; i < laneSize; ++i) {
            for (std::size_t lane = 0; lane < crcLanes; ++lane) {
                lanes[lane] =
                    addCrc(bytes[lane * laneSize + i], static_cast<std::uint16_t>(lanes[lane]));
            }
        }
        const std::uint32_t factor = shiftFactor(laneSize);
        for (const std::uint64_t lane : lanes) {
            crc = static_cast<std::uint16_t>(multiplyModPolynomial(crc, factor) ^ lane);
        }
    }
    for (std::size_t at = crcLanes * laneSize; at < size; ++at) {
        crc = addCrc(bytes[at], crc);
    }
    return crc;
}

// ---------------------------------------------------------------------------
// Platform layer: how this system hands over arguments, names and tells files
// apart, creates, replaces and removes them, and ends on a signal. Everything
// outside it is the same on every platform.

// What the checks need to know of an open file or of what a path names.
struct FileInfo {
    bool exists = false;      // or can't be looked at: then nothing else is known
    bool identified = false;  // device and inode below tell it apart from any other file
    bool regular = false;     // a plain file, not a link, directory, device or pipe
    bool directory = false;
    bool readOnce = false;  // a pipe, FIFO or socket: its bytes can't be read again
    unsigned long long links = 0;
    unsigned long long device = 0, inode = 0;
    unsigned long long owner = 0, group = 0;
    unsigned mode = 0;  // permission bits

    bool sameFile(const FileInfo& other) const {
        return identified && other.identified && device == other.device && inode == other.inode;
    }
};

// Where the messages go; standard output unless that is the output itself.
std::FILE* messages = stdout;

#ifdef _WIN32

// Windows hands the command line over in UTF-16 only through the wide entry
// point; through main it arrives in the ANSI code page, where names and
// passwords outside it turn into '?' or into other characters.
#define main wmain
using NativeChar = wchar_t;
#else
using NativeChar = char;
#endif

// The hidden temporary file while it exists; a signal that ends the run
// removes it. Both change only while the ending signals are held.
NativeChar temporaryPath[4096];
volatile std::sig_atomic_t temporaryPending = 0;

#ifdef _WIN32

bool isPathSeparator(wchar_t c) {
    return c == L'\\' || c == L'/' || c == L':';
}

unsigned long processId() {
    return GetCurrentProcessId();
}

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

// Fills `field` with the password's first bytes in UTF-8: the bytes the same
// password gives where arguments are UTF-8 already.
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

// Overwrites the password in the argument vector and in the process's own
// command line, which other programs on the machine can read.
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

// Prints a path as typed: as text on a console, which then shows any
// character, and in UTF-8 into a file or a pipe.
void printPath(const wchar_t* path) {
    const auto console = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(messages)));
    DWORD mode;
    DWORD written;
    if (GetConsoleMode(console, &mode) != 0) {
        (void)std::fflush(messages);
        (void)WriteConsoleW(console, path, static_cast<DWORD>(std::wcslen(path)), &written,
                            nullptr);
        return;
    }
    while (*path != L'\0') {
        char bytes[4];
        (void)std::fwrite(bytes, 1, encodeUtf8(nextCodePoint(path), bytes), messages);
    }
}

FileInfo infoOfHandle(HANDLE handle) {
    FileInfo info;
    if (handle == INVALID_HANDLE_VALUE) {
        return info;
    }
    info.exists = true;
    const DWORD type = GetFileType(handle);
    info.readOnce = type == FILE_TYPE_PIPE;
    BY_HANDLE_FILE_INFORMATION data;
    if (type == FILE_TYPE_DISK && GetFileInformationByHandle(handle, &data) != 0) {
        const DWORD attributes = data.dwFileAttributes;
        info.identified = true;
        info.directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        info.regular = !info.directory && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
        info.links = data.nNumberOfLinks;
        info.device = data.dwVolumeSerialNumber;
        info.inode =
            (static_cast<unsigned long long>(data.nFileIndexHigh) << 32) | data.nFileIndexLow;
        info.mode = (attributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0666;
    }
    return info;
}

// Describes what `path` names; with `followLinks` false, a link itself.
FileInfo infoOfPath(const wchar_t* path, bool followLinks) {
    const DWORD flags =
        FILE_FLAG_BACKUP_SEMANTICS | (followLinks ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    const HANDLE handle =
        CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        FileInfo unknown;
        const DWORD error = GetLastError();
        unknown.exists = error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;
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

// Creates `path`, which must not exist, for writing; it can be removed while
// open. On failure, `taken` tells whether something has the name already.
std::FILE* createNewFile(const wchar_t* path, bool& taken) {
    std::FILE* stream =
        streamOfHandle(CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                   nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    taken = stream == nullptr && GetLastError() == ERROR_FILE_EXISTS;
    return stream;
}

// Opens `path` for writing, created if need be, without emptying it yet.
std::FILE* openInPlace(const wchar_t* path) {
    return streamOfHandle(CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
}

bool emptyFile(std::FILE* stream) {
    return _chsize_s(_fileno(stream), 0) == 0;
}

bool removeFile(const wchar_t* path) {
    return DeleteFileW(path) != 0;
}

bool replaceFile(const wchar_t* from, const wchar_t* to) {
    return MoveFileExW(from, to, MOVEFILE_REPLACE_EXISTING) != 0;
}

bool writable(const wchar_t*, const FileInfo& info) {
    return (info.mode & 0222) != 0;
}

// Windows has no owner and mode bits to carry over: a new file is as any new
// file there, and a read-only output is refused before it would be replaced.
unsigned newFileMode() {
    return 0666;
}
bool setOwnerAndMode(std::FILE*, const FileInfo&, unsigned) {
    return true;
}

// Ctrl+C, Ctrl+Break and closing the console run this on a thread of its own.
// It removes the temporary file, which is opened to allow that, and lets the
// default handler end the process; it keeps the lock, so that the run can't
// rename or remove the file at the same time. The lock is what holding the
// signals means here.
CRITICAL_SECTION temporaryLock;

BOOL WINAPI onConsoleEvent(DWORD) {
    EnterCriticalSection(&temporaryLock);
    if (temporaryPending != 0) {
        (void)DeleteFileW(temporaryPath);
    }
    return FALSE;
}

// A console started with Ctrl+C ignored (a new process group) never calls the
// handler, so an ignored signal stays ignored.
void startSignalHandling() {
    InitializeCriticalSection(&temporaryLock);
    (void)SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}
void holdSignals() {
    EnterCriticalSection(&temporaryLock);
}
void releaseSignals() {
    LeaveCriticalSection(&temporaryLock);
}

#else  // POSIX

bool isPathSeparator(char c) {
    return c == '/';
}

unsigned long processId() {
    return static_cast<unsigned long>(getpid());
}

// Arguments are bytes already; they go into the field as they are.
void copyPasswordBytes(const char* password, char* field, std::size_t size) {
    for (std::size_t i = 0; i < size && password[i] != '\0'; ++i) {
        field[i] = password[i];
    }
}

// Overwrites the password in the argument vector, which other programs on
// the machine read as this process's command line.
void hidePassword(char* password) {
    std::memset(password, 0, std::strlen(password));
}

void printPath(const char* path) {
    (void)std::fputs(path, messages);
}

FileInfo infoOfStat(int result, const struct stat& st) {
    FileInfo info;
    if (result != 0) {
        info.exists = errno != ENOENT;
        return info;
    }
    info.exists = true;
    info.identified = true;
    info.regular = S_ISREG(st.st_mode);
    info.directory = S_ISDIR(st.st_mode);
    info.readOnce = S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
    info.links = static_cast<unsigned long long>(st.st_nlink);
    info.device = static_cast<unsigned long long>(st.st_dev);
    info.inode = static_cast<unsigned long long>(st.st_ino);
    info.owner = static_cast<unsigned long long>(st.st_uid);
    info.group = static_cast<unsigned long long>(st.st_gid);
    info.mode = static_cast<unsigned>(st.st_mode & 07777);
    return info;
}

// Describes what `path` names; with `followLinks` false, a link itself.
FileInfo infoOfPath(const char* path, bool followLinks) {
    struct stat st {};
    const int result = followLinks ? stat(path, &st) : lstat(path, &st);
    return infoOfStat(result, st);
}

FileInfo infoOfStream(std::FILE* stream) {
    struct stat st {};
    const int result = fstat(fileno(stream), &st);
    return infoOfStat(result, st);
}

std::FILE* openForReading(const char* path) {
    return std::fopen(path, "rb");
}

// Wraps a descriptor opened for writing in a stream; closes it on failure.
std::FILE* streamOfDescriptor(int fd) {
    if (fd < 0) {
        return nullptr;
    }
    std::FILE* stream = fdopen(fd, "wb");
    if (stream == nullptr) {
        (void)close(fd);
    }
    return stream;
}

// Creates `path`, which must not exist, for writing, readable by its owner
// alone until it is complete. On failure, `taken` tells whether that was
// because something has the name already.
std::FILE* createNewFile(const char* path, bool& taken) {
    std::FILE* stream =
        streamOfDescriptor(open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    taken = stream == nullptr && errno == EEXIST;
    return stream;
}

// Opens `path` for writing, created if need be, without emptying it yet.
std::FILE* openInPlace(const char* path) {
    return streamOfDescriptor(open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
}

bool emptyFile(std::FILE* stream) {
    return ftruncate(fileno(stream), 0) == 0;
}

bool removeFile(const char* path) {
    return unlink(path) == 0;
}

bool replaceFile(const char* from, const char* to) {
    return std::rename(from, to) == 0;
}

bool writable(const char* path, const FileInfo&) {
    return access(path, W_OK) == 0;
}

// The permission bits a new file gets: the read and write bits the umask leaves.
unsigned newFileMode() {
    const mode_t mask = umask(0);
    (void)umask(mask);
    return 0666U & ~static_cast<unsigned>(mask);
}

// Gives the open file `mode` and, if it replaces `old`, old's owner and group:
// owner first, since a change of owner clears the set-ID bits. A change of
// owner that isn't permitted is no failure: the file is then the user's own.
bool setOwnerAndMode(std::FILE* stream, const FileInfo& old, unsigned mode) {
    const int fd = fileno(stream);
    if (old.exists) {
        (void)!fchown(fd, static_cast<uid_t>(old.owner), static_cast<gid_t>(old.group));
    }
    return fchmod(fd, static_cast<mode_t>(mode)) == 0;
}

constexpr int endingSignals[] = {SIGINT, SIGTERM, SIGHUP};

void onEndingSignal(int number) {
    if (temporaryPending != 0) {
        (void)unlink(temporaryPath);
    }
    // The handler was reset on entry: once it returns, the process ends by
    // the same signal, as the shell that started it expects.
    (void)raise(number);
}

void changeSignalMask(int how) {
    sigset_t set;
    sigemptyset(&set);
    for (const int number : endingSignals) {
        sigaddset(&set, number);
    }
    (void)sigprocmask(how, &set, nullptr);
}

void holdSignals() {
    changeSignalMask(SIG_BLOCK);
}
void releaseSignals() {
    changeSignalMask(SIG_UNBLOCK);
}

// Catches the signals that end a run, except those ignored when it started
// (nohup, a background job), and turns a file-size limit into a write error.
void startSignalHandling() {
    (void)std::signal(SIGXFSZ, SIG_IGN);
    for (const int number : endingSignals) {
        struct sigaction old {};
        if (sigaction(number, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) {
            struct sigaction action {};
            action.sa_handler = onEndingSignal;
            action.sa_flags = static_cast<int>(SA_RESETHAND);
            sigemptyset(&action.sa_mask);
            (void)sigaction(number, &action, nullptr);
        }
    }
}

#endif

// Tells whether `path` names the regular file or the pipe that standard output
// writes to; a shared terminal or null device doesn't count.
bool isStandardOutput(const NativeChar* path) {
    const FileInfo out = infoOfStream(stdout);
    return (out.regular || out.readOnce) && out.sameFile(infoOfPath(path, true));
}

// ---------------------------------------------------------------------------
// The output's life: open, commit, abandon.

struct Output {
    std::FILE* file = nullptr;
    const NativeChar* path = nullptr;
    bool throughTemporary = false;  // written to temporaryPath, renamed at commit
    FileInfo replaced;              // what the path held when the output was opened
    FileInfo written;               // the file written in place
};

// Makes temporaryPath the hidden name beside `path`: a dot, the output's
// name (cut to keep within the system's limit on names), korvane's name, the
// process and `counter`. False when the path is too long.
bool makeTemporaryPath(const NativeChar* path, unsigned counter) {
    std::size_t nameStart = 0;
    std::size_t length = 0;
    for (; path[length] != 0; ++length) {
        nameStart = isPathSeparator(path[length]) ? length + 1 : nameStart;
    }
    constexpr std::size_t longestName = 128;
    const std::size_t nameEnd = nameStart + std::min(length - nameStart, longestName);
    std::size_t at = 0;
    bool fits = true;
    auto put = [&](NativeChar c) {
        fits = fits && at + 1 < sizeof temporaryPath / sizeof temporaryPath[0];
        if (fits) {
            temporaryPath[at++] = c;
        }
    };
    auto putNumber = [&](unsigned long number) {
        NativeChar digits[24];
        std::size_t count = 0;
        do {
            digits[count++] = static_cast<NativeChar>('0' + number % 10);
            number /= 10;
        } while (number != 0);
        while (count > 0) {
            put(digits[--count]);
        }
    };
    for (std::size_t i = 0; i < nameStart; ++i) {
        put(path[i]);
    }
    put('.');
    for (std::size_t i = nameStart; i < nameEnd; ++i) {
        put(path[i]);
    }
    for (const char c : std::string_view(".korvane-")) {
        put(static_cast<NativeChar>(c));
    }
    putNumber(processId());
    put('-');
    putNumber(counter);
    temporaryPath[at] = 0;
    return fits;
}

// Opens the output so that a failed or killed run never costs what its path
// holds. The rule: a path that names nothing, or a regular file with a single
// link that is no symbolic link, is written to a new hidden file in the same
// folder and renamed over the path only once complete. Any other output is
// written in place: a device or FIFO; a symbolic link, which keeps pointing
// where it points; a file with several names, all of which see the new bytes;
// and any output whose folder takes no new file. A file written in place is
// emptied only once it is known not to be the input. Returns statusSuccess,
// statusSameFile when the output has become the input (a link made since the
// run began), or statusCannotCreateOutput.
int openOutput(const NativeChar* path, const FileInfo& input, Output& output) {
    output.path = path;
    output.replaced = infoOfPath(path, false);
    const FileInfo& old = output.replaced;
    if (!old.exists || (old.regular && old.links == 1)) {
        if (old.exists && !writable(path, old)) {
            return statusCannotCreateOutput;  // a read-only output stays read-only
        }
        bool taken = true;
        for (unsigned counter = 0; taken && counter < 100 && makeTemporaryPath(path, counter);
             ++counter) {
            holdSignals();
            output.file = createNewFile(temporaryPath, taken);
            temporaryPending = output.file != nullptr ? 1 : 0;
            releaseSignals();
            if (output.file != nullptr) {
                output.throughTemporary = true;
                return statusSuccess;
            }
        }
    }
    output.file = openInPlace(path);
    if (output.file == nullptr) {
        return statusCannotCreateOutput;
    }
    output.written = infoOfStream(output.file);
    if (output.written.sameFile(input)) {
        (void)std::fclose(output.file);
        output.file = nullptr;
        return statusSameFile;
    }
    if (output.written.regular && !emptyFile(output.file)) {
        (void)std::fclose(output.file);
        output.file = nullptr;
        return statusCannotCreateOutput;
    }
    return statusSuccess;
}

// Ends a failed run's output. A temporary file is removed and the path keeps
// what it held. A regular file written in place is emptied and, when the path
// still names it alone, removed: no file with a whole header over a cut
// payload stays. A device or pipe is left as it is.
void abandonOutput(Output& output) {
    if (output.throughTemporary) {
        if (output.file != nullptr) {
            (void)std::fclose(output.file);
        }
        holdSignals();
        (void)removeFile(temporaryPath);
        temporaryPending = 0;
        releaseSignals();
    } else {
        if (output.file != nullptr) {
            if (output.written.regular) {
                (void)emptyFile(output.file);
            }
            (void)std::fclose(output.file);
        }
        const FileInfo now = infoOfPath(output.path, false);
        if (now.regular && now.links == 1 && now.sameFile(output.written)) {
            (void)removeFile(output.path);
        }
    }
    output.file = nullptr;
}

// Finishes the output: every byte written and the file closed without error,
// then a temporary file renamed over the path, after checking that the path
// still names nothing or a regular file (never a device put there since).
// False, with the output abandoned, when any step fails.
bool commitOutput(Output& output) {
    bool done = std::fflush(output.file) == 0 && std::ferror(output.file) == 0;
    if (done && output.throughTemporary) {
        const FileInfo& old = output.replaced;
        done = setOwnerAndMode(output.file, old, old.exists ? old.mode : newFileMode());
    }
    if (!done) {
        abandonOutput(output);
        return false;
    }
    const bool closed = std::fclose(output.file) == 0;
    output.file = nullptr;
    if (!closed) {
        abandonOutput(output);
        return false;
    }
    if (output.throughTemporary) {
        holdSignals();
        const FileInfo now = infoOfPath(output.path, false);
        done = (!now.exists || now.regular) && replaceFile(temporaryPath, output.path);
        if (!done) {
            (void)removeFile(temporaryPath);
        }
        temporaryPending = 0;
        releaseSignals();
    }
    return done;
}

// Prints one line of the run's messages and returns `status`, so that a
// failure reads `return report(...)`. A console that can't be written leaves
// nothing to report to, so its result is deliberately not acted on.
int report(const char* message, int status) {
    (void)std::fputs(message, messages);
    (void)std::fputc('\n', messages);
    return status;
}

// Reports a failure once the output exists: closes the input if it is open
// and abandons the output.
int fail(Output& output, std::FILE* input, const char* message, int status) {
    if (input != nullptr) {
        (void)std::fclose(input);
    }
    abandonOutput(output);
    return report(message, status);
}

// Buffer for both passes; static, since it is too large for a small stack.
unsigned char buffer[bufferSize];

}  // namespace

int main(int argc, NativeChar* argv[]) {
    if (argc < 4) {
        (void)report("ERROR: too few arguments", statusUsage);
        return report("Usage: korvane <password> <input_file> <output_file>", statusUsage);
    }
    NativeChar* const password = argv[1];
    const NativeChar* const inputPath = argv[2];
    const NativeChar* const outputPath = argv[3];

    // `korvane pw in /dev/stdout >file` (or `| tool`): the prepared bytes go to
    // standard output, so the messages must not.
    if (isStandardOutput(outputPath)) {
        messages = stderr;
    }

    // Two different strings can still name one file (./in, a link, an absolute
    // path); writing the output would then destroy the input.
    if (std::basic_string_view<NativeChar>(inputPath) == outputPath ||
        infoOfPath(inputPath, true).sameFile(infoOfPath(outputPath, true))) {
        return report("ERROR: input and output files must be different", statusSameFile);
    }

    std::array<char, passwordFieldSize> passwordField;
    passwordField.fill(' ');
    copyPasswordBytes(password, passwordField.data(), passwordField.size());
    hidePassword(password);
    startSignalHandling();

    std::FILE* input = openForReading(inputPath);
    const FileInfo inputInfo = input != nullptr ? infoOfStream(input) : FileInfo{};
    // A directory opens for reading on some systems and fails only at the first read.
    if (input == nullptr || inputInfo.directory) {
        if (input != nullptr) {
            (void)std::fclose(input);
        }
        return report("ERROR: can't open the input file", statusCannotOpenInput);
    }

    std::uint16_t crc = 0x0000;
    ChangeDigest crcPassDigest;
    for (;;) {
        const std::size_t got = std::fread(buffer, 1, bufferSize, input);
        crc = addCrcOfBlock(crc, buffer, got);
        addToDigest(crcPassDigest, buffer, got);
        if (got < bufferSize) {
            break;
        }
    }
    const bool crcPassFailed = std::ferror(input) != 0;
    if (std::fclose(input) != 0 || crcPassFailed) {
        return report("ERROR: can't read the input file", statusReadError);
    }

    (void)std::fputs("CRC16 of file '", messages);
    printPath(inputPath);
    (void)std::fprintf(messages, "' is 0x%04X\n", static_cast<unsigned>(crc));

    // A pipe's bytes are gone once read: there is nothing to copy.
    if (inputInfo.readOnce) {
        return report("ERROR: the input file changed while it was being prepared",
                      statusInputChanged);
    }

    Output output;
    const int opened = openOutput(outputPath, inputInfo, output);
    if (opened == statusSameFile) {
        return report("ERROR: input and output files must be different", statusSameFile);
    }
    if (opened != statusSuccess) {
        return report("ERROR: can't create the output file", statusCannotCreateOutput);
    }

    const unsigned char crcField[2] = {static_cast<unsigned char>(crc >> 8),
                                       static_cast<unsigned char>(crc & 0xFFU)};
    if (std::fwrite(passwordField.data(), 1, passwordField.size(), output.file) !=
            passwordField.size() ||
        std::fwrite(crcField, 1, sizeof crcField, output.file) != sizeof crcField) {
        return fail(output, nullptr, "ERROR: can't write the output file", statusWriteError);
    }

    input = openForReading(inputPath);
    if (input == nullptr) {
        return fail(output, nullptr, "ERROR: can't read the input file", statusReadError);
    }
    ChangeDigest copyPassDigest;
    for (;;) {
        const std::size_t got = std::fread(buffer, 1, bufferSize, input);
        if (std::fwrite(buffer, 1, got, output.file) != got) {
            return fail(output, input, "ERROR: can't write the output file", statusWriteError);
        }
        addToDigest(copyPassDigest, buffer, got);
        // An input that keeps growing would otherwise be copied without end.
        if (got < bufferSize || copyPassDigest.size > crcPassDigest.size) {
            break;
        }
    }
    const bool copyPassFailed = std::ferror(input) != 0;
    if (std::fclose(input) != 0 || copyPassFailed) {
        return fail(output, nullptr, "ERROR: can't read the input file", statusReadError);
    }
    if (copyPassDigest.size != crcPassDigest.size ||
        digestValue(copyPassDigest) != digestValue(crcPassDigest)) {
        return fail(output, nullptr, "ERROR: the input file changed while it was being prepared",
                    statusInputChanged);
    }
    if (!commitOutput(output)) {
        return report("ERROR: can't write the output file", statusWriteError);
    }

    return report("File preparation completed with success", statusSuccess);
}
