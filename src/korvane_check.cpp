// korvane-check: tells whether prepared files are intact, by the CRC their
// header holds (high byte first) against the CRC of their payload, computed
// by the same fold korvane takes and, past it or where there is none, by a
// table of its own.
//
//   korvane-check [-q] [--password-file FILE] [--payload FILE] [--] FILE...
//   korvane-check -h | --help | --version                (- is standard input)
//
// Exit status: 0 every file intact, 1 a file damaged, 2 usage, 3 a password
// field not the expected one, 4 a file can't be read, 5 a file too short to
// be a prepared file, 6 a payload that is not the --payload file's bytes;
// with several files, the highest of their statuses, whatever their order.
// The password field is never printed.

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "checker.h"
#include "crc16_fold.h"
#include "files.h"
#include "password_file.h"
#include "prepared_file.h"
#include "program.h"

namespace {

enum Status : unsigned char {
    statusIntact = 0,
    statusDamaged = 1,
    statusUsage = 2,
    statusWrongPassword = 3,
    statusCannotRead = 4,
    statusTooShort = 5,
    statusOtherPayload = 6,
};

constexpr const char* usageText =
    "usage: korvane-check [-q] [--password-file FILE] [--payload FILE] [--] FILE...\n"
    "Tells whether each prepared FILE (- for standard input) is intact: the CRC\n"
    "in its header against the CRC of its payload; with --password-file its\n"
    "password field against the password in that file (its bytes, less a UTF-8\n"
    "byte-order mark and one final line end); with --payload its payload against\n"
    "that file's bytes, the image it was made from. -q prints nothing on\n"
    "standard output.\n"
    "Exit status: 0 intact, 1 damaged, 2 usage, 3 another password, 4 unreadable,\n"
    "5 too short, 6 another payload; with several files, the highest.\n";

// How a run checks its files.
struct Settings {
    const CrcFold* fold;
    bool quiet;
    bool passwordGiven;
    unsigned char passwordField[passwordFieldSize];
    const NativeChar* payload;  // the file each payload must hold the bytes of, or null
};

void printName(std::FILE* stream, const NativeChar* name) {
    if (name == nullptr) {
        (void)std::fputs("(standard input)", stream);
    } else {
        printPath(stream, name);
    }
}

constexpr const char* program = "korvane-check";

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
    std::FILE* expected =
        settings.payload != nullptr && file != nullptr ? openForReading(settings.payload) : nullptr;
    CheckedFile checked = {};
    if (file == nullptr) {
        checked.failed = true;
        checked.error = errno;
    } else if (settings.payload != nullptr && expected == nullptr) {
        checked.expectedFailed = true;
        checked.error = errno;
    } else {
        checked = checkPreparedStream(file, settings.fold, expected);
    }
    if (expected != nullptr) {
        (void)std::fclose(expected);
    }
    if (checked.expectedFailed) {
        complain(program, settings.payload, "");
        (void)std::fprintf(stderr, ": can't read it: %s\n", std::strerror(checked.error));
        if (file != nullptr && file != stdin) {
            (void)std::fclose(file);
        }
        return statusCannotRead;
    }
    bool failed = checked.failed;
    int error = checked.error;
    if (file != nullptr && file != stdin && std::fclose(file) != 0 && !failed) {
        failed = true;
        error = errno;
    }
    const std::uint64_t size = checked.size;
    const std::uint16_t stored = checked.stored, computed = checked.computed;
    const unsigned char* const field = checked.field;
    if (failed) {
        complain(program, name, "");
        (void)std::fprintf(stderr, ": can't read it: %s\n", std::strerror(error));
        return statusCannotRead;
    }
    if (size < headerSize) {
        complain(program, name, "");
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
            complain(program, name,
                     ": its first 8 bytes are no password: was it prepared at all?\n");
        }
        return statusDamaged;
    }
    if (checked.payloadDiffers) {
        if (!settings.quiet) {
            printName(stdout, name);
            (void)std::printf(": CRC 0x%04X matches its payload, but that is not the bytes of ",
                              static_cast<unsigned>(stored));
            printPath(stdout, settings.payload);
            (void)std::fputc('\n', stdout);
        }
        return statusOtherPayload;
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

// Fills `field` from the password kept in the file `name` by the rule
// korvane-prepare reads it with (password_file.h): cut or filled with spaces
// to the field's size. False, with the reason said, when the file can't be
// used.
bool readPasswordField(const NativeChar* name, unsigned char (&field)[passwordFieldSize]) {
    const PasswordFile password = readPasswordFile(name);
    if (password.fault != PasswordFileFault::none) {
        sayWhyRefused(program, name, password);
        return false;
    }
    for (std::size_t at = 0; at < passwordFieldSize; ++at) {
        field[at] = at < password.length ? password.bytes[at] : ' ';
    }
    return true;
}

Status usageError(const char* what) {
    (void)std::fputs(what, stderr);
    (void)std::fputs(usageText, stderr);
    return statusUsage;
}

}  // namespace

KORVANE_ENTRY_POINT {
    if (answeredHelpOrVersion(argc, argv, usageText, "korvane-check " KORVANE_VERSION)) {
        return statusIntact;
    }
    Settings settings = {fastestCrcFold(), false, false, {}, nullptr};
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
        } else if (argumentIs(argv[first], "--payload") && first + 1 < argc) {
            settings.payload = argv[++first];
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
