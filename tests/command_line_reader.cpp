// A Windows helper of the tests: starts korvane.exe with an exact command
// line and reads it back out of the running process as other programs can:
// the command line of its PEB's process parameters, until the password is
// gone from it, and then every byte of the process's memory, for any copy of
// the password left in UTF-16 or in the ANSI code page.
//
//   command_line_reader.exe KORVANE.EXE
//     KORVANE_COMMAND_LINE  the whole command line to start it with
//     KORVANE_SECRET        the text that must vanish from it
//     KORVANE_LOCALE        the locale korvane runs in, which sets its ANSI
//                           code page (LC_ALL for Wine); this one's stays
//
// Copies in the strings Wine formats for its debug channels are passed by:
// Wine keeps them, even with every channel off, and Windows has no such thing.
//
// Neither variable is passed on to korvane. Prints the command line as last
// read, in UTF-8 and on a line of its own after korvane's, each copy of the
// secret still found in memory as "found at ADDRESS (UTF-16|ANSI)", and
// korvane's own exit status in the line "status N". Exits 0 when the secret
// vanished while korvane still ran and no copy is left, 1 when it did not,
// 2 when something could not be done.

#include <windows.h>
#include <winternl.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using QueryProcess = NTSTATUS(WINAPI*)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);
using SuspendOrResume = NTSTATUS(WINAPI*)(HANDLE);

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

// Reads the variable `name` and removes it from the environment korvane gets.
std::wstring takeEnvironmentValue(const wchar_t* name) {
    wchar_t value[32768];
    const DWORD length = GetEnvironmentVariableW(name, value, 32768);
    SetEnvironmentVariableW(name, nullptr);
    return length > 0 && length < 32768 ? std::wstring(value, length) : std::wstring();
}

std::string bytesOf(const std::wstring& text, UINT codePage) {
    const int size = WideCharToMultiByte(codePage, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(codePage, 0, text.data(), static_cast<int>(text.size()), bytes.data(), size,
                        nullptr, nullptr);
    return bytes;
}

// True when the text at `hit` lies in one of the strings Wine formats for
// its debug channels, even with them all off, and keeps in a buffer of the
// process: quoted, as "..." or L"...", and ended by a zero byte. Wine's
// own; no copy that a Windows program keeps looks so.
bool inWinesDebugString(std::string_view bytes, std::size_t hit) {
    const std::size_t start = bytes.rfind('\0', hit);
    const std::size_t end = bytes.find('\0', hit);
    if (start == std::string_view::npos || end == std::string_view::npos || end < start + 3) {
        return false;
    }
    const std::string_view text = bytes.substr(start + 1, end - start - 1);
    return (text.front() == '"' || text.rfind("L\"", 0) == 0) && text.back() == '"';
}

// Prints where in `process` `pattern` stands, labelled `what`, and how often.
int findInMemory(HANDLE process, const std::string& pattern, const char* what) {
    int found = 0;
    MEMORY_BASIC_INFORMATION region = {};
    std::vector<char> bytes;
    for (auto* at = static_cast<char*>(nullptr);
         VirtualQueryEx(process, at, &region, sizeof region) == sizeof region;
         at = static_cast<char*>(region.BaseAddress) + region.RegionSize) {
        const DWORD readable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                               PAGE_EXECUTE_READWRITE;
        if (region.State != MEM_COMMIT || (region.Protect & readable) == 0 ||
            (region.Protect & PAGE_GUARD) != 0) {
            continue;
        }
        bytes.resize(region.RegionSize);
        SIZE_T got = 0;
        if (ReadProcessMemory(process, region.BaseAddress, bytes.data(), bytes.size(), &got) == 0) {
            continue;
        }
        const std::string_view view(bytes.data(), got);
        for (std::size_t hit = view.find(pattern); hit != std::string_view::npos;
             hit = view.find(pattern, hit + 1)) {
            if (inWinesDebugString(view, hit)) {
                continue;
            }
            std::printf("found at %p (%s)\n", static_cast<char*>(region.BaseAddress) + hit, what);
            ++found;
        }
    }
    return found;
}

}  // namespace

int wmain(int argc, wchar_t* argv[]) {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    const auto query = reinterpret_cast<QueryProcess>(
        reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQueryInformationProcess")));
    const auto suspend = reinterpret_cast<SuspendOrResume>(
        reinterpret_cast<void*>(GetProcAddress(ntdll, "NtSuspendProcess")));
    const auto resume = reinterpret_cast<SuspendOrResume>(
        reinterpret_cast<void*>(GetProcAddress(ntdll, "NtResumeProcess")));
    std::wstring line = takeEnvironmentValue(L"KORVANE_COMMAND_LINE");
    const std::wstring secret = takeEnvironmentValue(L"KORVANE_SECRET");
    const std::wstring locale = takeEnvironmentValue(L"KORVANE_LOCALE");
    if (!locale.empty()) {
        SetEnvironmentVariableW(L"LC_ALL", locale.c_str());
    }
    if (argc < 2 || query == nullptr || suspend == nullptr || resume == nullptr || line.empty() ||
        secret.empty()) {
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
    int copies = 0;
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
            // Stopped, so that no copy comes or goes while its memory is read.
            suspend(started.hProcess);
            const std::string wide(reinterpret_cast<const char*>(secret.data()),
                                   secret.size() * sizeof(wchar_t));
            copies += findInMemory(started.hProcess, wide, "UTF-16");
            copies += findInMemory(started.hProcess, bytesOf(secret, CP_ACP), "ANSI");
            resume(started.hProcess);
        }
        if (ended || vanished) {
            break;
        }
        Sleep(0);
    }
    WaitForSingleObject(started.hProcess, INFINITE);
    DWORD status = 0;
    GetExitCodeProcess(started.hProcess, &status);
    std::printf("%s\n", bytesOf(seen, CP_UTF8).c_str());
    std::printf("status %lu\n", status);
    return vanished && copies == 0 ? 0 : 1;
}
