// The password on Windows: arguments arrive in UTF-16 and the password field
// takes their UTF-8 bytes; every copy of the command line that the runtime
// and the system keep loses the password.

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>

// After the runtime's other headers, which define what it needs.
#include <corecrt_startup.h>

#include "files_windows.h"
#include "password.h"

namespace {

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
