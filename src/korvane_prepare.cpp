// korvane-prepare: runs korvane with the password kept in a file, read by the
// same rule korvane-check applies (password_file.h), so that a build passes
// a file's name, never the password, to every tool on its way.
//
//   korvane-prepare PASSWORD_FILE INPUT OUTPUT
//   korvane-prepare -h | --help | --version
//
// Exit status: korvane's own, once it runs; 8 usage; 9 a password file that
// is refused (the reason follows); 127 korvane can't be started.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "files.h"
#include "password_file.h"
#include "run_korvane.h"

namespace {

constexpr int statusUsage = 8;
constexpr int statusPasswordFile = 9;
constexpr int statusCannotRun = 127;

constexpr const char* usageText =
    "usage: korvane-prepare PASSWORD_FILE INPUT OUTPUT\n"
    "Runs korvane beside it on INPUT and OUTPUT with the password kept in\n"
    "PASSWORD_FILE: its bytes, less a UTF-8 byte-order mark and one final line\n"
    "end (LF or CR LF). Exit status: korvane's own, 8 usage, 9 a password file\n"
    "that can't be used (empty, UTF-16, a zero byte, unreadable), 127 korvane\n"
    "can't be started.\n";

bool argumentIs(const NativeChar* argument, std::string_view option) {
    std::size_t i = 0;
    for (; argument[i] != 0 && i < option.size(); ++i) {
        if (argument[i] != static_cast<NativeChar>(option[i])) {
            return false;
        }
    }
    return argument[i] == 0 && i == option.size();
}

// Says on standard error, after korvane-prepare's name and the file's, `what`.
void complain(const NativeChar* name, const char* what) {
    (void)std::fputs("korvane-prepare: ", stderr);
    printPath(stderr, name);
    (void)std::fputs(what, stderr);
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t* argv[]) {
#else
int main(int argc, char* argv[]) {
#endif
    if (argc == 2 && (argumentIs(argv[1], "-h") || argumentIs(argv[1], "--help"))) {
        (void)std::fputs(usageText, stdout);
        return 0;
    }
    if (argc == 2 && argumentIs(argv[1], "--version")) {
        (void)std::puts("korvane-prepare " KORVANE_VERSION);
        return 0;
    }
    if (argc != 4) {
        (void)std::fputs(usageText, stderr);
        return statusUsage;
    }
    const PasswordFile password = readPasswordFile(argv[1]);
    if (password.fault == PasswordFileFault::cannotRead) {
        complain(argv[1], ": can't read the password file: ");
        (void)std::fprintf(stderr, "%s\n", std::strerror(password.error));
        return statusPasswordFile;
    }
    if (password.fault != PasswordFileFault::none) {
        complain(argv[1], ": the password file ");
        (void)std::fprintf(stderr, "%s\n", passwordFileFaultText(password.fault));
        return statusPasswordFile;
    }
    (void)std::fflush(stdout);
    int status = 0;
    const KorvaneRun run = runKorvane(password.bytes, password.length, argv[2], argv[3], status);
    if (run == KorvaneRun::notUtf8) {
        complain(argv[1],
                 ": the password file is not UTF-8, all that a Windows command line "
                 "carries\n");
        return statusPasswordFile;
    }
    if (run == KorvaneRun::cannotStart) {
        (void)std::fprintf(stderr, "korvane-prepare: can't start korvane beside it: %s\n",
                           std::strerror(errno));
        return statusCannotRun;
    }
    return status;
}
