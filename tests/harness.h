// The behaviour suite's harness: runs the korvane binary as a user would,
// each case in a fresh folder, and gives the cases what they check against:
// korvane's messages and statuses, the prepared bytes, and ways to stop a run
// at a chosen moment, to run it as another user or with a fault made by the
// preloaded shim (tests/fault_shim.cpp).
//
// KORVANE_BINARY overrides the binary under test and KORVANE_LAUNCHER names a
// program to run it through, with its arguments after spaces (for instance
// wine for a Windows build, a path ending in .exe, or "qemu-x86_64-static
// -cpu qemu64" for a processor without a carry-less multiply). A case that
// needs what a build can't give (Linux devices, signals, /proc, the shim, a
// Windows build) skips itself inside its body, saying why.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

// korvane's messages, each with its line end.
inline const std::string success = "File preparation completed with success\n";
inline const std::string usage =
    "ERROR: too few arguments\nUsage: korvane <password> <input_file> <output_file>\n";
inline const std::string sameFile = "ERROR: input and output files must be different\n";
inline const std::string cannotOpen = "ERROR: can't open the input file\n";
inline const std::string cannotCreate = "ERROR: can't create the output file\n";
inline const std::string cannotRead = "ERROR: can't read the input file\n";
inline const std::string cannotWrite = "ERROR: can't write the output file\n";
inline const std::string changed = "ERROR: the input file changed while it was being prepared\n";

// korvane's exit statuses, by what they mean.
constexpr int statusSuccess = 0;
constexpr int statusUsage = 1;
constexpr int statusSameFile = 2;
constexpr int statusCannotOpenInput = 3;
constexpr int statusCannotCreateOutput = 4;
constexpr int statusReadError = 5;
constexpr int statusWriteError = 6;
constexpr int statusInputChanged = 7;

// The block the tool reads and writes at a time, from the same build setting.
constexpr std::size_t block = KORVANE_BLOCK_SIZE;

constexpr uid_t nobody = 65534;  // and its group, nogroup

std::uint16_t bitwiseCrc(const std::string& data);

// The CRC as korvane prints it: 0x and four upper-case hexadecimal digits.
std::string hexOf(std::uint16_t crc);

// The CRC line korvane prints for `input`.
std::string crcLine(const std::string& input, std::uint16_t crc);

// The bytes of a prepared file.
std::string prepared(const std::string& field, std::uint16_t crc, const std::string& payload);

// `size` bytes, the same for the same seed.
std::string randomBytes(std::size_t size, unsigned seed);

const char* binaryUnderTest();
// The checker built beside the binary under test (korvane-check, or
// korvane-check.exe for a Windows build).
std::string checkerUnderTest();
// korvane-prepare built beside the binary under test.
std::string prepareUnderTest();
bool testingWindowsBuild();
const char* launcher();

// True when the binary runs under qemu-user (a launcher of that name).
bool testingUnderQemu();

// The shim makes faults in the native build only: a static or foreign build
// can't preload it.
bool testingNativeBuild();

// True for the native build made with the sanitizers, whose runtime reads
// its settings from /proc: it can't run without /proc, nor where a process's
// real and effective users differ.
bool testingSanitizedBuild();

// True where a run can have a mount namespace of its own, to hide folders
// in (root, and not in a chroot, whose root is no mount point).
bool foldersCanBeHidden();

// True where the suite runs as root, which it needs to set owners and to
// hand a run to another user.
bool runningAsRoot();

// Why a case can't run here, each naming exactly what is missing, or empty
// when it can: a Linux build under test, for `what` it uses that a Windows
// build has no counterpart of under Wine; a Windows build; root, `toDo`
// what only root can; the fault shim, which only the native build takes;
// the program `program` of Debian's package `package`.
std::string needsLinuxBuild(const std::string& what);
std::string needsWindowsBuild();
std::string needsRoot(const std::string& toDo);
std::string needsFaultShim();
std::string needsProgram(const std::string& program, const std::string& package);

// The first reason of those given, or empty when there is none.
std::string firstMissing(std::initializer_list<std::string> reasons);

// Skips the case, saying why, when any of the reasons given is not empty:
// SKIP_IF_MISSING(needsLinuxBuild("/dev/full"), needsRoot("mount a loop device")).
#define SKIP_IF_MISSING(...)                                                               \
    if (const std::string missingHere = firstMissing({__VA_ARGS__}); !missingHere.empty()) \
    GTEST_SKIP() << missingHere

// Every signal that can be caught and whose default ends a process, but for
// SIGPIPE and SIGXFSZ, which korvane turns into write errors: the real-time
// signals included.
std::vector<int> endingSignals();

// Mounts an overlay at `merged` over the folder `lower`, its upper layer and
// work folder on a tmpfs of its own mounted at `layers` (an upper layer
// can't be an overlay, which the case's folder is in a container); false,
// with nothing left mounted, when it can't. Unmount `merged`, then `layers`.
bool mountOverlay(const fs::path& lower, const fs::path& layers, const fs::path& merged);

// The path as a Windows path: Wine maps Z: to /.
std::string windowsPath(const fs::path& path);

struct Result {
    int status = -1;  // the exit status, or -1 when a signal ended the run
    int signal = 0;   // the signal that ended it
    std::string out, err;
};

// Checks a run that should have prepared `payload` with password field
// `field`: status 0, exactly the CRC line (with `input` as typed) and the
// success line, and `written`, what the output holds, byte for byte.
::testing::AssertionResult preparedAsExpected(const Result& r, const std::string& input,
                                              const std::string& written, const std::string& field,
                                              std::uint16_t crc, const std::string& payload);

struct Child {
    pid_t pid = -1;
    int stdoutFd = -1;  // -1 when standard output goes to a file
    int stderrFd = -1;
};

// Extra settings for a child: a descriptor to leave open, resource limits, a
// file in the case's folder for its standard output (and its standard error
// too, if asked), a umask, a signal to ignore, users and groups to run as,
// and faults for the preloaded shim to make.
struct SpawnOptions {
    int inheritFd = -1;
    std::string stdinFile;  // a file in the case's folder for standard input
    std::vector<std::pair<int, rlim_t>> limits;
    std::string stdoutFile;
    bool stdoutAppends = false;  // open stdoutFile as >> would, keeping what it holds
    int stdoutFd = -1;           // this descriptor as standard output, when set
    int stderrFd = -1;           // this descriptor as standard error, when set
    bool stderrToStdout = false;
    std::vector<int> closedStreams;  // standard descriptors to close, as >&- does
    int umask = -1;
    int ignoredSignal = 0;
    uid_t user = 0;                      // run as this user when not 0
    std::optional<uid_t> effectiveUser;  // with this effective user instead, when set
    std::vector<gid_t> groups;           // in these supplementary groups
    std::string binary;                  // run this copy of the binary under test, when set
    std::vector<std::string> faults;     // settings for the shim, from fault()
    std::string shim;                    // this copy of the shim, when set
    std::vector<std::pair<std::string, std::string>> environment;  // more variables to set
    // Folders each covered by an empty file system, in a mount namespace of
    // the run's own: /proc, say, as where it isn't mounted.
    std::vector<std::string> hiddenFolders;
};

// `options` with one more resource limit, or with faults for the shim.
SpawnOptions withLimit(int resource, rlim_t value, SpawnOptions options = {});
SpawnOptions withFaults(std::vector<std::string> faults, SpawnOptions options = {});

// A fault for the shim: the call `call` (TMPFILE, NAMED, FCLOSE, RENAME, ...,
// as tests/fault_shim.cpp lists them) fails with `error`, every time, or only
// at its `nth` call when nth is not 0.
std::string fault(const std::string& call, int error, int nth = 0);

// A setting for the shim that raises `signal` right after `moment` (NAMED:
// a file created under a name; LINK: a name given to a file; FIRST_READ: the
// first read, once), or with BEFORE_IN_PLACE just before a file is opened
// to be written in place.
std::string raiseAfter(const std::string& moment, int signal);

// Unnamed where the file system allows; with O_TMPFILE refused (as by an old
// kernel or file system), under a hidden name.
extern const std::string namedTemporaryFile;

class Korvane : public ::testing::Test {
public:
    void SetUp() override;
    void TearDown() override;

    // Options that run korvane as `user` (root runs the suite, and hands
    // the run to another user to check what that user may and may not do).
    SpawnOptions asUser(uid_t user);

    fs::path at(const std::string& name) const { return dir / name; }
    void put(const std::string& name, const std::string& bytes) const;
    std::string get(const std::string& name) const;
    // The names in the case's folder, sorted.
    std::vector<std::string> names() const;

    // Starts korvane with `args` in the case's folder, its standard output and
    // error on pipes.
    Child spawn(const std::vector<std::string>& args, const SpawnOptions& options = {}) const;
    // Collects a started child's output and how it ended.
    static Result finish(Child child);
    Result run(const std::vector<std::string>& args, const SpawnOptions& options = {}) const;
    // Reads a descriptor to its end and closes it.
    static std::string drain(int fd);

    fs::path dir;
    fs::path sharedCopy;  // the folder of asUser's copy of the binary
};

// Waits for what korvane does to a folder, as inotify reports it.
class FolderWatch {
public:
    explicit FolderWatch(const fs::path& dir);
    ~FolderWatch();
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    // Waits up to ten seconds for the `times`-th event of a kind in `mask` on
    // a name that starts with `prefix`; false if it didn't come.
    bool await(std::uint32_t mask, const std::string& prefix, int times = 1) const;
    // True when an event of a kind in `mask` on a name that starts with
    // `prefix` has come already; waits for none.
    bool seen(std::uint32_t mask, const std::string& prefix) const;

private:
    int fd_;
};

// The names in `found` that are not korvane's hidden temporary files.
std::vector<std::string> withoutTemporaryFiles(std::vector<std::string> found);

// Runs korvane from in.bin into `output` (out.bin) and stops it once the copy
// pass is under way: the input opened a second time (a Windows build, whose
// runtime opens the input more often, once its temporary file is there); `act`
// runs with the process stopped, given its ID, and the run then goes on to
// its end.
Result runStoppedMidCopy(const Korvane& test, const SpawnOptions& options,
                         const std::function<void(pid_t)>& act,
                         const std::string& output = "out.bin");

// Runs korvane from in.bin into the FIFO out.fifo. `between` runs once the CRC
// pass has closed the input, while korvane waits for a reader of its output;
// returns the run's result and what it wrote.
std::pair<Result, std::string> runHeldBetweenPasses(const Korvane& test,
                                                    const std::string& password,
                                                    const std::function<void(pid_t)>& between,
                                                    const SpawnOptions& options = {});

// The permission bits of the file korvane is writing the output to, found
// among the descriptors of process `pid`: any file in `dir` but the input and
// the folder itself; -1 if there is none.
int modeOfFileBeingWritten(pid_t pid, const fs::path& dir);

struct Ownership {
    uid_t owner;
    gid_t group;
    unsigned mode;
    bool operator==(const Ownership& other) const {
        return owner == other.owner && group == other.group && mode == other.mode;
    }
};
std::ostream& operator<<(std::ostream& out, const Ownership& o);
Ownership ownershipOf(const fs::path& path);
void giveOwnership(const fs::path& path, const Ownership& o);

// An access control list in the form the kernel stores it: a version, then
// per entry a 16-bit tag, 16-bit permissions and a 32-bit ID, little-endian.
std::string aclOf(const std::vector<std::array<std::uint32_t, 3>>& entries);
// The extended attribute `name` of `path`; empty when it has none.
std::string attributeOf(const fs::path& path, const char* name);
