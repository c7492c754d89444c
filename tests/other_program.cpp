// A Windows helper of the tests: another program at work beside korvane.exe,
// in the same Windows (Wine's server sees both), which Linux's own calls
// can't stand in for. It starts korvane.exe with the rest of its arguments
// and does one of these meanwhile:
//
//   other_program.exe hold FILE KORVANE.EXE ARGS...
//       holds FILE open for reading, sharing reading and writing but not
//       deletion, for the whole run, as an editor or cmd.exe's 2> does
//   other_program.exe move-folder FOLDER NEW KORVANE.EXE ARGS...
//       once korvane's temporary file shows in FOLDER, tries to rename
//       FOLDER to NEW, and prints "folder moved" or "folder kept"
//
// Prints korvane's exit status in the line "status N"; exits 0, or 2 when
// something could not be done.

#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

// Starts `program` with the arguments from `first` on; false on failure.
bool start(int argc, wchar_t* argv[], int first, PROCESS_INFORMATION& started) {
    std::wstring line = L"korvane.exe";
    for (int i = first + 1; i < argc; ++i) {
        line += L" \"" + std::wstring(argv[i]) + L"\"";
    }
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    return CreateProcessW(argv[first], line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                          &startup, &started) != 0;
}

// Waits until a name in `folder` has ".korvane-" in it, or the process ends.
bool awaitTemporaryFile(const std::wstring& folder, HANDLE process) {
    const std::wstring pattern = folder + L"\\.*.korvane-*";
    while (WaitForSingleObject(process, 0) == WAIT_TIMEOUT) {
        WIN32_FIND_DATAW found;
        const HANDLE search = FindFirstFileW(pattern.c_str(), &found);
        if (search != INVALID_HANDLE_VALUE) {
            FindClose(search);
            return true;
        }
        Sleep(1);
    }
    return false;
}

}  // namespace

int wmain(int argc, wchar_t* argv[]) {
    if (argc < 4) {
        return 2;
    }
    const std::wstring mode = argv[1];
    PROCESS_INFORMATION started = {};
    if (mode == L"hold") {
        const HANDLE held = CreateFileW(argv[2], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                        nullptr, OPEN_EXISTING, 0, nullptr);
        if (held == INVALID_HANDLE_VALUE || !start(argc, argv, 3, started)) {
            return 2;
        }
        WaitForSingleObject(started.hProcess, INFINITE);
        CloseHandle(held);
    } else if (mode == L"move-folder" && argc >= 5) {
        if (!start(argc, argv, 4, started)) {
            return 2;
        }
        if (awaitTemporaryFile(argv[2], started.hProcess)) {
            const bool moved = MoveFileW(argv[2], argv[3]) != 0;
            std::printf("folder %s\n", moved ? "moved" : "kept");
        }
        WaitForSingleObject(started.hProcess, INFINITE);
    } else {
        return 2;
    }
    DWORD status = 0;
    GetExitCodeProcess(started.hProcess, &status);
    std::printf("status %lu\n", status);
    return 0;
}
