// korvane-check: tells whether prepared files are intact, by the CRC their
// header holds (high byte first) against the CRC of their payload, computed
// by the same fold korvane takes and, past it or where there is none, by a
// table of its own.
//
//   korvane-check [--] FILE...      (- is standard input)
//   korvane-check -h | --help | --version
//
// Exit status: 0 every file intact, 1 a file damaged, 2 usage, 4 a file
// can't be read, 5 a file too short to be a prepared file; with several
// files, the status of the first that is not intact. The password field is
// never printed.

#include <array>
#include <cstdint>
#include <cstdio>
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
    statusCannotRead = 4,
    statusTooShort = 5,
};

constexpr const char* usageText =
    "usage: korvane-check [--] FILE...\n"
    "Tells whether each prepared FILE (- for standard input) is intact: the CRC\n"
    "in its header against the CRC of its payload.\n"
    "Exit status: 0 intact, 1 damaged, 2 usage, 4 unreadable, 5 too short.\n";

alignas(64) unsigned char buffer[KORVANE_BLOCK_SIZE];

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
std::uint16_t crcOf(const CrcFold* fold, std::uint16_t crc, const unsigned char* bytes,
                    std::size_t size) {
    const std::size_t bulk = fold != nullptr ? size - size % fold->stride : 0;
    if (bulk > 0) {
        unsigned char remainder[16];
        fold->fold(bytes, bulk, crc, remainder);
        crc = crcByBytes(0, remainder, sizeof remainder);
    }
    return crcByBytes(crc, bytes + bulk, size - bulk);
}

void printName(std::FILE* stream, const NativeChar* name) {
    if (name == nullptr) {
        (void)std::fputs("(standard input)", stream);
    } else {
        printPath(stream, name);
    }
}

// Checks the file `name` (standard input when null) by `fold` and reports on it.
Status check(const NativeChar* name, const CrcFold* fold) {
    std::FILE* file = name != nullptr ? openForReading(name) : standardInputForReading();
    std::size_t got = file != nullptr ? std::fread(buffer, 1, sizeof buffer, file) : 0;
    std::uint64_t size = got;
    bool failed = file == nullptr || std::ferror(file) != 0;
    std::uint16_t stored = 0;
    std::uint16_t computed = 0;
    if (!failed && got >= headerSize) {
        stored =
            static_cast<std::uint16_t>(buffer[crcFieldOffset] << 8 | buffer[crcFieldOffset + 1]);
        computed = crcOf(fold, 0, buffer + headerSize, got - headerSize);
        while (got == sizeof buffer) {
            got = std::fread(buffer, 1, sizeof buffer, file);
            computed = crcOf(fold, computed, buffer, got);
            size += got;
        }
        failed = std::ferror(file) != 0;
    }
    if (file != nullptr && file != stdin && std::fclose(file) != 0) {
        failed = true;
    }
    if (failed) {
        (void)std::fputs("korvane-check: can't read ", stderr);
        printName(stderr, name);
        (void)std::fputc('\n', stderr);
        return statusCannotRead;
    }
    if (size < headerSize) {
        (void)std::fputs("korvane-check: ", stderr);
        printName(stderr, name);
        (void)std::fprintf(stderr,
                           " is %u bytes, too short for a prepared file (its header is %u)\n",
                           static_cast<unsigned>(size), static_cast<unsigned>(headerSize));
        return statusTooShort;
    }
    printName(stdout, name);
    if (stored == computed) {
        (void)std::printf(": CRC 0x%04X matches its payload\n", static_cast<unsigned>(stored));
        return statusIntact;
    }
    (void)std::printf(": stored CRC 0x%04X, payload's CRC 0x%04X: the file is damaged\n",
                      static_cast<unsigned>(stored), static_cast<unsigned>(computed));
    return statusDamaged;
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

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t* argv[]) {
#else
int main(int argc, char* argv[]) {
#endif
    int first = 1;
    if (argc == 2 && (argumentIs(argv[1], "-h") || argumentIs(argv[1], "--help"))) {
        (void)std::fputs(usageText, stdout);
        return statusIntact;
    }
    if (argc == 2 && argumentIs(argv[1], "--version")) {
        (void)std::puts("korvane-check " KORVANE_VERSION);
        return statusIntact;
    }
    if (argc > 1 && argumentIs(argv[1], "--")) {
        first = 2;
    } else if (argc > 1 && argv[1][0] == '-' && argv[1][1] != 0) {
        (void)std::fputs(
            "korvane-check: unknown option; a file whose name starts with - "
            "goes after --\n",
            stderr);
        (void)std::fputs(usageText, stderr);
        return statusUsage;
    }
    if (first >= argc) {
        (void)std::fputs(usageText, stderr);
        return statusUsage;
    }
    const CrcFold* const folds = availableCrcFolds();
    const CrcFold* const fold = folds[0].name != nullptr ? folds : nullptr;
    Status status = statusIntact;
    for (int i = first; i < argc; ++i) {
        const Status one = check(argumentIs(argv[i], "-") ? nullptr : argv[i], fold);
        status = status == statusIntact ? one : status;
    }
    return status;
}
