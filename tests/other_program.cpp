// A Windows helper of the tests: another program at work beside korvane.exe,
// in the same Windows (Wine's server sees both), which Linux's own calls
// can't stand in for. It starts korvane.exe with the rest of its arguments
// and does one of these meanwhile:
//
//   other_program.exe hold FILE KORVANE.EXE ARGS...
//       holds FILE open for reading, sharing reading and writing but not
//       deletion, for the whole run, as an editor or cmd.exe's 2> does
//   other_program.exe hold-sharing-all FILE KORVANE.EXE ARGS...
//       the same, sharing everything, as a log viewer or an indexer does
//   other_program.exe hold-with ACCESS FILE KORVANE.EXE ARGS...
//       holds FILE open with the access ACCESS (hexadecimal: 80 to read its
//       attributes, as Explorer and indexers do; 0; 20000 READ_CONTROL;
//       100000 SYNCHRONIZE), sharing reading and writing
//   other_program.exe read-temporary FOLDER KORVANE.EXE ARGS...
//       once korvane's temporary file shows in FOLDER, tries to open it for
//       reading, and prints "temporary read" or "temporary kept"
//   other_program.exe temporary-security FOLDER KORVANE.EXE ARGS...
//       once korvane's temporary file shows in FOLDER, prints its access
//       control list as "temporary D:..." (SDDL)
//   other_program.exe security FILE
//       prints FILE's access control list as "D:..." (SDDL)
//   other_program.exe set-security FILE SDDL
//       gives FILE the access control list SDDL (its "D:" part)
//   other_program.exe move-folder WATCHED FOLDER NEW KORVANE.EXE ARGS...
//       once korvane's temporary file shows in WATCHED, tries to rename
//       FOLDER (WATCHED or a folder above it) to NEW, and prints "folder
//       moved" or "folder kept"
//
// Prints korvane's exit status in the line "status N"; exits 0, or 2 when
// something could not be done.

#include <windows.h>

// After windows.h, which defines what it needs.
#include <sddl.h>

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

// Prints the access control list of `path` in SDDL after `prefix`; false
// when it can't be read.
bool printSecurity(const wchar_t* path, const char* prefix) {
    static unsigned char descriptor[64 * 1024];
    DWORD needed = 0;
    wchar_t* text = nullptr;
    if (GetFileSecurityW(path, DACL_SECURITY_INFORMATION, descriptor, sizeof descriptor, &needed) ==
            0 ||
        ConvertSecurityDescriptorToStringSecurityDescriptorW(
            descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr) == 0) {
        return false;
    }
    std::printf("%s%ls\n", prefix, text);
    LocalFree(text);
    return true;
}

}  // namespace

int wmain(int argc, wchar_t* argv[]) {
    if (argc < 3) {
        return 2;
    }
    const std::wstring mode = argv[1];
    if (mode == L"security") {
        return printSecurity(argv[2], "") ? 0 : 2;
    }
    if (mode == L"set-security" && argc >= 4) {
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        const bool set = ConvertStringSecurityDescriptorToSecurityDescriptorW(
                             argv[3], SDDL_REVISION_1, &descriptor, nullptr) != 0 &&
                         SetFileSecurityW(argv[2], DACL_SECURITY_INFORMATION, descriptor) != 0;
        LocalFree(descriptor);
        return set ? 0 : 2;
    }
    if (argc < 4) {
        return 2;
    }
    PROCESS_INFORMATION started = {};
    if (mode == L"hold-with" && argc >= 5) {
        const DWORD access = static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 16));
        const HANDLE held = CreateFileW(argv[3], access, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                        nullptr, OPEN_EXISTING, 0, nullptr);
        if (held == INVALID_HANDLE_VALUE || !start(argc, argv, 4, started)) {
            return 2;
        }
        WaitForSingleObject(started.hProcess, INFINITE);
        CloseHandle(held);
    } else if (mode == L"hold" || mode == L"hold-sharing-all") {
        const DWORD sharing = mode == L"hold"
                                  ? FILE_SHARE_READ | FILE_SHARE_WRITE
                                  : FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
        const HANDLE held =
            CreateFileW(argv[2], GENERIC_READ, sharing, nullptr, OPEN_EXISTING, 0, nullptr);
        if (held == INVALID_HANDLE_VALUE || !start(argc, argv, 3, started)) {
            return 2;
        }
        WaitForSingleObject(started.hProcess, INFINITE);
        CloseHandle(held);
    } else if (mode == L"temporary-security") {
        if (!start(argc, argv, 3, started)) {
            return 2;
        }
        if (awaitTemporaryFile(argv[2], started.hProcess)) {
            WIN32_FIND_DATAW found;
            const std::wstring folder = argv[2];
            const HANDLE search = FindFirstFileW((folder + L"\\.*.korvane-*").c_str(), &found);
            if (search != INVALID_HANDLE_VALUE) {
                FindClose(search);
                (void)printSecurity((folder + L"\\" + found.cFileName).c_str(), "temporary ");
            }
        }
        WaitForSingleObject(started.hProcess, INFINITE);
    } else if (mode == L"read-temporary") {
        if (!start(argc, argv, 3, started)) {
            return 2;
        }
        if (awaitTemporaryFile(argv[2], started.hProcess)) {
            WIN32_FIND_DATAW found;
            const std::wstring folder = argv[2];
            const HANDLE search = FindFirstFileW((folder + L"\\.*.korvane-*").c_str(), &found);
            bool read = false;
            if (search != INVALID_HANDLE_VALUE) {
                FindClose(search);
                const HANDLE opened =
                    CreateFileW((folder + L"\\" + found.cFileName).c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
                read = opened != INVALID_HANDLE_VALUE;
                if (read) {
                    CloseHandle(opened);
                }
            }
            std::printf("temporary %s\n", read ? "read" : "kept");
        }
        WaitForSingleObject(started.hProcess, INFINITE);
    } else if (mode == L"move-folder" && argc >= 6) {
        if (!start(argc, argv, 5, started)) {
            return 2;
        }
        if (awaitTemporaryFile(argv[2], started.hProcess)) {
            const bool moved = MoveFileW(argv[3], argv[4]) != 0;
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
