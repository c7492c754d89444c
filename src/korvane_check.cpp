// korvane-check: tells whether prepared files are intact, by the CRC their
// header holds (bytes 8 and 9, high byte first) against the CRC of their
// payload (everything after byte 10), computed as korvane computes it.
//
//   korvane-check [--] FILE...      (- is standard input)
//   korvane-check -h | --help | --version
//
// Exit status: 0 every file intact, 1 a file damaged, 2 usage, 4 a file
// can't be read, 5 a file too short to be a prepared file; with several
// files, the status of the first that is not intact. The password field is
// never printed.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "crc16.h"
#include "platform.h"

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

constexpr std::size_t headerSize = 10;

alignas(64) unsigned char buffer[1 << 20];

void printName(std::FILE* stream, const NativeChar* name) {
    if (name == nullptr) {
        (void)std::fputs("(standard input)", stream);
    } else {
        printPath(stream, name);
    }
}

// Checks the file `name` (standard input when null) and reports on it.
Status check(const NativeChar* name) {
    std::FILE* file = name != nullptr ? openForReading(name) : standardInputForReading();
    std::size_t got = file != nullptr ? std::fread(buffer, 1, sizeof buffer, file) : 0;
    std::uint64_t size = got;
    bool failed = file == nullptr || std::ferror(file) != 0;
    std::uint16_t stored = 0;
    std::uint16_t computed = 0;
    if (!failed && got >= headerSize) {
        stored = static_cast<std::uint16_t>(buffer[8] << 8 | buffer[9]);
        computed = addCrcOfBlock(0, buffer + headerSize, got - headerSize);
        while (got == sizeof buffer) {
            got = std::fread(buffer, 1, sizeof buffer, file);
            computed = addCrcOfBlock(computed, buffer, got);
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
                           " is %u bytes, too short for a prepared file (its header is 10)\n",
                           static_cast<unsigned>(size));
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

bool is(const NativeChar* argument, std::string_view option) {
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
    if (argc == 2 && (is(argv[1], "-h") || is(argv[1], "--help"))) {
        (void)std::fputs(usageText, stdout);
        return statusIntact;
    }
    if (argc == 2 && is(argv[1], "--version")) {
        (void)std::puts("korvane-check " KORVANE_VERSION);
        return statusIntact;
    }
    if (argc > 1 && is(argv[1], "--")) {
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
    Status status = statusIntact;
    for (int i = first; i < argc; ++i) {
        const Status one = check(is(argv[i], "-") ? nullptr : argv[i]);
        status = status == statusIntact ? one : status;
    }
    return status;
}
