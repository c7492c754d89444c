// A Windows helper of the tests: starts korvane.exe with an exact command
// line and reads that command line back out of the running process, where
// other programs see it (its PEB's process parameters), until the password
// is gone from it or the process ends.
//
//   command_line_reader.exe KORVANE.EXE
//     KORVANE_COMMAND_LINE  the whole command line to start it with
//     KORVANE_SECRET        the text that must vanish from it
//
// Prints the command line as last read, in UTF-8 and on a line of its own
// after korvane's, and exits 0 when the secret
// vanished while korvane still ran, 1 when it was still there at the end,
// 2 when something could not be done; korvane's own exit status is returned
// in the line "status N".

#include <windows.h>
#include <winternl.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using QueryProcess = NTSTATUS(WINAPI*)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);

// The command line of `process` as its PEB holds it; empty if it can't be read.
std::wstring commandLineOf(HANDLE process, QueryProcess query) {
    PROCESS_BASIC_INFORMATION basic = {};
    if (query(process, ProcessBasicInformation, &basic, sizeof basic, nullptr) != 0) {
        return {};
    }
    PEB peb = {};
    RTL_USER_PROCESS_PARAMETERS parameters = {};
    if (ReadProcessMemory(process, basic.PebBaseAddress, &peb, sizeof peb, nullptr) == 0 ||
        ReadProcessMemory(process, peb.ProcessParameters, &parameters, sizeof parameters,
                          nullptr) == 0) {
        return {};
    }
    std::wstring line(parameters.CommandLine.Length / sizeof(wchar_t), L'\0');
    if (ReadProcessMemory(process, parameters.CommandLine.Buffer, line.data(),
                          parameters.CommandLine.Length, nullptr) == 0) {
        return {};
    }
    return line;
}

std::wstring environmentValue(const wchar_t* name) {
    wchar_t value[32768];
    const DWORD length = GetEnvironmentVariableW(name, value, 32768);
    return length > 0 && length < 32768 ? std::wstring(value, length) : std::wstring();
}

void printUtf8(const std::wstring& text) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), size,
                        nullptr, nullptr);
    std::printf("%s\n", bytes.c_str());
}

}  // namespace

int wmain(int argc, wchar_t* argv[]) {
    const auto query = reinterpret_cast<QueryProcess>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
    std::wstring line = environmentValue(L"KORVANE_COMMAND_LINE");
    const std::wstring secret = environmentValue(L"KORVANE_SECRET");
    if (argc < 2 || query == nullptr || line.empty() || secret.empty()) {
        return 2;
    }
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started = {};
    if (CreateProcessW(argv[1], line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                       &started) == 0) {
        return 2;
    }
    bool vanished = false;
    std::wstring seen;
    for (;;) {
        const bool ended = WaitForSingleObject(started.hProcess, 0) == WAIT_OBJECT_0;
        // Early in the child's start its command line may read as zeros; the
        // wipe changes neither the length nor the first character.
        std::wstring now = commandLineOf(started.hProcess, query);
        if (now.size() != line.size() || now[0] != line[0]) {
            now.clear();
        }
        if (!now.empty()) {
            seen = now;
        }
        if (!ended && !now.empty() && now.find(secret) == std::wstring::npos) {
            vanished = true;
        }
        if (ended || vanished) {
            break;
        }
        Sleep(0);
    }
    WaitForSingleObject(started.hProcess, INFINITE);
    DWORD status = 0;
    GetExitCodeProcess(started.hProcess, &status);
    printUtf8(seen);
    std::printf("status %lu\n", status);
    return vanished ? 0 : 1;
}
