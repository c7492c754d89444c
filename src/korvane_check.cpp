// korvane-check: tells whether prepared files are intact, by the CRC their
// header holds (high byte first) against the CRC of their payload, computed
// by the same fold korvane takes and, past it or where there is none, by a
// table of its own.
//
//   korvane-check [-q] [--password-file FILE] [--] FILE...   (- is standard input)
//   korvane-check -h | --help | --version
//
// Exit status: 0 every file intact, 1 a file damaged, 2 usage, 3 a password
// field not the expected one, 4 a file can't be read, 5 a file too short to
// be a prepared file; with several files, the highest of their statuses,
// whatever their order. The password field is never printed.

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "crc16_fold.h"
#include "crc16_math.h"
#include "files.h"
#include "prepared_file.h"

namespace {

enum Status : unsigned char {
    statusIntact = 0,
    statusDamaged = 1,
    statusUsage = 2,
    statusWrongPassword = 3,
    statusCannotRead = 4,
    statusTooShort = 5,
};

constexpr const char* usageText =
    "usage: korvane-check [-q] [--password-file FILE] [--] FILE...\n"
    "Tells whether each prepared FILE (- for standard input) is intact: the CRC\n"
    "in its header against the CRC of its payload, and with --password-file\n"
    "its password field against the password in that file (its bytes, less one\n"
    "final line end). -q prints nothing on standard output.\n"
    "Exit status: 0 intact, 1 damaged, 2 usage, 3 another password, 4 unreadable,\n"
    "5 too short; with several files, the highest.\n";

// At the start of a page, as the page cache's own, from which the kernel
// copies fastest (korvane.cpp's buffer says why).
alignas(4096) unsigned char buffer[KORVANE_BLOCK_SIZE];

// The CRC of one byte's step: entry i is i x^16 modulo the polynomial.
constexpr std::array<std::uint16_t, 256> makeByteSteps() {
    std::array<std::uint16_t, 256> steps{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        steps[i] = static_cast<std::uint16_t>(multiplyModPolynomial(i, shiftFactor(2)));
    }
    return steps;
}

constexpr std::array<std::uint16_t, 256> byteSteps = makeByteSteps();
static_assert(byteSteps[1] == 0x1021 && byteSteps[255] == 0x1EF0);

std::uint16_t crcByBytes(std::uint16_t crc, const unsigned char* bytes, std::size_t size) {
    for (std::size_t at = 0; at < size; ++at) {
        crc = static_cast<std::uint16_t>(byteSteps[(crc >> 8) ^ bytes[at]] ^ (crc << 8));
    }
    return crc;
}

// The running CRC `crc` extended by `size` bytes: the bulk by `fold` where
// there is one, its 16-byte remainder and the rest byte by byte.
std::uint16_t extendedCrc(const CrcFold* fold, std::uint16_t crc, const unsigned char* bytes,
                          std::size_t size) {
    const std::size_t bulk = fold != nullptr ? size - size % fold->stride : 0;
    if (bulk > 0) {
        unsigned char remainder[16];
        fold->fold(bytes, bulk, crc, remainder);
        crc = crcByBytes(0, remainder, sizeof remainder);
    }
    return crcByBytes(crc, bytes + bulk, size - bulk);
}

// How a run checks its files.
struct Settings {
    const CrcFold* fold;
    bool quiet;
    bool passwordGiven;
    unsigned char passwordField[passwordFieldSize];
};

void printName(std::FILE* stream, const NativeChar* name) {
    if (name == nullptr) {
        (void)std::fputs("(standard input)", stream);
    } else {
        printPath(stream, name);
    }
}

// Says on standard error, after korvane-check's name and the file's, `what`.
void complain(const NativeChar* name, const char* what) {
    (void)std::fputs("korvane-check: ", stderr);
    printName(stderr, name);
    (void)std::fputs(what, stderr);
}

// A password field holds what a password typed or kept in a file holds;
// control characters there say the file was never prepared.
bool looksLikeAPasswordField(const unsigned char* field) {
    for (std::size_t at = 0; at < passwordFieldSize; ++at) {
        if (field[at] < 0x20 || field[at] == 0x7F) {
            return false;
        }
    }
    return true;
}

// Checks the file `name` (standard input when null) and reports on it.
Status check(const NativeChar* name, const Settings& settings) {
    std::FILE* file = name != nullptr ? openForReading(name) : standardInputForReading();
    int error = file == nullptr ? errno : 0;
    std::size_t got = file != nullptr ? std::fread(buffer, 1, sizeof buffer, file) : 0;
    std::uint64_t size = got;
    bool failed = file == nullptr || std::ferror(file) != 0;
    error = failed && error == 0 ? errno : error;
    unsigned char field[passwordFieldSize] = {};
    std::uint16_t stored = 0;
    std::uint16_t computed = 0;
    if (!failed && got >= headerSize) {
        std::memcpy(field, buffer, passwordFieldSize);
        stored =
            static_cast<std::uint16_t>(buffer[crcFieldOffset] << 8 | buffer[crcFieldOffset + 1]);
        computed = extendedCrc(settings.fold, 0, buffer + headerSize, got - headerSize);
        while (got == sizeof buffer) {
            got = std::fread(buffer, 1, sizeof buffer, file);
            computed = extendedCrc(settings.fold, computed, buffer, got);
            size += got;
        }
        failed = std::ferror(file) != 0;
        error = failed ? errno : 0;
    }
    if (file != nullptr && file != stdin && std::fclose(file) != 0 && !failed) {
        failed = true;
        error = errno;
    }
    if (failed) {
        complain(name, "");
        (void)std::fprintf(stderr, ": can't read it: %s\n", std::strerror(error));
        return statusCannotRead;
    }
    if (size < headerSize) {
        complain(name, "");
        (void)std::fprintf(stderr,
                           " is %u bytes, too short for a prepared file (its header is %u)\n",
                           static_cast<unsigned>(size), static_cast<unsigned>(headerSize));
        return statusTooShort;
    }
    if (stored != computed) {
        if (!settings.quiet) {
            printName(stdout, name);
            (void)std::printf(": stored CRC 0x%04X, payload's CRC 0x%04X: the file is damaged\n",
                              static_cast<unsigned>(stored), static_cast<unsigned>(computed));
        }
        if (!looksLikeAPasswordField(field)) {
            complain(name, ": its first 8 bytes are no password: was it prepared at all?\n");
        }
        return statusDamaged;
    }
    if (settings.passwordGiven &&
        std::memcmp(field, settings.passwordField, passwordFieldSize) != 0) {
        if (!settings.quiet) {
            printName(stdout, name);
            (void)std::printf(": CRC 0x%04X matches its payload, but not the password given\n",
                              static_cast<unsigned>(stored));
        }
        return statusWrongPassword;
    }
    if (!settings.quiet) {
        printName(stdout, name);
        (void)std::printf(": CRC 0x%04X matches its payload\n", static_cast<unsigned>(stored));
    }
    return statusIntact;
}

// Fills `field` from the password kept in the file `name` as korvane's build
// integration reads it: the file's bytes, less one final line end (LF or
// CR LF), cut or filled with spaces to the field's size. False when the file
// can't be read, with the reason said.
bool readPasswordField(const NativeChar* name, unsigned char (&field)[passwordFieldSize]) {
    std::FILE* file = openForReading(name);
    if (file == nullptr) {
        complain(name, "");
        (void)std::fprintf(stderr, ": can't read the password file: %s\n", std::strerror(errno));
        return false;
    }
    // The first bytes, for the field; the last two, for the line end.
    unsigned char first[passwordFieldSize + 2] = {};
    unsigned char last[2] = {};
    std::uint64_t length = 0;
    bool zero = false;
    for (int c = std::getc(file); c != EOF; c = std::getc(file)) {
        zero = zero || c == 0;
        if (length < sizeof first) {
            first[length] = static_cast<unsigned char>(c);
        }
        last[0] = last[1];
        last[1] = static_cast<unsigned char>(c);
        ++length;
    }
    const bool failed = std::ferror(file) != 0;
    (void)std::fclose(file);
    if (failed || zero) {
        complain(name, zero ? ": the password file holds a zero byte, which no password can\n"
                            : ": can't read the password file\n");
        return false;
    }
    if (length >= 1 && last[1] == '\n') {
        length -= length >= 2 && last[0] == '\r' ? 2 : 1;
    }
    for (std::size_t at = 0; at < passwordFieldSize; ++at) {
        field[at] = at < length ? first[at] : ' ';
    }
    return true;
}

bool argumentIs(const NativeChar* argument, std::string_view option) {
    std::size_t i = 0;
    for (; argument[i] != 0 && i < option.size(); ++i) {
        if (argument[i] != static_cast<NativeChar>(option[i])) {
            return false;
        }
    }
    return argument[i] == 0 && i == option.size();
}

Status usageError(const char* what) {
    (void)std::fputs(what, stderr);
    (void)std::fputs(usageText, stderr);
    return statusUsage;
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t* argv[]) {
#else
int main(int argc, char* argv[]) {
#endif
    if (argc == 2 && (argumentIs(argv[1], "-h") || argumentIs(argv[1], "--help"))) {
        (void)std::fputs(usageText, stdout);
        return statusIntact;
    }
    if (argc == 2 && argumentIs(argv[1], "--version")) {
        (void)std::puts("korvane-check " KORVANE_VERSION);
        return statusIntact;
    }
    Settings settings = {fastestCrcFold(), false, false, {}};
    int first = 1;
    for (; first < argc && argv[first][0] == '-' && argv[first][1] != 0; ++first) {
        if (argumentIs(argv[first], "--")) {
            ++first;
            break;
        }
        if (argumentIs(argv[first], "-q") || argumentIs(argv[first], "--quiet")) {
            settings.quiet = true;
        } else if (argumentIs(argv[first], "--password-file") && first + 1 < argc) {
            if (!readPasswordField(argv[++first], settings.passwordField)) {
                return statusUsage;
            }
            settings.passwordGiven = true;
        } else {
            return usageError(
                "korvane-check: unknown option; a file whose name starts with - goes after --\n");
        }
    }
    if (first >= argc) {
        return usageError("");
    }
    Status status = statusIntact;
    for (int i = first; i < argc; ++i) {
        const Status one = check(argumentIs(argv[i], "-") ? nullptr : argv[i], settings);
        status = one > status ? one : status;
    }
    return status;
}
