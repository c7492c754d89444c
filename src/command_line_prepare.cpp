// korvane-prepare's command line: the password kept in a file, read by the
// rule korvane-check reads it with (password_file.h), so that a build hands
// every tool on its way a file's name, never the password, and no command
// line ever holds it.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "command_line.h"
#include "password_file.h"
#include "program.h"

namespace {

constexpr int statusHelp = 0;
constexpr int statusUsage = 8;
constexpr int statusPasswordFile = 9;

constexpr const char* usageText =
    "usage: korvane-prepare PASSWORD_FILE INPUT OUTPUT\n"
    "       korvane-prepare --stamp PASSWORD_FILE STAMP_FILE\n"
    "Prepares OUTPUT from INPUT as korvane does, with the password kept in\n"
    "PASSWORD_FILE: its bytes, less a UTF-8 byte-order mark and one final line\n"
    "end (LF or CR LF). With --stamp, rewrites STAMP_FILE when PASSWORD_FILE may\n"
    "have changed since it was last written, whatever its time says, so that a\n"
    "build rule that depends on STAMP_FILE runs again. Exit status: korvane's\n"
    "own, 8 usage, 9 a password file that can't be used (empty, only spaces, a\n"
    "control character, UTF-16, too long, unreadable) or a stamp file that\n"
    "can't be written.\n";

constexpr const char* program = "korvane-prepare";

// Overwrites the password read, where the compiler can't take the writes
// away as never read again.
void wipe(PasswordFile& password) {
    volatile unsigned char* bytes = password.bytes;
    for (std::size_t at = 0; at < sizeof password.bytes; ++at) {
        bytes[at] = 0;
    }
}

// The text of a stamp file for `stamp`: one line, nothing of the password.
struct StampText {
    char text[192];
};

StampText stampTextOf(const ChangeStamp& stamp) {
    StampText made = {};
    if (!stamp.present) {
        (void)std::snprintf(made.text, sizeof made.text, "korvane password file: none\n");
        return made;
    }
    (void)std::snprintf(made.text, sizeof made.text,
                        "korvane password file: file %llu:%llu, %llu bytes, written %lld.%09lld, "
                        "changed %lld.%09lld\n",
                        stamp.device, stamp.inode, stamp.size, stamp.writtenSeconds,
                        stamp.writtenNanoseconds, stamp.changedSeconds, stamp.changedNanoseconds);
    return made;
}

// Rewrites `stampFile` where it doesn't hold the password file's stamp: its
// time then moves exactly when the password file's bytes may have. A
// password file that can't be looked at has a stamp too, so that the rule
// that reads it runs, and says why it can't. The exit status.
int refreshStamp(const NativeChar* passwordFile, const NativeChar* stampFile) {
    const StampText now = stampTextOf(changeStampOf(passwordFile));
    const std::size_t length = std::strlen(now.text);
    char held[sizeof now.text + 1] = {};
    std::FILE* const old = openForReading(stampFile);
    const std::size_t got = old != nullptr ? std::fread(held, 1, sizeof held, old) : 0;
    if (old != nullptr) {
        (void)std::fclose(old);
    }
    if (got == length && std::memcmp(held, now.text, length) == 0) {
        return 0;
    }
    std::FILE* const stamp = createForWriting(stampFile);
    const bool written = stamp != nullptr && std::fwrite(now.text, 1, length, stamp) == length;
    if (stamp == nullptr || std::fclose(stamp) != 0 || !written) {
        complain(program, stampFile, ": can't write the stamp file: ");
        (void)std::fprintf(stderr, "%s\n", std::strerror(errno));
        return statusPasswordFile;
    }
    return 0;
}

}  // namespace

CommandLine readCommandLine(int argc, NativeChar* argv[], char* field, std::size_t size,
                            int& status) {
    status = statusHelp;
    if (answeredHelpOrVersion(argc, argv, usageText, "korvane-prepare " KORVANE_VERSION)) {
        return CommandLine::ended;
    }
    if (argc != 4) {
        (void)std::fputs(usageText, stderr);
        status = statusUsage;
        return CommandLine::ended;
    }
    if (argumentIs(argv[1], "--stamp")) {
        status = refreshStamp(argv[2], argv[3]);
        return CommandLine::ended;
    }
    PasswordFile password = readPasswordFile(argv[1]);
    if (password.fault != PasswordFileFault::none) {
        sayWhyRefused(program, argv[1], password);
        status = statusPasswordFile;
        return CommandLine::ended;
    }
    for (std::size_t at = 0; at < size; ++at) {
        field[at] = at < password.length ? static_cast<char>(password.bytes[at]) : ' ';
    }
    wipe(password);
    return CommandLine::prepare;
}
