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
//   other_program.exe stop-at FUNCTION ACTION KORVANE.EXE ARGS...
//   other_program.exe stop-after FUNCTION ACTION KORVANE.EXE ARGS...
//       stops korvane.exe, as a debugger does, at the first call of FUNCTION
//       (kernel32's, or MODULE!FUNCTION), or once that call returns, prints
//       "stopped", and then ends it by ACTION: ctrl-c, a Ctrl+C as Windows
//       sends it (a thread of korvane's own at CtrlRoutine), or kill,
//       TerminateProcess; "never stopped" when the call never came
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
bool start(int argc, wchar_t* argv[], int first, PROCESS_INFORMATION& started, DWORD flags = 0) {
    std::wstring line = L"korvane.exe";
    for (int i = first + 1; i < argc; ++i) {
        line += L" \"" + std::wstring(argv[i]) + L"\"";
    }
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    return CreateProcessW(argv[first], line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                          &startup, &started) != 0;
}

// The address of `function`, "NAME" (kernel32's) or "MODULE!NAME", which
// Wine and Windows map at one address in every process.
BYTE* addressOf(const std::wstring& function) {
    const std::size_t bang = function.find(L'!');
    const std::wstring module = bang == std::wstring::npos ? L"kernel32" : function.substr(0, bang);
    const std::wstring wide = bang == std::wstring::npos ? function : function.substr(bang + 1);
    const std::string name(wide.begin(), wide.end());
    const HMODULE loaded = LoadLibraryW(module.c_str());
    return loaded == nullptr ? nullptr
                             : reinterpret_cast<BYTE*>(GetProcAddress(loaded, name.c_str()));
}

// A breakpoint at `at` in `process`: the byte it replaced.
bool setBreakpoint(HANDLE process, BYTE* at, BYTE& replaced) {
    const BYTE trap = 0xCC;
    return ReadProcessMemory(process, at, &replaced, 1, nullptr) != 0 &&
           WriteProcessMemory(process, at, &trap, 1, nullptr) != 0 &&
           FlushInstructionCache(process, at, 1) != 0;
}

// Takes the breakpoint at `at` away and sets `thread` back to run the
// instruction it stood for; returns the thread's stack pointer.
DWORD64 clearBreakpoint(HANDLE process, HANDLE thread, BYTE* at, BYTE replaced) {
    (void)WriteProcessMemory(process, at, &replaced, 1, nullptr);
    (void)FlushInstructionCache(process, at, 1);
    CONTEXT context = {};
    context.ContextFlags = CONTEXT_CONTROL;
    (void)GetThreadContext(thread, &context);
    context.Rip = reinterpret_cast<DWORD64>(at);
    (void)SetThreadContext(thread, &context);
    return context.Rsp;
}

// Runs korvane.exe under a debugger of this program's own, stops it at the
// first call of `function` (or once it returns) and ends it by `action`.
bool stopAndEnd(const std::wstring& function, bool afterReturn, const std::wstring& action,
                int argc, wchar_t* argv[], int first, PROCESS_INFORMATION& started) {
    BYTE* at = addressOf(function);
    if (at == nullptr || !start(argc, argv, first, started, DEBUG_ONLY_THIS_PROCESS)) {
        return false;
    }
    bool armed = false, returning = false, stopped = false;
    BYTE replaced = 0;
    DEBUG_EVENT event = {};
    while (WaitForDebugEvent(&event, INFINITE) != 0) {
        DWORD continuation = DBG_CONTINUE;
        if (event.dwDebugEventCode == CREATE_PROCESS_DEBUG_EVENT) {
            CloseHandle(event.u.CreateProcessInfo.hFile);
        } else if (event.dwDebugEventCode == LOAD_DLL_DEBUG_EVENT) {
            CloseHandle(event.u.LoadDll.hFile);
        } else if (event.dwDebugEventCode == EXIT_PROCESS_DEBUG_EVENT) {
            (void)ContinueDebugEvent(event.dwProcessId, event.dwThreadId, DBG_CONTINUE);
            break;
        } else if (event.dwDebugEventCode == EXCEPTION_DEBUG_EVENT) {
            const EXCEPTION_RECORD& exception = event.u.Exception.ExceptionRecord;
            const bool ours = exception.ExceptionCode == EXCEPTION_BREAKPOINT &&
                              exception.ExceptionAddress == at && armed;
            if (exception.ExceptionCode == EXCEPTION_BREAKPOINT && !armed) {
                armed = setBreakpoint(started.hProcess, at, replaced);  // the loader's own
            } else if (ours) {
                const HANDLE thread = OpenThread(THREAD_ALL_ACCESS, FALSE, event.dwThreadId);
                const DWORD64 stack = clearBreakpoint(started.hProcess, thread, at, replaced);
                CloseHandle(thread);
                if (afterReturn && !returning) {
                    DWORD64 back = 0;
                    (void)ReadProcessMemory(started.hProcess, reinterpret_cast<void*>(stack), &back,
                                            sizeof back, nullptr);
                    at = reinterpret_cast<BYTE*>(back);
                    returning = setBreakpoint(started.hProcess, at, replaced);
                } else {
                    stopped = true;
                }
            } else if (exception.ExceptionCode != EXCEPTION_BREAKPOINT) {
                continuation = DBG_EXCEPTION_NOT_HANDLED;
            }
        }
        if (stopped) {
            std::printf("stopped\n");
            (void)std::fflush(stdout);
            if (action == L"kill") {
                (void)TerminateProcess(started.hProcess, 1);
                (void)ContinueDebugEvent(event.dwProcessId, event.dwThreadId, continuation);
                stopped = false;
                at = nullptr;
                continue;
            }
            // A Ctrl+C as Windows sends one, on a thread of its own, while
            // the run stands at the call; then it goes on undebugged.
            using Routine = LPTHREAD_START_ROUTINE;
            const auto ctrl = reinterpret_cast<Routine>(
                reinterpret_cast<void*>(addressOf(L"kernelbase!CtrlRoutine")));
            (void)DebugSetProcessKillOnExit(FALSE);
            (void)ContinueDebugEvent(event.dwProcessId, event.dwThreadId, continuation);
            (void)DebugActiveProcessStop(started.dwProcessId);
            if (ctrl == nullptr ||
                CreateRemoteThread(started.hProcess, nullptr, 0, ctrl,
                                   reinterpret_cast<void*>(static_cast<ULONG_PTR>(CTRL_C_EVENT)), 0,
                                   nullptr) == nullptr) {
                (void)TerminateProcess(started.hProcess, 2);
            }
            WaitForSingleObject(started.hProcess, INFINITE);
            return true;
        }
        (void)ContinueDebugEvent(event.dwProcessId, event.dwThreadId, continuation);
    }
    if (at != nullptr) {
        std::printf("never stopped\n");
    }
    WaitForSingleObject(started.hProcess, INFINITE);
    return true;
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
    } else if ((mode == L"stop-at" || mode == L"stop-after") && argc >= 5) {
        if (!stopAndEnd(argv[2], mode == L"stop-after", argv[3], argc, argv, 4, started)) {
            return 2;
        }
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
