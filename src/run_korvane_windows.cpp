// korvane.exe found beside this program, started with a command line that
// every runtime splits back into its arguments, and waited for.

#include <windows.h>

#include <cerrno>
#include <cwchar>

#include "run_korvane.h"

namespace {

constexpr std::size_t longestLine = 32768;

// Appends `argument` to `line` at `at`, quoted as the runtimes split a
// command line: backslashes doubled before a quote, which is escaped. False
// when it doesn't fit.
bool appendQuoted(wchar_t* line, std::size_t& at, const wchar_t* argument) {
    const auto put = [&](wchar_t c) {
        if (at + 1 >= longestLine) {
            return false;
        }
        line[at++] = c;
        return true;
    };
    bool fits = put(L' ') && put(L'"');
    std::size_t backslashes = 0;
    for (const wchar_t* c = argument; fits && *c != L'\0'; ++c) {
        if (*c == L'\\') {
            ++backslashes;
            continue;
        }
        const std::size_t times = *c == L'"' ? 2 * backslashes + 1 : backslashes;
        for (std::size_t i = 0; fits && i < times; ++i) {
            fits = put(L'\\');
        }
        backslashes = 0;
        fits = fits && put(*c);
    }
    for (std::size_t i = 0; fits && i < 2 * backslashes; ++i) {
        fits = put(L'\\');
    }
    return fits && put(L'"');
}

// Ctrl+C and Ctrl+Break taken and let pass: korvane, started on the same
// console, gets them too, cleans up and ends, and this program waits for it
// to give its status. A routine rather than the null handler, whose "ignore"
// every child would inherit.
BOOL WINAPI waitForKorvane(DWORD) {
    return TRUE;
}

}  // namespace

KorvaneRun runKorvane(const unsigned char* password, std::size_t length, const wchar_t* input,
                      const wchar_t* output, int& status) {
    static wchar_t wide[2 * 1024 + 1];
    const int units =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, reinterpret_cast<const char*>(password),
                            static_cast<int>(length), wide, 2 * 1024);
    if (units <= 0) {
        return KorvaneRun::notUtf8;
    }
    wide[units] = L'\0';
    static wchar_t program[longestLine];
    const DWORD got = GetModuleFileNameW(nullptr, program, longestLine);
    wchar_t* const slash = got > 0 && got < longestLine ? std::wcsrchr(program, L'\\') : nullptr;
    constexpr wchar_t name[] = L"korvane.exe";
    if (slash == nullptr ||
        static_cast<std::size_t>(slash + 1 - program) + sizeof name / sizeof name[0] >
            longestLine) {
        errno = ENOENT;
        return KorvaneRun::cannotStart;
    }
    std::wmemcpy(slash + 1, name, sizeof name / sizeof name[0]);
    static wchar_t line[longestLine];
    std::size_t at = 0;
    line[0] = L'\0';
    if (!appendQuoted(line, at, program) || !appendQuoted(line, at, wide) ||
        !appendQuoted(line, at, input) || !appendQuoted(line, at, output)) {
        errno = E2BIG;
        return KorvaneRun::cannotStart;
    }
    line[at] = L'\0';
    // korvane writes where this program's standard streams go, a build's
    // pipe or log included: handed over by name, and inheritable, since a
    // console's own handles and a redirected file's need not be.
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    const HANDLE streams[] = {startup.hStdInput, startup.hStdOutput, startup.hStdError};
    for (HANDLE stream : streams) {
        if (stream != nullptr && stream != INVALID_HANDLE_VALUE) {
            (void)SetHandleInformation(stream, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
        }
    }
    PROCESS_INFORMATION started = {};
    (void)SetConsoleCtrlHandler(waitForKorvane, TRUE);
    const bool running = CreateProcessW(program, line + 1, nullptr, nullptr, TRUE, 0, nullptr,
                                        nullptr, &startup, &started) != 0;
    SecureZeroMemory(wide, sizeof wide);
    SecureZeroMemory(line, sizeof line);
    if (!running) {
        errno = ENOENT;
        return KorvaneRun::cannotStart;
    }
    CloseHandle(started.hThread);
    // A status korvane never gave is never passed on: a failed wait says so.
    DWORD ended = 0;
    const bool waited = WaitForSingleObject(started.hProcess, INFINITE) == WAIT_OBJECT_0 &&
                        GetExitCodeProcess(started.hProcess, &ended) != 0;
    CloseHandle(started.hProcess);
    if (!waited) {
        errno = ECHILD;
        return KorvaneRun::cannotStart;
    }
    // An NTSTATUS such as a crash's passes as the same 32 bits.
    status = static_cast<int>(ended);
    return KorvaneRun::ran;
}
