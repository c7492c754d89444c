// The harness's definitions: starting korvane as a child process with the
// settings a case asks for, collecting what it printed and how it ended, and
// watching its folder to stop it at a chosen moment.

#include "harness.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#include "bitwise_crc.h"

// Runs the program under test as a child process and reports what it printed and how it ended.
// Each case gets its own folder; spawn builds the command, forks, and has prepareChild apply the
// requested settings before exec. The parent keeps the pid and the reading ends of the pipes,
// which finish empties before it reaps the child. Helpers that stop or hold a run rely on inotify,
// so their FolderWatch must exist before the spawn. Around these stand builders of expected
// output, checks of what the build and machine allow, and helpers for ownership and attributes.
std::uint16_t bitwiseCrc(const std::string& data) {
    return bitwiseCrc(reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

std::string hexOf(std::uint16_t crc) {
    const char* digits = "0123456789ABCDEF";
    std::string hex = "0x";
    // Shifts of 12, 8, 4 and 0 take the highest digit first and keep leading zeros: 0x0A3F gives
    // "0x0A3F", not "0xA3F".
    for (int shift = 12; shift >= 0; shift -= 4) {
        hex += digits[(crc >> shift) & 0xF];
    }
    return hex;
}

std::string crcLine(const std::string& input, std::uint16_t crc) {
    return "CRC16 of file '" + input + "' is " + hexOf(crc) + "\n";
}

std::string prepared(const std::string& field, std::uint16_t crc, const std::string& payload) {
    // The CRC goes in high byte first: 0x1234 is stored as 0x12, then 0x34. The casts append
    // single characters, not numbers.
    return field + static_cast<char>(crc >> 8) + static_cast<char>(crc & 0xFF) + payload;
}

std::string randomBytes(std::size_t size, unsigned seed) {
    // The engine is seeded by the argument alone, so the same size and seed give the same bytes on
    // each call and a failing case can be repeated.
    std::mt19937 engine(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    std::string data(size, '\0');
    for (char& c : data) {
        c = static_cast<char>(byte(engine));
    }
    return data;
}

const char* binaryUnderTest() {
    const char* binary = std::getenv("KORVANE_BINARY");
    // A variable set to the empty string counts as unset, and the path compiled into the suite is
    // used.
    return binary && *binary ? binary : KORVANE_BINARY;
}

std::string checkerUnderTest() {
    const fs::path binary = binaryUnderTest();
    // The checker is looked for beside the program under test and takes over its extension:
    // b/korvane.exe leads to b/korvane-check.exe.
    return (binary.parent_path() / ("korvane-check" + binary.extension().string())).string();
}

std::string prepareUnderTest() {
    const fs::path binary = binaryUnderTest();
    return (binary.parent_path() / ("korvane-prepare" + binary.extension().string())).string();
}

bool testingWindowsBuild() {
    const std::string binary = binaryUnderTest();
    // The length test comes first because size() - 4 is unsigned and would wrap round for a
    // shorter path.
    return binary.size() > 4 && binary.compare(binary.size() - 4, 4, ".exe") == 0;
}

const char* launcher() {
    const char* name = std::getenv("KORVANE_LAUNCHER");
    return name != nullptr ? name : "";
}

bool testingUnderQemu() {
    return std::string(launcher()).find("qemu-") != std::string::npos;
}

bool testingNativeBuild() {
    // The path is compared as text, so the same binary spelled another way counts as not native,
    // and so does a run through any launcher.
    return std::string(binaryUnderTest()) == KORVANE_BINARY && *launcher() == '\0';
}

bool testingSanitizedBuild() {
#ifdef KORVANE_SANITIZED
    // The macro is fixed when the harness is compiled, so it can speak only for the binary built
    // along with it, not for one chosen by KORVANE_BINARY.
    return testingNativeBuild();
#else
    return false;
#endif
}

bool foldersCanBeHidden() {
    // Tried once and remembered. The trial runs in a forked child because unshare would otherwise
    // move the test process itself into a new mount namespace.
    static const bool can = [] {
        const pid_t pid = fork();
        if (pid == 0) {
            // Marking the mounts private keeps what is mounted later from spreading back to the
            // parent namespace. _exit leaves the copied stdio buffers and exit handlers of the
            // test process alone.
            _exit(unshare(CLONE_NEWNS) == 0 &&
                          mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0
                      ? 0
                      : 1);
        }
        int status = 0;
        // pid > 0 must be tested first: after a failed fork, waitpid(-1) would wait for any child
        // of the suite.
        return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
               WEXITSTATUS(status) == 0;
    }();
    return can;
}

bool runningAsRoot() {
    return geteuid() == 0;
}

std::string needsLinuxBuild(const std::string& what) {
    // As in the other needs... functions, an empty string means that nothing is missing; any other
    // text is the reason to skip.
    return testingWindowsBuild()
               ? "needs a Linux build, for " + what + " (testing " + binaryUnderTest() + ")"
               : "";
}

std::string needsWindowsBuild() {
    // The same text for every build, so that the skips of a run group as one.
    return testingWindowsBuild() ? ""
                                 : "needs the Windows build under Wine: they run by "
                                   "ctest --preset windows (CONTRIBUTING.md)";
}

std::string needsRoot(const std::string& toDo) {
    return runningAsRoot() ? "" : "needs root, to " + toDo;
}

std::string needsFaultShim() {
    return testingNativeBuild() ? ""
                                : std::string(
                                      "needs the fault shim, which only the native build "
                                      "takes (testing ") +
                                      binaryUnderTest() + ")";
}

std::string needsProgram(const std::string& program, const std::string& package) {
    // The name reaches the shell unquoted, so it must be a plain command word.
    const std::string found = "command -v " + program + " >/dev/null 2>&1";
    return std::system(found.c_str()) == 0
               ? ""
               : program + " is missing (apt-get install " + package + ")";
}

std::string firstMissing(std::initializer_list<std::string> reasons) {
    // The order of the list decides which reason is reported. All reasons are worked out before
    // the call, so a later needsProgram runs its shell even when an earlier reason already holds.
    for (const std::string& reason : reasons) {
        if (!reason.empty()) {
            return reason;
        }
    }
    return "";
}

// qemu-user from version 10 keeps the first two real-time signals of the
// program it runs for itself (SIGRTMIN is ignored, SIGRTMIN+1 ends it by
// SIGABRT): qemu's own behaviour, not the program's.
bool qemuKeepsTheFirstRealTimeSignals() {
    static const bool keeps = [] {
        if (!testingUnderQemu()) {
            return false;
        }
        // Only the launcher's first word is the program: "qemu-arm -L /lib" gives "qemu-arm".
        // Without a space, find returns npos and substr takes the whole text.
        const std::string program =
            std::string(launcher()).substr(0, std::string(launcher()).find(' '));
        // A first line such as "qemu-arm version 10.0.2" sets major to 10. If the command fails or
        // prints something else, major stays 0 and the answer is false.
        std::FILE* version = popen((program + " --version 2>/dev/null").c_str(), "r");
        int major = 0;
        if (version != nullptr) {
            (void)std::fscanf(version, "qemu-%*s version %d", &major);
            (void)pclose(version);
        }
        return major >= 10;
    }();
    return keeps;
}

std::vector<int> endingSignals() {
    // Signals whose default action ends the process. SIGKILL, SIGPIPE and SIGXFSZ have that
    // default too but are not in the list.
    std::vector<int> signals = {SIGHUP,  SIGINT,    SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,
                                SIGFPE,  SIGUSR1,   SIGSEGV, SIGUSR2, SIGALRM, SIGTERM, SIGSTKFLT,
                                SIGXCPU, SIGVTALRM, SIGPROF, SIGSYS,  SIGIO,   SIGPWR};
    // SIGRTMIN and SIGRTMAX are asked of the C library at run time, which keeps some real-time
    // signals for itself, so the range can't be written as constants.
    const int first = qemuKeepsTheFirstRealTimeSignals() ? SIGRTMIN + 2 : SIGRTMIN;
    for (int number = first; number <= SIGRTMAX; ++number) {
        signals.push_back(number);
    }
    return signals;
}

std::string windowsPath(const fs::path& path) {
    // Wine shows the root folder as drive Z:, so /tmp/a becomes Z:\tmp\a. The path must be
    // absolute, or the result would be relative to the drive's current folder.
    std::string windows = "Z:" + path.string();
    std::replace(windows.begin(), windows.end(), '/', '\\');
    return windows;
}

::testing::AssertionResult preparedAsExpected(const Result& r, const std::string& input,
                                              const std::string& written, const std::string& field,
                                              std::uint16_t crc, const std::string& payload) {
    // The checks go from status to printed text to bytes, and the first mismatch is the one
    // reported. If the last message shows two equal sizes, the contents differ.
    if (r.status != statusSuccess) {
        return ::testing::AssertionFailure() << "status " << r.status << ", printed " << r.out;
    }
    if (r.out != crcLine(input, crc) + success) {
        return ::testing::AssertionFailure() << "printed " << r.out;
    }
    if (written != prepared(field, crc, payload)) {
        return ::testing::AssertionFailure()
               << "the output holds " << written.size() << " bytes, not the " << payload.size() + 10
               << " expected";
    }
    return ::testing::AssertionSuccess();
}

SpawnOptions withLimit(int resource, rlim_t value, SpawnOptions options) {
    // The options come in by value, so the caller's own stay as they were and calls can be nested,
    // one taking the result of another.
    options.limits.emplace_back(resource, value);
    return options;
}

SpawnOptions withFaults(std::vector<std::string> faults, SpawnOptions options) {
    options.faults.insert(options.faults.end(), faults.begin(), faults.end());
    return options;
}

std::string fault(const std::string& call, int error, int nth) {
    // With call "X", error 28 and nth 3 this gives KORVANE_FAULT_X=28@3; nth 0 leaves out the
    // "@3". prepareChild later splits the text at its first "=".
    return "KORVANE_FAULT_" + call + "=" + std::to_string(error) +
           (nth != 0 ? "@" + std::to_string(nth) : "");
}

std::string raiseAfter(const std::string& moment, int signal) {
    // BEFORE_IN_PLACE is the one moment whose variable has no AFTER in its name. The result has
    // the same NAME=value form as fault(), so it can go into the same list.
    const std::string variable =
        moment == "BEFORE_IN_PLACE" ? "KORVANE_RAISE_" + moment : "KORVANE_RAISE_AFTER_" + moment;
    return variable + "=" + std::to_string(signal);
}

// Set by a call when the program starts. The order of such initializers between source files is
// not fixed, so another file's static initializer must not read it.
const std::string namedTemporaryFile = fault("TMPFILE", EOPNOTSUPP);

bool mountOverlay(const fs::path& lower, const fs::path& layers, const fs::path& merged) {
    for (const fs::path& folder : {lower, layers, merged}) {
        fs::create_directories(folder);
    }
    // Overlayfs needs its upper and work folders on one file system, so a single tmpfs holds both.
    // They are created after this mount, which would otherwise hide them.
    if (mount("none", layers.c_str(), "tmpfs", 0, nullptr) != 0) {
        return false;
    }
    fs::create_directory(layers / "upper");
    fs::create_directory(layers / "work");
    const std::string options = "lowerdir=" + lower.string() +
                                ",upperdir=" + (layers / "upper").string() +
                                ",workdir=" + (layers / "work").string();
    // On failure the tmpfs is taken away again. On success both mounts stay, and the caller has to
    // undo them before the folders can be removed.
    if (mount("overlay", merged.c_str(), "overlay", 0, options.c_str()) != 0) {
        (void)umount(layers.c_str());
        return false;
    }
    return true;
}

void Korvane::SetUp() {
    // A wrong KORVANE_BINARY fails each case at once, not after it sits
    // out its timeout waiting for a child that never started.
    const char* binary = binaryUnderTest();
    // A launcher only has to read the program; without one the program must be executable itself.
    ASSERT_EQ(access(binary, *launcher() != '\0' ? R_OK : X_OK), 0)
        << "no program to test at " << binary << " (KORVANE_BINARY)";
    // mkdtemp replaces the X's in place, so it needs a writable buffer, and afterwards pattern
    // holds the real path.
    std::string pattern = (fs::temp_directory_path() / "korvane-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
}

void Korvane::TearDown() {
    // With an error code remove_all doesn't throw for file system errors, so a folder that can't
    // be removed doesn't fail the case.
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    if (!sharedCopy.empty()) {
        fs::remove_all(sharedCopy, ignored);
    }
}

// The build folder may be one only root can enter: the other user runs a
// copy from a folder anyone can read.
SpawnOptions Korvane::asUser(uid_t user) {
    const fs::path binary = fs::path(binaryUnderTest()).filename();
    // The copy is made at the first call in a case and shared by later ones; TearDown removes it.
    if (sharedCopy.empty()) {
        std::string shared = (fs::temp_directory_path() / "korvane-binary-XXXXXX").string();
        EXPECT_NE(mkdtemp(shared.data()), nullptr);
        sharedCopy = shared;
        // mkdtemp makes the folder with mode 0700, which would keep the other user out.
        fs::permissions(sharedCopy, fs::perms(0755));
        fs::copy_file(binaryUnderTest(), sharedCopy / binary);
        fs::permissions(sharedCopy / binary, fs::perms(0755));
        fs::copy_file(KORVANE_FAULT_SHIM, sharedCopy / "fault_shim.so");
        fs::permissions(sharedCopy / "fault_shim.so", fs::perms(0755));
    }
    SpawnOptions options;
    options.user = user;
    options.binary = (sharedCopy / binary).string();
    options.shim = (sharedCopy / "fault_shim.so").string();
    return options;
}

void Korvane::put(const std::string& name, const std::string& bytes) const {
    std::ofstream(at(name), std::ios::binary) << bytes;
}

std::string Korvane::get(const std::string& name) const {
    std::ifstream file(at(name), std::ios::binary);
    // A file that can't be opened reads as empty, just like an empty one; names() tells the two
    // apart.
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::vector<std::string> Korvane::names() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir)) {
        found.push_back(entry.path().filename().string());
    }
    // The folder is listed in no fixed order, so the names are sorted for comparison. Hidden files
    // are included, which lets a case see a temporary file left behind.
    std::sort(found.begin(), found.end());
    return found;
}

namespace {

// The environment variable's value; empty where it is unset.
std::string environmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// In a forked child: gives it the standard streams, descriptors, limits,
// users and environment `options` ask for. False when one can't be had.
bool prepareChild(const SpawnOptions& options, int out, int err) {
    // stdoutFile wins over stdoutFd, and the pipe is used when neither is given. spawn has already
    // entered the case's folder, so relative names are resolved there, and files are opened before
    // the user changes.
    int stdoutFd = options.stdoutFd >= 0 ? options.stdoutFd : out;
    if (!options.stdoutFile.empty()) {
        const int mode = options.stdoutAppends ? O_APPEND : O_TRUNC;
        stdoutFd = open(options.stdoutFile.c_str(), O_WRONLY | O_CREAT | mode, 0644);
    }
    if (!options.stdinFile.empty()) {
        const int stdinFd = open(options.stdinFile.c_str(), O_RDONLY);
        if (stdinFd < 0 || dup2(stdinFd, STDIN_FILENO) < 0) {
            return false;
        }
    }
    // With stderrToStdout both streams share one open file and its offset, so their output lands
    // in the order it was written.
    const int stderrFd = options.stderrToStdout  ? stdoutFd
                         : options.stderrFd >= 0 ? options.stderrFd
                                                 : err;
    // A failed open of stdoutFile shows up here as a negative descriptor. The copies dup2 makes
    // survive exec, though the pipe ends themselves are close-on-exec.
    if (stdoutFd < 0 || dup2(stdoutFd, STDOUT_FILENO) < 0 || dup2(stderrFd, STDERR_FILENO) < 0) {
        return false;
    }
    // Closing comes after the dup2 calls, which would open these numbers again.
    for (const int closed : options.closedStreams) {
        (void)close(closed);
    }
    // Only the standard streams and the descriptor asked for, so that a
    // limit on open files counts korvane's own.
    for (int fd = 3; fd < 1024; ++fd) {
        if (fd != options.inheritFd) {
            (void)close(fd);
        }
    }
    // Clears the close-on-exec flag, without which exec would close the descriptor the case wants
    // inherited.
    if (options.inheritFd >= 0 && fcntl(options.inheritFd, F_SETFD, 0) != 0) {
        return false;
    }
    // SIGXFSZ stays at its default: korvane must turn it into a write error.
    for (const auto& [resource, value] : options.limits) {
        // Soft and hard limits are set alike, so a child without privileges can't raise its own.
        // This comes before the change of user, while raising a hard limit may still be permitted.
        const rlimit limit{value, value};
        if (setrlimit(resource, &limit) != 0) {
            return false;
        }
    }
    if (options.umask >= 0) {
        (void)::umask(static_cast<mode_t>(options.umask));
    }
    // Every signal at its default and none blocked, as a fresh shell leaves
    // them, whatever the suite was started with (`&` and nohup ignore SIGINT,
    // SIGQUIT or SIGHUP), but for the one a case asks to ignore.
    sigset_t none;
    sigemptyset(&none);
    // The signal mask and ignored signals pass through exec, so both must be reset here and not
    // left to the new program.
    if (sigprocmask(SIG_SETMASK, &none, nullptr) != 0) {
        return false;
    }
    for (int number = 1; number < NSIG; ++number) {
        if (number != SIGKILL && number != SIGSTOP) {
            (void)signal(number, SIG_DFL);  // the C library refuses its own: they stay as they are
        }
    }
    // Must follow the loop, which would set the signal back to its default.
    if (options.ignoredSignal != 0 && signal(options.ignoredSignal, SIG_IGN) == SIG_ERR) {
        return false;
    }
    // Only this run sees the empty folders.
    if (!options.hiddenFolders.empty() &&
        (unshare(CLONE_NEWNS) != 0 ||
         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)) {
        return false;
    }
    for (const std::string& folder : options.hiddenFolders) {
        // An empty tmpfs covers the folder's contents. Mounting needs root's rights, so this too
        // comes before the change of user.
        if (mount("none", folder.c_str(), "tmpfs", 0, nullptr) != 0) {
            return false;
        }
    }
    // User 0 without an effective user means no change. An effective user alone still leads here,
    // giving real user 0 with other effective rights.
    if (options.user != 0 || options.effectiveUser) {
        const uid_t effective = options.effectiveUser.value_or(options.user);
        // Groups first, user last: once the user is no longer root, the process may not change its
        // groups. The user's number also serves as the group's, and the saved ids follow the
        // effective ones.
        if (setgroups(options.groups.size(), options.groups.data()) != 0 ||
            setresgid(options.user, effective, effective) != 0 ||
            setresuid(options.user, effective, effective) != 0) {
            return false;
        }
    }
    for (const auto& [name, value] : options.environment) {
        if (setenv(name.c_str(), value.c_str(), 1) != 0) {
            return false;
        }
    }
    // A sanitizer build takes SIGSEGV, SIGBUS and SIGFPE for its own report
    // and ends with its exit code, where the suite sends them to see the run
    // end by them; its checks of every access stay.
    const std::string signalsLeftAlone = ":handle_segv=0:handle_sigbus=0:handle_sigfpe=0";
    // Read after the case's environment is set, so its own sanitizer options are kept. These are
    // appended because a later setting of the same flag wins.
    std::string asan = environmentValue("ASAN_OPTIONS") + signalsLeftAlone;
    const std::string ubsan = environmentValue("UBSAN_OPTIONS") + signalsLeftAlone;
    if (!options.faults.empty()) {
        // A sanitizer build wants its runtime first; the shim only
        // wraps calls it doesn't intercept.
        asan += ":verify_asan_link_order=0";
        // The preload takes effect at exec, so the forked test code runs without it while the
        // launcher or program started next gets it. A run by another user needs the copy from
        // asUser.
        const std::string shim = options.shim.empty() ? KORVANE_FAULT_SHIM : options.shim;
        if (setenv("LD_PRELOAD", shim.c_str(), 1) != 0) {
            return false;
        }
        for (const std::string& fault : options.faults) {
            // Each entry must hold a "=": the text before the first one is the variable's name,
            // the rest its value.
            const std::size_t equals = fault.find('=');
            if (setenv(fault.substr(0, equals).c_str(), fault.substr(equals + 1).c_str(), 1) != 0) {
                return false;
            }
        }
    }
    if (setenv("ASAN_OPTIONS", asan.c_str(), 1) != 0 ||
        setenv("UBSAN_OPTIONS", ubsan.c_str(), 1) != 0) {
        return false;
    }
    // Wine turns arguments and file names into UTF-16 by the locale's
    // character set, which must then be UTF-8, as the names here are (a
    // case may ask for another locale of UTF-8, for its ANSI code page).
    const bool localeAsked =
        std::any_of(options.environment.begin(), options.environment.end(),
                    [](const auto& variable) { return variable.first == "LC_ALL"; });
    // This is the result of the whole preparation: true at once for a Linux build or a locale
    // already asked for, otherwise whether setting LC_ALL worked.
    return !testingWindowsBuild() || localeAsked || setenv("LC_ALL", "C.UTF-8", 1) == 0;
}

}  // namespace

Child Korvane::spawn(const std::vector<std::string>& args, const SpawnOptions& options) const {
    std::vector<std::string> command;
    // The launcher is split at white space with no regard to quotes, so none of its words can
    // contain a space. An empty launcher adds nothing.
    std::istringstream launcherWords(launcher());
    for (std::string word; launcherWords >> word;) {
        command.push_back(word);
    }
    command.emplace_back(options.binary.empty() ? binaryUnderTest() : options.binary);
    command.insert(command.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(command.size() + 1);
    for (auto& word : command) {
        // argv points into the strings of command, so command must not change from here on. All of
        // this is built before the fork, leaving the child little to do.
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    int out[2];
    int err[2];
    // Close-on-exec keeps stray copies of the pipe ends out of started programs; a writing end
    // left open elsewhere would keep drain from ever seeing the end.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2";
        return {};
    }
    const pid_t pid = fork();
    if (pid == 0) {
        // A child that can't be prepared ends with 126 and one that can't be started with 127, as
        // in a shell. finish reports them as ordinary exit statuses.
        if (chdir(dir.c_str()) != 0 || !prepareChild(options, out[1], err[1])) {
            _exit(126);
        }
        execvp(argv[0], argv.data());
        _exit(127);
    }
    // The parent has to drop its writing ends, or drain would wait for ever on a pipe it holds
    // open itself.
    close(out[1]);
    close(err[1]);
    // When output goes elsewhere nothing will arrive in this pipe. The -1 tells finish to leave
    // out.
    if (!options.stdoutFile.empty() || options.stdoutFd >= 0) {
        close(out[0]);
        out[0] = -1;
    }
    return {pid, out[0], err[0]};
}

std::string Korvane::drain(int fd) {
    std::string text;
    char chunk[65536];
    ssize_t got;
    // Reads until the last writer has closed its end. An interrupted read is tried again; another
    // error ends the text as the end of the stream does.
    while ((got = read(fd, chunk, sizeof chunk)) > 0 || (got < 0 && errno == EINTR)) {
        if (got > 0) {
            text.append(chunk, static_cast<std::size_t>(got));
        }
    }
    close(fd);
    return text;
}

Result Korvane::finish(Child child) {
    Result result;
    if (child.stdoutFd >= 0) {
        result.out = drain(child.stdoutFd);
    }
    result.err = drain(child.stderrFd);
    int status = 0;
    // Waiting comes after the draining: a child with more output than a pipe holds blocks in its
    // write and would never end.
    waitpid(child.pid, &status, 0);
    // A run that exits with 3 gives status 3 and signal 0; one ended by SIGTERM gives status -1
    // and signal 15.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    if (testingWindowsBuild()) {  // a Windows console line ends in CR LF
        for (std::string* text : {&result.out, &result.err}) {
            std::string lines;
            for (std::size_t i = 0; i < text->size(); ++i) {
                // Only a CR directly before an LF is dropped: "a\r\n" becomes "a\n", while a lone
                // CR stays and can still fail a comparison.
                if (!((*text)[i] == '\r' && i + 1 < text->size() && (*text)[i + 1] == '\n')) {
                    lines += (*text)[i];
                }
            }
            *text = lines;
        }
    }
    return result;
}

Result Korvane::run(const std::vector<std::string>& args, const SpawnOptions& options) const {
    return finish(spawn(args, options));
}

FolderWatch::FolderWatch(const fs::path& dir) : fd_(inotify_init1(IN_CLOEXEC)) {
    // Only these three kinds of event are queued, so await and seen can't find any other.
    // Subfolders are not watched.
    EXPECT_GE(inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_OPEN | IN_CLOSE_NOWRITE), 0);
}

FolderWatch::~FolderWatch() {
    close(fd_);
}

bool FolderWatch::await(std::uint32_t mask, const std::string& prefix, int times) const {
    alignas(inotify_event) char events[8192];
    pollfd ready{fd_, POLLIN, 0};
    // The ten seconds are for one silence, not the whole wait: each batch of events, matching or
    // not, starts them anew.
    while (poll(&ready, 1, 10000) == 1) {
        const ssize_t got = read(fd_, events, sizeof events);
        for (ssize_t at = 0; at < got;) {
            // Records vary in length: a fixed header, then len bytes of name padded with zeros.
            // The step below must add both parts to reach the next record.
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            // times is lowered only when everything before it holds, so it counts matching events
            // alone: with 2, the second match returns true. Events read in the same batch after it
            // are lost to later calls.
            if ((event->mask & mask) != 0 && event->len > 0 &&
                std::string(event->name).rfind(prefix, 0) == 0 && --times == 0) {
                return true;
            }
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    return false;
}

bool FolderWatch::seen(std::uint32_t mask, const std::string& prefix) const {
    alignas(inotify_event) char events[8192];
    pollfd ready{fd_, POLLIN, 0};
    bool found = false;
    // A zero timeout takes what is already queued and doesn't wait. The events are used up, so a
    // second call sees only newer ones.
    while (poll(&ready, 1, 0) == 1) {
        const ssize_t got = read(fd_, events, sizeof events);
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            found = found || ((event->mask & mask) != 0 && event->len > 0 &&
                              std::string(event->name).rfind(prefix, 0) == 0);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
        // A failed read takes nothing from the queue, so poll could report ready for ever; the
        // loop ends here instead.
        if (got <= 0) {
            break;
        }
    }
    return found;
}

std::vector<std::string> withoutTemporaryFiles(std::vector<std::string> found) {
    found.erase(std::remove_if(found.begin(), found.end(),
                               [](const std::string& name) {
                                   return name.find(".korvane-") != std::string::npos;
                               }),
                found.end());
    return found;
}

Result runStoppedMidCopy(const Korvane& test, const SpawnOptions& options,
                         const std::function<void(pid_t)>& act, const std::string& output) {
    // Made before the spawn, so that even the child's earliest events are queued.
    const FolderWatch watch(test.at(""));
    const Child child = test.spawn({"pw", "in.bin", output}, options);
    // The second opening of in.bin marks the copy pass. For the Windows build the sign is the
    // creation of the temporary file, whose name starts with a dot and the output's name.
    const bool copying = testingWindowsBuild() ? watch.await(IN_CREATE, "." + output + ".korvane-")
                                               : watch.await(IN_OPEN, "in.bin", 2);
    if (!copying) {
        ADD_FAILURE() << "the copy pass never began";
        (void)kill(child.pid, SIGKILL);
        return Korvane::finish(child);
    }
    // act runs between stop and continue, so it must not wait for the child to end. Without
    // SIGCONT, finish would wait on a stopped process.
    EXPECT_EQ(kill(child.pid, SIGSTOP), 0);
    act(child.pid);
    EXPECT_EQ(kill(child.pid, SIGCONT), 0);
    return Korvane::finish(child);
}

std::pair<Result, std::string> runHeldBetweenPasses(const Korvane& test,
                                                    const std::string& password,
                                                    const std::function<void(pid_t)>& between,
                                                    const SpawnOptions& options) {
    if (!fs::exists(test.at("out.fifo"))) {
        EXPECT_EQ(mkfifo(test.at("out.fifo").c_str(), 0600), 0);
        fs::permissions(test.at("out.fifo"), fs::perms(0666));  // for another user too
    }
    // The watch starts before the child, which could otherwise close in.bin unnoticed.
    const FolderWatch watch(test.at(""));
    const Child child = test.spawn({password, "in.bin", "out.fifo"}, options);
    EXPECT_TRUE(watch.await(IN_CLOSE_NOWRITE, "in.bin"));
    // Nothing has opened the FIFO for reading yet, so no output can pass while between runs. Like
    // act above, it must not wait for the child to end.
    between(child.pid);
    const int reader = open(test.at("out.fifo").c_str(), O_RDONLY);
    EXPECT_GE(reader, 0);
    // The FIFO is emptied before finish, since a child blocked on a full FIFO would never close
    // its other streams. drain also closes reader.
    std::string written = Korvane::drain(reader);
    return {Korvane::finish(child), written};
}

int modeOfFileBeingWritten(pid_t pid, const fs::path& dir) {
    const fs::path descriptors = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : fs::directory_iterator(descriptors)) {
        std::error_code error;
        // A descriptor may be closed between the listing and this call; the error code turns that
        // into a skipped entry, not an exception.
        const std::string target = fs::read_symlink(entry.path(), error).string();
        // The added "/" keeps a folder whose name merely starts the same from matching. in.bin is
        // left out because it is the file being read.
        if (!error && target.rfind(dir.string() + "/", 0) == 0 &&
            target != (dir / "in.bin").string()) {
            struct stat st = {};
            // Going through the /proc entry reaches the open file itself, even one without a name
            // in the folder. The mask keeps the permission bits with set-user-ID, set-group-ID and
            // sticky.
            return stat(entry.path().c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
        }
    }
    return -1;
}

std::ostream& operator<<(std::ostream& out, const Ownership& o) {
    // The stream would stay in octal, so it is set back to decimal: mode 420 prints as 644 and the
    // next number is decimal again.
    return out << o.owner << ":" << o.group << " " << std::oct << o.mode << std::dec;
}

Ownership ownershipOf(const fs::path& path) {
    struct stat st = {};
    // lstat describes a symbolic link itself, not the file it points to.
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return {st.st_uid, st.st_gid, static_cast<unsigned>(st.st_mode & 07777)};
}

void giveOwnership(const fs::path& path, const Ownership& o) {
    // chown can clear the set-user-ID and set-group-ID bits, so chmod comes after it. Both follow
    // a symbolic link, unlike ownershipOf.
    EXPECT_EQ(chown(path.c_str(), o.owner, o.group), 0) << path;
    EXPECT_EQ(chmod(path.c_str(), o.mode), 0) << path;
}

std::string aclOf(const std::vector<std::array<std::uint32_t, 3>>& entries) {
    // The form in which Linux keeps a POSIX ACL in an extended attribute: a four-byte version, 2,
    // then eight bytes for each entry.
    std::string acl = {2, 0, 0, 0};
    for (const auto& [tag, permissions, id] : entries) {
        for (const auto& [value, bytes] :
             {std::pair{tag, 2}, std::pair{permissions, 2}, std::pair{id, 4}}) {
            // Lowest byte first, whatever the host's order: tag 1, permissions 6 and id 0xFFFFFFFF
            // become 01 00 06 00 FF FF FF FF.
            for (int i = 0; i < bytes; ++i) {
                acl += static_cast<char>((value >> (8 * i)) & 0xFF);
            }
        }
    }
    return acl;
}

std::string attributeOf(const fs::path& path, const char* name) {
    char value[4096];
    const ssize_t size = getxattr(path.c_str(), name, value, sizeof value);
    // A missing attribute, an empty one and one longer than the buffer all give an empty string.
    // The size is passed on because a value may contain zero bytes.
    return size < 0 ? "" : std::string(value, static_cast<std::size_t>(size));
}
