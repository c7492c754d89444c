// Runs the korvane binary as a user would, each case in a fresh folder, and
// checks what it prints, its exit status and the bytes it leaves behind.
//
// KORVANE_BINARY overrides the binary under test and KORVANE_LAUNCHER names a
// program to run it through, with its arguments after spaces (for instance
// wine for a Windows build, a path ending in .exe, or "qemu-x86_64-static
// -cpu qemu64" for a processor without a carry-less multiply). Cases in the KorvaneLinux suite need
// Linux devices, FIFOs, signals or /proc and skip themselves against a Windows build; those in
// KorvaneWindows run only against one.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bitwise_crc.h"

namespace fs = std::filesystem;

namespace {

const std::string success = "File preparation completed with success\n";
const std::string usage =
    "ERROR: too few arguments\nUsage: korvane <password> <input_file> <output_file>\n";
const std::string sameFile = "ERROR: input and output files must be different\n";
const std::string cannotOpen = "ERROR: can't open the input file\n";
const std::string cannotCreate = "ERROR: can't create the output file\n";
const std::string cannotRead = "ERROR: can't read the input file\n";
const std::string cannotWrite = "ERROR: can't write the output file\n";
const std::string changed = "ERROR: the input file changed while it was being prepared\n";

std::uint16_t bitwiseCrc(const std::string& data) {
    return ::bitwiseCrc(reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

std::string crcLine(const std::string& input, std::uint16_t crc) {
    const char* digits = "0123456789ABCDEF";
    std::string hex = "0x";
    for (int shift = 12; shift >= 0; shift -= 4) {
        hex += digits[(crc >> shift) & 0xF];
    }
    return "CRC16 of file '" + input + "' is " + hex + "\n";
}

std::string prepared(const std::string& field, std::uint16_t crc, const std::string& payload) {
    return field + static_cast<char>(crc >> 8) + static_cast<char>(crc & 0xFF) + payload;
}

std::string randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 engine(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    std::string data(size, '\0');
    for (char& c : data) {
        c = static_cast<char>(byte(engine));
    }
    return data;
}

// The block the tool reads and writes at a time, from the same build setting.
constexpr std::size_t block = KORVANE_BLOCK_SIZE;

const char* binaryUnderTest() {
    const char* binary = std::getenv("KORVANE_BINARY");
    return binary && *binary ? binary : KORVANE_BINARY;
}

bool testingWindowsBuild() {
    const std::string binary = binaryUnderTest();
    return binary.size() > 4 && binary.compare(binary.size() - 4, 4, ".exe") == 0;
}

const char* launcher() {
    const char* name = std::getenv("KORVANE_LAUNCHER");
    return name != nullptr ? name : "";
}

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
                                              std::uint16_t crc, const std::string& payload) {
    if (r.status != 0) {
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

struct Child {
    pid_t pid = -1;
    int stdoutFd = -1;  // -1 when standard output goes to a file
    int stderrFd = -1;
};

// Extra settings for a child: a descriptor to leave open, resource limits, a
// file in the case's folder for its standard output (and its standard error
// too, if asked), a umask, a signal to ignore, a user and groups to run as,
// and faults for the preloaded shim to make (tests/fault_shim.cpp).
struct SpawnOptions {
    int inheritFd = -1;
    std::vector<std::pair<int, rlim_t>> limits;
    std::string stdoutFile;
    bool stderrToStdout = false;
    int umask = -1;
    int ignoredSignal = 0;
    uid_t user = 0;                   // run as this user when not 0
    std::vector<gid_t> groups;        // and in these supplementary groups
    std::string binary;               // run this copy of the binary under test, when set
    std::vector<std::string> faults;  // KORVANE_FAULT_...=errno settings for the shim
    std::vector<std::pair<std::string, std::string>> environment;  // more variables to set
};

// The shim makes faults in the native build only: a static or foreign build
// can't preload it.
bool testingNativeBuild() {
    return std::string(binaryUnderTest()) == KORVANE_BINARY && *launcher() == '\0';
}

class Korvane : public ::testing::Test {
public:
    void SetUp() override {
        // A wrong KORVANE_BINARY fails each case at once, not after it sits
        // out its timeout waiting for a child that never started.
        const char* binary = binaryUnderTest();
        ASSERT_EQ(access(binary, *launcher() != '\0' ? R_OK : X_OK), 0)
            << "no program to test at " << binary << " (KORVANE_BINARY)";
        std::string pattern = (fs::temp_directory_path() / "korvane-test-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        fs::remove_all(dir);
        if (!sharedCopy.empty()) {
            fs::remove_all(sharedCopy);
        }
    }

    // Options that run korvane as `user` (root runs the suite, and hands
    // the run to another user to check what that user may and may not do).
    // The build folder may be one only root can enter: the other user runs a
    // copy from a folder anyone can read.
    SpawnOptions asUser(uid_t user) {
        if (sharedCopy.empty()) {
            std::string shared = (fs::temp_directory_path() / "korvane-binary-XXXXXX").string();
            EXPECT_NE(mkdtemp(shared.data()), nullptr);
            sharedCopy = shared;
            fs::permissions(sharedCopy, fs::perms(0755));
            fs::copy_file(binaryUnderTest(), sharedCopy / fs::path(binaryUnderTest()).filename());
            fs::permissions(sharedCopy / fs::path(binaryUnderTest()).filename(), fs::perms(0755));
        }
        SpawnOptions options;
        options.user = user;
        options.binary = (sharedCopy / fs::path(binaryUnderTest()).filename()).string();
        return options;
    }

    fs::path at(const std::string& name) const { return dir / name; }

    void put(const std::string& name, const std::string& bytes) const {
        std::ofstream(at(name), std::ios::binary) << bytes;
    }

    std::string get(const std::string& name) const {
        std::ifstream file(at(name), std::ios::binary);
        return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    }

    std::vector<std::string> names() const {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(dir)) {
            found.push_back(entry.path().filename().string());
        }
        std::sort(found.begin(), found.end());
        return found;
    }

    // Starts korvane with `args` in the case's folder, its standard output and
    // error on pipes.
    Child spawn(const std::vector<std::string>& args, const SpawnOptions& options = {}) const {
        std::vector<std::string> command;
        std::istringstream launcherWords(launcher());
        for (std::string word; launcherWords >> word;) {
            command.push_back(word);
        }
        command.emplace_back(options.binary.empty() ? binaryUnderTest() : options.binary);
        command.insert(command.end(), args.begin(), args.end());
        std::vector<char*> argv;
        argv.reserve(command.size() + 1);
        for (auto& word : command) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);

        int out[2];
        int err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe2";
            return {};
        }
        const pid_t pid = fork();
        if (pid == 0) {
            if (chdir(dir.c_str()) != 0) {
                _exit(126);
            }
            int stdoutFd = out[1];
            if (!options.stdoutFile.empty()) {
                stdoutFd = open(options.stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            }
            if (stdoutFd < 0 || dup2(stdoutFd, STDOUT_FILENO) < 0 ||
                dup2(options.stderrToStdout ? stdoutFd : err[1], STDERR_FILENO) < 0) {
                _exit(126);
            }
            // Only the standard streams and the descriptor asked for, so that a
            // limit on open files counts korvane's own.
            for (int fd = 3; fd < 1024; ++fd) {
                if (fd != options.inheritFd) {
                    (void)close(fd);
                }
            }
            if (options.inheritFd >= 0 && fcntl(options.inheritFd, F_SETFD, 0) != 0) {
                _exit(126);
            }
            // SIGXFSZ stays at its default: korvane must turn it into a write error.
            for (const auto& [resource, value] : options.limits) {
                const rlimit limit{value, value};
                if (setrlimit(resource, &limit) != 0) {
                    _exit(126);
                }
            }
            if (options.umask >= 0) {
                (void)::umask(static_cast<mode_t>(options.umask));
            }
            if (options.ignoredSignal != 0 && signal(options.ignoredSignal, SIG_IGN) == SIG_ERR) {
                _exit(126);
            }
            if (options.user != 0 &&
                (setgroups(options.groups.size(), options.groups.data()) != 0 ||
                 setgid(options.user) != 0 || setuid(options.user) != 0)) {
                _exit(126);
            }
            for (const auto& [name, value] : options.environment) {
                if (setenv(name.c_str(), value.c_str(), 1) != 0) {
                    _exit(126);
                }
            }
            if (!options.faults.empty()) {
                // A sanitizer build wants its runtime first; the shim only
                // wraps calls it doesn't intercept.
                const char* asan = std::getenv("ASAN_OPTIONS");
                const std::string sanitizer =
                    std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
                if (setenv("LD_PRELOAD", KORVANE_FAULT_SHIM, 1) != 0 ||
                    setenv("ASAN_OPTIONS", sanitizer.c_str(), 1) != 0) {
                    _exit(126);
                }
                for (const std::string& fault : options.faults) {
                    const std::size_t equals = fault.find('=');
                    if (setenv(fault.substr(0, equals).c_str(), fault.substr(equals + 1).c_str(),
                               1) != 0) {
                        _exit(126);
                    }
                }
            }
            // Wine turns arguments and file names into UTF-16 by the locale's
            // character set, which must then be UTF-8, as the names here are.
            if (testingWindowsBuild() && setenv("LC_ALL", "C.UTF-8", 1) != 0) {
                _exit(126);
            }
            execvp(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        close(err[1]);
        if (!options.stdoutFile.empty()) {
            close(out[0]);
            out[0] = -1;
        }
        return {pid, out[0], err[0]};
    }

    // Reads a descriptor to its end and closes it.
    static std::string drain(int fd) {
        std::string text;
        char chunk[65536];
        ssize_t got;
        while ((got = read(fd, chunk, sizeof chunk)) > 0 || (got < 0 && errno == EINTR)) {
            if (got > 0) {
                text.append(chunk, static_cast<std::size_t>(got));
            }
        }
        close(fd);
        return text;
    }

    // Collects a started child's output and how it ended.
    static Result finish(Child child) {
        Result result;
        if (child.stdoutFd >= 0) {
            result.out = drain(child.stdoutFd);
        }
        result.err = drain(child.stderrFd);
        int status = 0;
        waitpid(child.pid, &status, 0);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        if (testingWindowsBuild()) {  // a Windows console line ends in CR LF
            std::string lines;
            for (std::size_t i = 0; i < result.out.size(); ++i) {
                if (!(result.out[i] == '\r' && i + 1 < result.out.size() &&
                      result.out[i + 1] == '\n')) {
                    lines += result.out[i];
                }
            }
            result.out = lines;
        }
        return result;
    }

    Result run(const std::vector<std::string>& args, const SpawnOptions& options = {}) const {
        return finish(spawn(args, options));
    }

    fs::path dir;
    fs::path sharedCopy;  // the folder of asUser's copy of the binary
};

constexpr uid_t nobody = 65534;  // and its group, nogroup

class KorvaneLinux : public Korvane {
protected:
    void SetUp() override {
        if (testingWindowsBuild()) {
            GTEST_SKIP() << "needs Linux devices, FIFOs, signals or /proc";
        }
        Korvane::SetUp();
    }
};

class KorvaneWindows : public Korvane {
protected:
    void SetUp() override {
        if (!testingWindowsBuild()) {
            GTEST_SKIP() << "needs a Windows build";
        }
        Korvane::SetUp();
    }
};

TEST_F(Korvane, FewerThanThreeArgumentsPrintUsageAndTouchNothing) {
    put("in.bin", "data");
    for (const auto& args : std::vector<std::vector<std::string>>{{}, {"pw"}, {"pw", "in.bin"}}) {
        const Result r = run(args);
        EXPECT_EQ(r.status, 1) << args.size() << " arguments";
        EXPECT_EQ(r.out, usage);
        EXPECT_EQ(names(), std::vector<std::string>{"in.bin"});
    }
}

TEST_F(Korvane, ArgumentsAfterTheThirdAreIgnored) {
    put("in.bin", "123456789");
    const Result r = run({"pw", "in.bin", "out.bin", "extra", "out2.bin"});
    EXPECT_TRUE(preparedAsExpected(r, "in.bin", get("out.bin"), "pw      ", 0x31C3, "123456789"));
    EXPECT_FALSE(fs::exists(at("out2.bin")));
}

// The case's folder as a Windows path: Wine maps Z: to /.
std::string windowsPath(const fs::path& path) {
    std::string windows = "Z:" + path.string();
    std::replace(windows.begin(), windows.end(), '/', '\\');
    return windows;
}

TEST_F(Korvane, SameFileUnderAnyNameIsRefusedAndTheInputKept) {
    const std::string original = "firmware bytes";
    put("in.bin", original);
    fs::create_symlink("in.bin", at("link.bin"));
    fs::create_hard_link(at("in.bin"), at("hard.bin"));
    std::vector<std::string> outputs = {"in.bin", "./in.bin", at("in.bin").string(), "link.bin",
                                        "hard.bin"};
    if (testingWindowsBuild()) {  // Windows' own spellings, and its case-blind names
        outputs.insert(outputs.end(), {".\\in.bin", windowsPath(at("in.bin")), "IN.BIN"});
    }
    for (const auto& output : outputs) {
        const Result r = run({"pw", "in.bin", output});
        EXPECT_EQ(r.status, 2) << output;
        EXPECT_EQ(r.out, sameFile) << output;
        EXPECT_EQ(get("in.bin"), original) << output;
    }
    const Result missing = run({"pw", "missing.bin", "missing.bin"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.out, sameFile);
    EXPECT_FALSE(fs::exists(at("missing.bin")));
}

TEST_F(Korvane, InputThatCannotBeOpenedLeavesTheOutputAsItWas) {
    fs::create_directory(at("folder"));
    for (const std::string input : {"missing.bin", "folder"}) {
        put("out.bin", "keep me");
        const Result r = run({"pw", input, "out.bin"});
        EXPECT_EQ(r.status, 3) << input;
        EXPECT_EQ(r.out, cannotOpen) << input;
        EXPECT_EQ(get("out.bin"), "keep me") << input;
    }
    const Result r = run({"pw", "missing.bin", "new.bin"});
    EXPECT_EQ(r.status, 3);
    EXPECT_FALSE(fs::exists(at("new.bin")));
}

TEST_F(Korvane, OutputThatCannotBeCreatedIsReportedAfterTheCrc) {
    put("in.bin", "123456789");
    fs::create_directory(at("folder"));
    for (const std::string output : {"no/such/folder/out.bin", "folder", "folder/", ""}) {
        const Result r = run({"pw", "in.bin", output});
        EXPECT_EQ(r.status, 4) << output;
        EXPECT_EQ(r.out, crcLine("in.bin", 0x31C3) + cannotCreate) << output;
        EXPECT_EQ(get("in.bin"), "123456789");
    }
    EXPECT_TRUE(fs::is_empty(at("folder")));
}

TEST_F(Korvane, PasswordIsCutOrSpaceFilledToEightBytesAsGiven) {
    struct Case {
        std::string password, field;
    };
    const std::vector<Case> cases = {
        {"", "        "},
        {"pw", "pw      "},
        {"pw   ", "pw      "},
        {"12345678", "12345678"},
        {"123456789abc", "12345678"},
        {"a b\tc", "a b\tc   "},
        // Beyond ASCII, the password's UTF-8 bytes, cut at eight even inside a character.
        {"\xC3\xA9", "\xC3\xA9      "},      // é
        {"abcdefg\xC3\xA9", "abcdefg\xC3"},  // cut inside é
        {"\xD0\xBF\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C",
         "\xD0\xBF\xD0\xB0\xD1\x80\xD0\xBE"},  // пароль
        {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x83\x91\xE3\x82\xB9",
         "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA"},          // 日本語パス
        {"\xF0\x9F\x94\x91", "\xF0\x9F\x94\x91    "},  // an emoji
    };
    put("in.bin", "x");
    for (const auto& c : cases) {
        const Result r = run({c.password, "in.bin", "out.bin"});
        EXPECT_EQ(r.status, 0) << c.password;
        EXPECT_EQ(get("out.bin"), prepared(c.field, bitwiseCrc("x"), "x")) << c.password;
    }
}

TEST_F(Korvane, KnownInputsGiveTheirCatalogueCrc) {
    struct Case {
        std::string payload;
        std::uint16_t crc;
    };
    const std::vector<Case> cases = {
        {"", 0x0000},
        {std::string(1, '\0'), 0x0000},
        {"\xFF", 0x1EF0},
        {"123456789", 0x31C3},
    };
    for (const auto& c : cases) {
        put("in.bin", c.payload);
        const Result r = run({"secret", "in.bin", "out.bin"});
        EXPECT_TRUE(preparedAsExpected(r, "in.bin", get("out.bin"), "secret  ", c.crc, c.payload))
            << c.crc;
    }
}

TEST_F(Korvane, LineEndAndEndOfFileBytesPassThroughUnchanged) {
    // A stream in text mode would turn CR LF into LF or stop at 0x1A.
    std::string payload;
    for (int i = 0; i < 4096; ++i) {
        payload += "\n\r\x1A\0\xFF\r\n"[i % 7];
    }
    put("in.bin", payload);
    const Result r = run({"pw", "in.bin", "out.bin"});
    EXPECT_TRUE(
        preparedAsExpected(r, "in.bin", get("out.bin"), "pw      ", bitwiseCrc(payload), payload));
}

TEST_F(Korvane, InputsAroundEveryLaneAndBlockBoundaryMatchABitwiseCrc) {
    // The tool reads the input a block at a time and runs the CRC of each in
    // 8 lanes of equal length, the bytes past the last whole lane one at a
    // time: every size up to a few lanes' worth, then each side of the points
    // where the lane length or the block count changes.
    std::vector<std::size_t> sizes;
    for (std::size_t size = 0; size <= 33; ++size) {
        sizes.push_back(size);
    }
    for (const std::size_t size :
         {std::size_t{63}, std::size_t{64}, std::size_t{65}, std::size_t{4095}, std::size_t{4096},
          std::size_t{4097}, block - 9, block - 8, block - 1, block, block + 1, block + 7,
          block + 8, block + 9, 3 * block + 7}) {
        sizes.push_back(size);
    }
    for (const std::size_t size : sizes) {
        const std::string payload = randomBytes(size, static_cast<unsigned>(size));
        put("in.bin", payload);
        const Result r = run({"pw", "in.bin", "out.bin"});
        EXPECT_TRUE(preparedAsExpected(r, "in.bin", get("out.bin"), "pw      ", bitwiseCrc(payload),
                                       payload))
            << size;
    }
}

TEST_F(Korvane, CrcLineShowsTheInputPathAsTyped) {
    fs::create_directory(at("my files"));
    const std::string input = "my files/100% %s %n.bin";
    put(input, "123456789");
    const Result r = run({"pw", input, "out.bin"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, crcLine(input, 0x31C3) + success);
}

TEST_F(KorvaneWindows, NamesInAndOutsideTheCodePageOpenAndAreToldApart) {
    struct Case {
        std::string name;       // in UTF-8, as the folder holds it
        std::string otherCase;  // the same name in another letter case, if it has one
    };
    const std::vector<Case> cases = {
        {"caf\xC3\xA9.bin", "CAF\xC3\x89.BIN"},                // café
        {"fw \xE2\x80\x93 v2.bin", "FW \xE2\x80\x93 V2.BIN"},  // an en dash
        {"\xE2\x82\xACuro.bin", "\xE2\x82\xACURO.BIN"},        // €uro
        {"\xCE\xA9\xCE\xBC\xCE\xAD\xCE\xB3\xCE\xB1.bin",
         "\xCE\xA9\xCE\x9C\xCE\x88\xCE\x93\xCE\x91.BIN"},              // Ωμέγα
        {"\xE3\x83\x95\xE3\x82\xA1\xE3\x83\xBC\xE3\x83\xA0.bin", ""},  // ファーム
        {"\xF0\x9F\x93\xA6 fw.bin", "\xF0\x9F\x93\xA6 FW.BIN"},        // an emoji
    };
    const std::string payload = "123456789";
    for (const auto& c : cases) {
        for (const bool absolute : {false, true}) {
            const std::string name = absolute ? windowsPath(at(c.name)) : c.name;
            fs::remove_all(dir);
            fs::create_directory(dir);
            put(c.name, payload);
            const Result asInput = run({"pw", name, "out.bin"});
            EXPECT_TRUE(
                preparedAsExpected(asInput, name, get("out.bin"), "pw      ", 0x31C3, payload))
                << name;
            const std::string first = prepared("pw      ", 0x31C3, payload);

            fs::remove(at(c.name));
            const Result asOutput = run({"pw", "out.bin", name});
            EXPECT_EQ(asOutput.status, 0) << name;
            EXPECT_EQ(get(c.name), prepared("pw      ", bitwiseCrc(first), first)) << name;
            std::vector<std::string> expected = {c.name, "out.bin"};
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(names(), expected) << name;

            for (const std::string& same : {".\\" + c.name, c.otherCase}) {
                if (same.empty()) {
                    continue;
                }
                const std::string before = get(c.name);
                const Result refused = run({"pw", name, same});
                EXPECT_EQ(refused.status, 2) << name << " and " << same;
                EXPECT_EQ(get(c.name), before) << name << " and " << same;
            }
        }
    }
}

TEST_F(KorvaneWindows, NameOutsideTheCodePageIsNotTakenForALookAlike) {
    put("\xCE\xA9mega.bin", "the real input");  // Ωmega.bin
    put("Omega.bin", "a decoy");
    const Result r = run({"pw", "\xCE\xA9mega.bin", "out.bin"});
    EXPECT_TRUE(preparedAsExpected(r, "\xCE\xA9mega.bin", get("out.bin"), "pw      ",
                                   bitwiseCrc("the real input"), "the real input"));

    // Two names that a code page would both turn into ??.bin.
    put("\xE3\x83\x95\xE3\x82\xA1.bin", "123456789");  // ファ.bin
    const Result two = run({"pw", "\xE3\x83\x95\xE3\x82\xA1.bin", "\xE3\x83\xA0\xE3\x83\xBC.bin"});
    EXPECT_EQ(two.status, 0);
    EXPECT_EQ(get("\xE3\x83\xA0\xE3\x83\xBC.bin"), prepared("pw      ", 0x31C3, "123456789"));
}

TEST_F(Korvane, InputPastFourGibibytesCountsEveryByte) {
    // Sparse zeros, which leave a zero CRC as it is, then the check string:
    // past 2^32 bytes, without writing gigabytes (the output is the null
    // device). KORVANE_LARGE_INPUT_GIB sets another number of GiB of zeros:
    // the sanitizer build, ten times slower, takes 2, past 2^31.
    const char* gib = std::getenv("KORVANE_LARGE_INPUT_GIB");
    const std::uintmax_t zeros = std::uintmax_t{gib && *gib ? std::strtoul(gib, nullptr, 10) : 4}
                                 << 30;
    put("large.bin", "");
    fs::resize_file(at("large.bin"), zeros);
    std::ofstream(at("large.bin"), std::ios::binary | std::ios::app) << "123456789";
    const Result r = run({"pw", "large.bin", testingWindowsBuild() ? "NUL" : "/dev/null"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, crcLine("large.bin", 0x31C3) + success);
}

TEST_F(KorvaneLinux, FullDiskIsAWriteErrorAndTheDeviceStays) {
    for (const std::size_t size : {std::size_t{3}, std::size_t{4} << 20}) {
        const std::string payload = randomBytes(size, 7);
        put("in.bin", payload);
        const Result r = run({"pw", "in.bin", "/dev/full"});
        EXPECT_EQ(r.status, 6) << size;
        EXPECT_EQ(r.out, crcLine("in.bin", bitwiseCrc(payload)) + cannotWrite) << size;
        EXPECT_TRUE(fs::is_character_file("/dev/full"));
    }
}

TEST_F(KorvaneLinux, ReadErrorIsReportedAndNothingCreated) {
    // Reading a process's own memory at address 0 fails with an I/O error.
    const Result r = run({"pw", "/proc/self/mem", "out.bin"});
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.out, cannotRead);
    EXPECT_TRUE(names().empty());
}

TEST_F(KorvaneLinux, SmallStackIsEnough) {
    put("in.bin", randomBytes(1 << 20, 5));
    SpawnOptions options;
    options.limits = {{RLIMIT_STACK, rlim_t{256} * 1024}};
    EXPECT_EQ(run({"pw", "in.bin", "out.bin"}, options).status, 0);
}

TEST_F(KorvaneLinux, FolderThatTakesNoNewFileIsWrittenInPlaceAndEmptiedOnFailure) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root, to run korvane as a user who can't write the folder";
    }
    fs::permissions(dir, fs::perms(0755));
    const std::string payload = randomBytes(200000, 14);
    put("in.bin", payload);
    put("out.bin", "old prepared file");
    ASSERT_EQ(chown(at("out.bin").c_str(), nobody, nobody), 0);
    SpawnOptions options = asUser(nobody);

    options.limits = {{RLIMIT_FSIZE, 100000}};
    const Result failed = run({"pw", "in.bin", "out.bin"}, options);
    EXPECT_EQ(failed.status, 6);
    EXPECT_EQ(get("out.bin"), "") << "no whole header over a cut payload";

    options.limits.clear();
    const Result r = run({"pw", "in.bin", "out.bin"}, options);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(get("out.bin") == prepared("pw      ", bitwiseCrc(payload), payload));
    EXPECT_EQ(names(), (std::vector<std::string>{"in.bin", "out.bin"}));

    // A hard-linked output is written in place, even where a new file could
    // be made (root may); a failure empties it, and both its names stay.
    fs::create_hard_link(at("out.bin"), at("other-name.bin"));
    SpawnOptions cut;
    cut.limits = {{RLIMIT_FSIZE, 100000}};
    EXPECT_EQ(run({"pw", "in.bin", "out.bin"}, cut).status, 6);
    EXPECT_TRUE(fs::equivalent(at("out.bin"), at("other-name.bin")));
    EXPECT_EQ(get("other-name.bin"), "");
}

// Waits for what korvane does to the case's folder, as inotify reports it.
class FolderWatch {
public:
    explicit FolderWatch(const fs::path& dir) : fd_(inotify_init1(IN_CLOEXEC)) {
        EXPECT_GE(inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_OPEN | IN_CLOSE_NOWRITE), 0);
    }
    ~FolderWatch() { close(fd_); }
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    // Waits up to ten seconds for the `times`-th event of a kind in `mask` on
    // a name that starts with `prefix`; false if it didn't come.
    bool await(std::uint32_t mask, const std::string& prefix, int times = 1) const {
        alignas(inotify_event) char events[8192];
        pollfd ready{fd_, POLLIN, 0};
        while (poll(&ready, 1, 10000) == 1) {
            const ssize_t got = read(fd_, events, sizeof events);
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(events + at);
                if ((event->mask & mask) != 0 && event->len > 0 &&
                    std::string(event->name).rfind(prefix, 0) == 0 && --times == 0) {
                    return true;
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return false;
    }

private:
    int fd_;
};

// The names in `found` that are not korvane's hidden temporary files.
std::vector<std::string> withoutTemporaryFiles(std::vector<std::string> found) {
    found.erase(std::remove_if(found.begin(), found.end(),
                               [](const std::string& name) {
                                   return name.find(".korvane-") != std::string::npos;
                               }),
                found.end());
    return found;
}

// Runs korvane from in.bin into out.bin and stops it once the copy pass is
// under way: the input opened a second time (a Windows build, whose runtime
// opens the input more often, once its temporary file is there); `act` runs
// with the process stopped, given its ID, and the run then goes on to its end.
template <typename Act>
Result runStoppedMidCopy(const Korvane& test, const SpawnOptions& options, Act act) {
    const FolderWatch watch(test.at(""));
    const Child child = test.spawn({"pw", "in.bin", "out.bin"}, options);
    const bool copying = testingWindowsBuild() ? watch.await(IN_CREATE, ".out.bin.korvane-")
                                               : watch.await(IN_OPEN, "in.bin", 2);
    if (!copying) {
        ADD_FAILURE() << "the copy pass never began";
        (void)kill(child.pid, SIGKILL);
        return Korvane::finish(child);
    }
    EXPECT_EQ(kill(child.pid, SIGSTOP), 0);
    act(child.pid);
    EXPECT_EQ(kill(child.pid, SIGCONT), 0);
    return Korvane::finish(child);
}

// The permission bits of the file korvane is writing the output to, found
// among the descriptors of process `pid`: any file in `dir` but the input and
// the folder itself; -1 if there is none.
int modeOfFileBeingWritten(pid_t pid, const fs::path& dir) {
    const fs::path descriptors = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : fs::directory_iterator(descriptors)) {
        std::error_code error;
        const std::string target = fs::read_symlink(entry.path(), error).string();
        if (!error && target.rfind(dir.string() + "/", 0) == 0 &&
            target != (dir / "in.bin").string()) {
            struct stat st = {};
            return stat(entry.path().c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
        }
    }
    return -1;
}

// Unnamed where the file system allows; with O_TMPFILE refused (as by an old
// kernel or file system), under a hidden name.
const std::vector<std::string> namedTemporaryFile = {"KORVANE_FAULT_TMPFILE=" +
                                                     std::to_string(EOPNOTSUPP)};

TEST_F(KorvaneLinux, SignalDuringTheCopyKeepsTheOldOutputAndEndsTheRunBySignal) {
    const std::string payload = randomBytes(std::size_t{1} << 20, 9) + std::string(63 << 20, 'x');
    put("in.bin", payload);
    const std::string crcPrinted = crcLine("in.bin", bitwiseCrc(payload));
    const std::vector<std::string> outputs = {"in.bin", "out.bin"};
    for (const bool named : {false, true}) {
        if (named && !testingNativeBuild()) {
            continue;  // the named file is made by the shim's fault
        }
        for (const int signal : {SIGKILL, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE, SIGALRM,
                                 SIGUSR1, SIGUSR2, SIGXCPU, SIGVTALRM, SIGPROF}) {
            const std::string what =
                (named ? "named, signal " : "unnamed, signal ") + std::to_string(signal);
            put("out.bin", "old prepared file");
            SpawnOptions options;
            options.faults = named ? namedTemporaryFile : std::vector<std::string>{};
            const Result r = runStoppedMidCopy(*this, options, [&](pid_t pid) {
                EXPECT_EQ(names().size(), named ? 3U : 2U) << what;
                EXPECT_EQ(modeOfFileBeingWritten(pid, dir), 0600) << what << ": owner alone";
                EXPECT_EQ(kill(pid, signal), 0);
            });
            EXPECT_EQ(r.signal, signal) << what;
            EXPECT_EQ(r.out, crcPrinted) << what << ": flushed";
            EXPECT_TRUE(get("out.bin") == "old prepared file") << what;
            // Only SIGKILL, which can't be caught, may leave a named temporary file.
            EXPECT_EQ(named && signal == SIGKILL ? withoutTemporaryFiles(names()) : names(),
                      outputs)
                << what;
            for (const auto& name : names()) {
                if (name.find(".korvane-") != std::string::npos) {
                    fs::remove(at(name));
                }
            }
        }
    }

    put("out.bin", "old prepared file");
    SpawnOptions ignoring;
    ignoring.ignoredSignal = SIGHUP;
    const Result r =
        runStoppedMidCopy(*this, ignoring, [](pid_t pid) { EXPECT_EQ(kill(pid, SIGHUP), 0); });
    EXPECT_EQ(r.status, 0) << "an ignored signal stays ignored";
    EXPECT_TRUE(get("out.bin") == prepared("pw      ", bitwiseCrc(payload), payload));
    EXPECT_EQ(names(), outputs);
}

// A fault for the preloaded shim to make: `variable`, set to `error`.
std::string fault(const char* variable, int error) {
    return std::string(variable) + "=" + std::to_string(error);
}

TEST_F(KorvaneLinux, FailedRunKeepsTheOldOutputAndLeavesNoOtherFile) {
    struct Case {
        std::string what;
        std::string payload;
        SpawnOptions options;
        int status;
        std::string message;
        bool needsShim = false;
        bool crcPrinted = true;
    };
    const std::string large = randomBytes(200000, 3);
    const std::string eio = std::to_string(EIO);
    std::vector<Case> cases(11);
    // The folder, the output being written and the second open of the input:
    // one descriptor past the three standard ones fails.
    cases[0] = {"second open of the input fails", large, {}, 5, cannotRead};
    cases[0].options.limits = {{RLIMIT_NOFILE, 5}};
    cases[1] = {"write error in the payload", large, {}, 6, cannotWrite};
    cases[1].options.limits = {{RLIMIT_FSIZE, 100000}};
    cases[2] = {"write error seen only at close", "abc", {}, 6, cannotWrite};
    cases[2].options.limits = {{RLIMIT_FSIZE, 5}};
    cases[3] = {
        "input changed during the copy", randomBytes(std::size_t{32} << 20, 4), {}, 7, changed};
    cases[4] = {"the CRC pass's input fails to close", large, {}, 5, cannotRead, true, false};
    cases[4].options.faults = {"KORVANE_FAULT_FCLOSE=1:" + eio};
    cases[5] = {"the copy pass's input fails to close", large, {}, 5, cannotRead, true};
    cases[5].options.faults = {"KORVANE_FAULT_FCLOSE=2:" + eio};
    cases[6] = {"the output fails to close", large, {}, 6, cannotWrite, true};
    cases[6].options.faults = {"KORVANE_FAULT_FCLOSE=3:" + eio};
    cases[7] = {"the named output fails to close", large, {}, 6, cannotWrite, true};
    cases[7].options.faults = {namedTemporaryFile[0], "KORVANE_FAULT_FCLOSE=3:" + eio};
    cases[8] = {"the rename fails", large, {}, 6, cannotWrite, true};
    cases[8].options.faults = {fault("KORVANE_FAULT_RENAME", EIO)};
    cases[9] = {"the rename of a named file fails", large, {}, 6, cannotWrite, true};
    cases[9].options.faults = {namedTemporaryFile[0], fault("KORVANE_FAULT_RENAME", EIO)};
    cases[10] = {"write error in a named file", large, {}, 6, cannotWrite, true};
    cases[10].options.faults = {namedTemporaryFile[0]};
    cases[10].options.limits = {{RLIMIT_FSIZE, 100000}};
    for (const auto& c : cases) {
        if (c.needsShim && !testingNativeBuild()) {
            continue;
        }
        put("in.bin", c.payload);
        put("out.bin", "old prepared file");
        // Flip the last byte, which the copy pass has yet to reach.
        auto flipLastByte = [&](pid_t) {
            std::fstream file(at("in.bin"), std::ios::in | std::ios::out | std::ios::binary);
            file.seekp(-1, std::ios::end);
            file.put(static_cast<char>(c.payload.back() ^ 1));
        };
        const Result r = c.status == 7 ? runStoppedMidCopy(*this, c.options, flipLastByte)
                                       : run({"pw", "in.bin", "out.bin"}, c.options);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.out, (c.crcPrinted ? crcLine("in.bin", bitwiseCrc(c.payload)) : "") + c.message)
            << c.what;
        EXPECT_EQ(get("out.bin"), "old prepared file") << c.what;
        EXPECT_EQ(names(), (std::vector<std::string>{"in.bin", "out.bin"})) << c.what;
    }
}

TEST_F(KorvaneLinux, FolderThatCannotTakeTheNewFileLeavesTheOutputWhole) {
    if (!testingNativeBuild()) {
        GTEST_SKIP() << "needs the fault shim";
    }
    // Each way the folder can fail to take the new file, other than refusing
    // this user: the old output stays whole and nothing is written in place.
    put("in.bin", "123456789");
    for (const int error : {ENOSPC, EDQUOT, EIO, ENAMETOOLONG, EROFS}) {
        for (const char* variable : {"KORVANE_FAULT_TMPFILE", "KORVANE_FAULT_NAMED"}) {
            const std::string what = std::string(variable) + " " + std::strerror(error);
            put("out.bin", "old prepared file");
            SpawnOptions options;
            options.faults = {fault(variable, error)};
            if (std::string(variable) == "KORVANE_FAULT_NAMED") {
                options.faults.push_back(namedTemporaryFile[0]);
            }
            const Result r = run({"pw", "in.bin", "out.bin"}, options);
            EXPECT_EQ(r.status, 4) << what;
            EXPECT_EQ(r.out, crcLine("in.bin", 0x31C3) + cannotCreate) << what;
            EXPECT_EQ(get("out.bin"), "old prepared file") << what;
            EXPECT_EQ(names(), (std::vector<std::string>{"in.bin", "out.bin"})) << what;
        }
    }
}

TEST_F(KorvaneLinux, PlantedTemporaryNameIsNeverFollowed) {
    if (!testingNativeBuild()) {
        GTEST_SKIP() << "needs the fault shim";
    }
    // With the first random name made predictable (all zeros) and a link to
    // another file planted under it, korvane must pass it by for a new name.
    put("in.bin", "123456789");
    put("out.bin", "old prepared file");
    const std::string planted = ".out.bin.korvane-0000000000000000";
    fs::create_symlink("victim.bin", at(planted));
    SpawnOptions options;
    options.faults = {namedTemporaryFile[0], "KORVANE_FAULT_RANDOM=1"};
    const Result r = run({"pw", "in.bin", "out.bin"}, options);
    EXPECT_TRUE(preparedAsExpected(r, "in.bin", get("out.bin"), "pw      ", 0x31C3, "123456789"));
    EXPECT_FALSE(fs::exists(at("victim.bin"))) << "the planted link was followed";
    EXPECT_TRUE(fs::is_symlink(at(planted)));
    EXPECT_EQ(names(), (std::vector<std::string>{planted, "in.bin", "out.bin"}));
}

TEST_F(KorvaneLinux, ReplacedOutputKeepsItsPermissionsAndLinksSeeTheNewBytes) {
    put("in.bin", "123456789");
    const std::string expected = prepared("pw      ", 0x31C3, "123456789");
    auto mode = [&](const std::string& name) {
        return fs::status(at(name)).permissions() & fs::perms::mask;
    };

    put("out.bin", "old");
    fs::permissions(at("out.bin"),
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(run({"pw", "in.bin", "out.bin"}).status, 0);
    EXPECT_EQ(get("out.bin"), expected);
    EXPECT_EQ(mode("out.bin"), fs::perms(0640));

    for (const int mask : {022, 027}) {  // a new output gets what a new file gets
        fs::remove(at("new.bin"));
        SpawnOptions options;
        options.umask = mask;
        EXPECT_EQ(run({"pw", "in.bin", "new.bin"}, options).status, 0);
        EXPECT_EQ(mode("new.bin"), fs::perms(0666 & ~mask)) << mask;
    }

    put("target.bin", "old");
    fs::create_symlink("target.bin", at("link.bin"));
    EXPECT_EQ(run({"pw", "in.bin", "link.bin"}).status, 0);
    EXPECT_TRUE(fs::is_symlink(at("link.bin")));
    EXPECT_EQ(get("target.bin"), expected);

    put("one.bin", "old");
    fs::create_hard_link(at("one.bin"), at("two.bin"));
    EXPECT_EQ(run({"pw", "in.bin", "one.bin"}).status, 0);
    EXPECT_EQ(get("two.bin"), expected);
    EXPECT_TRUE(fs::equivalent(at("one.bin"), at("two.bin")));
    EXPECT_EQ(withoutTemporaryFiles(names()), names());
}

struct Ownership {
    uid_t owner;
    gid_t group;
    unsigned mode;
    bool operator==(const Ownership& other) const {
        return owner == other.owner && group == other.group && mode == other.mode;
    }
};

std::ostream& operator<<(std::ostream& out, const Ownership& o) {
    return out << o.owner << ":" << o.group << " " << std::oct << o.mode << std::dec;
}

Ownership ownershipOf(const fs::path& path) {
    struct stat st = {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return {st.st_uid, st.st_gid, static_cast<unsigned>(st.st_mode & 07777)};
}

void giveOwnership(const fs::path& path, const Ownership& o) {
    EXPECT_EQ(chown(path.c_str(), o.owner, o.group), 0) << path;
    EXPECT_EQ(chmod(path.c_str(), o.mode), 0) << path;
}

TEST_F(KorvaneLinux, ReplacedOutputGivesNobodyMoreThanTheOldOneDid) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root, to set owners and run korvane as other users";
    }
    const gid_t shared = 4321;  // a group nobody is made a member of
    struct Case {
        std::string what;
        Ownership old;
        uid_t runner;  // 0: root
        std::vector<gid_t> groups;
        Ownership expected;
    };
    const std::vector<Case> cases = {
        {"root keeps owner, group and the set-group-ID bit",
         {nobody, nobody, 02775},
         0,
         {},
         {nobody, nobody, 02775}},
        {"a user who can't keep owner or group loses set-ID and group bits",
         {0, 0, 04777},
         nobody,
         {},
         {nobody, nobody, 0707}},
        {"a member of the old group keeps the group",
         {0, shared, 0664},
         nobody,
         {shared},
         {nobody, shared, 0664}},
        {"a member of the old group still loses the set-user-ID bit",
         {0, shared, 06775},
         nobody,
         {shared},
         {nobody, shared, 0775}},
    };
    fs::permissions(dir, fs::perms(0777));  // anyone may make the new file here
    put("in.bin", "123456789");
    const std::string expected = prepared("pw      ", 0x31C3, "123456789");
    for (const auto& c : cases) {
        put("out.bin", "old");
        giveOwnership(at("out.bin"), c.old);
        SpawnOptions options = c.runner != 0 ? asUser(c.runner) : SpawnOptions{};
        options.groups = c.groups;
        const Result r = run({"pw", "in.bin", "out.bin"}, options);
        EXPECT_EQ(r.status, 0) << c.what;
        EXPECT_EQ(get("out.bin"), expected) << c.what;
        EXPECT_EQ(ownershipOf(at("out.bin")), c.expected) << c.what;
    }

    // A read-only output stays as it is for a user who couldn't write it.
    put("out.bin", "read-only");
    giveOwnership(at("out.bin"), {nobody, nobody, 0444});
    const Result readOnly = run({"pw", "in.bin", "out.bin"}, asUser(nobody));
    EXPECT_EQ(readOnly.status, 4);
    EXPECT_EQ(get("out.bin"), "read-only");
}

TEST_F(KorvaneLinux, FilePlantedInASharedStickyFolderIsNotWritten) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root, to set owners";
    }
    put("in.bin", "123456789");
    fs::permissions(dir, fs::perms(01777));
    struct Case {
        uid_t folderOwner, outputOwner;
        int status;
    };
    // Refused only when the output is neither root's own nor the folder owner's.
    for (const Case c : {Case{0, nobody, 4}, Case{nobody, nobody, 0}, Case{0, 0, 0}}) {
        ASSERT_EQ(chown(dir.c_str(), c.folderOwner, c.folderOwner), 0);
        put("out.bin", "planted");
        giveOwnership(at("out.bin"), {c.outputOwner, c.outputOwner, 0666});
        const Result r = run({"pw", "in.bin", "out.bin"});
        EXPECT_EQ(r.status, c.status) << c.folderOwner << " " << c.outputOwner;
        if (c.status != 0) {
            EXPECT_EQ(r.out, crcLine("in.bin", 0x31C3) + cannotCreate);
            EXPECT_EQ(get("out.bin"), "planted");
        }
    }
}

// An access control list in the form the kernel stores it: a version, then
// per entry a 16-bit tag, 16-bit permissions and a 32-bit ID, little-endian.
std::string aclOf(const std::vector<std::array<std::uint32_t, 3>>& entries) {
    std::string acl = {2, 0, 0, 0};
    for (const auto& [tag, permissions, id] : entries) {
        for (const auto& [value, bytes] :
             {std::pair{tag, 2}, std::pair{permissions, 2}, std::pair{id, 4}}) {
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
    return size < 0 ? "" : std::string(value, static_cast<std::size_t>(size));
}

TEST_F(KorvaneLinux, AccessControlListAndUserAttributesCarryOver) {
    put("in.bin", "123456789");
    put("out.bin", "old");
    // Owner rw, the user nobody r, the owning group nothing, the mask r.
    constexpr std::uint32_t anyone = 0xFFFFFFFF;
    const std::string acl = aclOf({{0x01, 6, anyone},
                                   {0x02, 4, nobody},
                                   {0x04, 0, anyone},
                                   {0x10, 4, anyone},
                                   {0x20, 0, anyone}});
    if (setxattr(at("out.bin").c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) !=
            0 ||
        setxattr(at("out.bin").c_str(), "user.origin", "build 42", 8, 0) != 0) {
        GTEST_SKIP() << "the file system here keeps no access control lists or user attributes";
    }
    const Result r = run({"pw", "in.bin", "out.bin"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(attributeOf(at("out.bin"), "system.posix_acl_access"), acl);
    EXPECT_EQ(attributeOf(at("out.bin"), "user.origin"), "build 42");
    EXPECT_EQ(ownershipOf(at("out.bin")).mode, 0640U) << "the group bits are the mask";

    if (testingNativeBuild()) {
        // Without its list, the mask's r would go to the owning group, which had
        // nothing: the group bits are cut to what it had.
        SpawnOptions options;
        options.faults = {fault("KORVANE_FAULT_ACL", EOPNOTSUPP)};
        EXPECT_EQ(run({"pw", "in.bin", "out.bin"}, options).status, 0);
        EXPECT_EQ(attributeOf(at("out.bin"), "system.posix_acl_access"), "");
        EXPECT_EQ(ownershipOf(at("out.bin")).mode, 0600U);
    }
}

TEST_F(KorvaneLinux, InputReadableOnlyOnceIsRefusedWithoutAnOutput) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    const std::string payload = "only once";
    ASSERT_EQ(write(fds[1], payload.data(), payload.size()), static_cast<ssize_t>(payload.size()));
    close(fds[1]);
    SpawnOptions options;
    options.inheritFd = fds[0];
    const std::string pipeInput = "/dev/fd/" + std::to_string(fds[0]);
    const Result fromPipe = run({"pw", pipeInput, "out.bin"}, options);
    close(fds[0]);
    EXPECT_EQ(fromPipe.status, 7);
    EXPECT_EQ(fromPipe.out, crcLine(pipeInput, bitwiseCrc(payload)) + changed);
    EXPECT_TRUE(names().empty());

    // A named FIFO whose writer has gone must not be waited on a second time.
    ASSERT_EQ(mkfifo(at("in.fifo").c_str(), 0600), 0);
    const Child child = spawn({"pw", "in.fifo", "out.bin"});
    const int writer = open(at("in.fifo").c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(write(writer, payload.data(), payload.size()), static_cast<ssize_t>(payload.size()));
    close(writer);
    const Result fromFifo = finish(child);
    EXPECT_EQ(fromFifo.status, 7);
    EXPECT_EQ(fromFifo.out, crcLine("in.fifo", bitwiseCrc(payload)) + changed);
    EXPECT_EQ(names(), std::vector<std::string>{"in.fifo"});
}

TEST_F(KorvaneLinux, StandardOutputAsTheOutputHoldsOnlyThePreparedBytes) {
    const std::string payload = randomBytes(300000, 8);
    put("in.bin", payload);
    const std::string expected = prepared("pw      ", bitwiseCrc(payload), payload);
    const std::string messages = crcLine("in.bin", bitwiseCrc(payload)) + success;

    SpawnOptions intoFile;
    intoFile.stdoutFile = "so.bin";
    const Result file = run({"pw", "in.bin", "/dev/stdout"}, intoFile);
    EXPECT_EQ(file.status, 0);
    EXPECT_EQ(file.err, messages);
    EXPECT_TRUE(get("so.bin") == expected);

    const Result pipe = run({"pw", "in.bin", "/dev/stdout"});
    EXPECT_EQ(pipe.status, 0);
    EXPECT_EQ(pipe.err, messages);
    EXPECT_TRUE(pipe.out == expected);

    // `2>&1` as well: standard error is the output too, so no message is
    // printed at all; the status alone tells.
    intoFile.stderrToStdout = true;
    const Result both = run({"pw", "in.bin", "/dev/stdout"}, intoFile);
    EXPECT_EQ(both.status, 0);
    EXPECT_TRUE(get("so.bin") == expected);
}

TEST_F(KorvaneLinux, OutputPathNearTheLongestAllowedStillGoesThroughANewFile) {
    // Folders nested to a path of about 4050 bytes: a hidden name beside the
    // output would pass the system's limit on a path, a name in the folder
    // held open does not.
    const std::string part(250, 'd');
    std::string path;
    int folder = open(dir.c_str(), O_PATH | O_DIRECTORY);
    for (int depth = 0; depth < 16; ++depth) {
        ASSERT_EQ(mkdirat(folder, part.c_str(), 0755), 0);
        const int deeper = openat(folder, part.c_str(), O_PATH | O_DIRECTORY);
        close(folder);
        folder = deeper;
        path += part + "/";
    }
    path += "out.bin";
    auto readDeep = [&] {
        std::string text(64, '\0');
        const int fd = openat(folder, "out.bin", O_RDONLY);
        const ssize_t got = fd < 0 ? -1 : read(fd, text.data(), text.size());
        close(fd);
        return got < 0 ? std::string("(none)") : text.substr(0, static_cast<std::size_t>(got));
    };
    const int old = openat(folder, "out.bin", O_WRONLY | O_CREAT, 0644);
    ASSERT_EQ(write(old, "old", 3), 3);
    close(old);
    put("in.bin", "123456789");

    SpawnOptions cut;
    cut.limits = {{RLIMIT_FSIZE, 15}};
    EXPECT_EQ(run({"pw", "in.bin", path}, cut).status, 6);
    EXPECT_EQ(readDeep(), "old") << "a failed run keeps the old output";
    const Result r = run({"pw", "in.bin", path});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(readDeep(), prepared("pw      ", 0x31C3, "123456789"));
    close(folder);
}

// Runs korvane from in.bin into the FIFO out.fifo. `between` runs once the CRC
// pass has closed the input, while korvane waits for a reader of its output;
// returns the run's result and what it wrote.
template <typename Between>
std::pair<Result, std::string> runHeldBetweenPasses(const Korvane& test,
                                                    const std::string& password, Between between,
                                                    const SpawnOptions& options = {}) {
    if (!fs::exists(test.at("out.fifo"))) {
        EXPECT_EQ(mkfifo(test.at("out.fifo").c_str(), 0600), 0);
        fs::permissions(test.at("out.fifo"), fs::perms(0666));  // for another user too
    }
    const FolderWatch watch(test.at(""));
    const Child child = test.spawn({password, "in.bin", "out.fifo"}, options);
    EXPECT_TRUE(watch.await(IN_CLOSE_NOWRITE, "in.bin"));
    between(child.pid);
    const int reader = open(test.at("out.fifo").c_str(), O_RDONLY);
    EXPECT_GE(reader, 0);
    std::string written = Korvane::drain(reader);
    return {Korvane::finish(child), written};
}

TEST_F(KorvaneLinux, PasswordIsHiddenFromTheProcessList) {
    if (std::string(launcher()).find("qemu-") != std::string::npos) {
        GTEST_SKIP() << "qemu-user shows its own command line in /proc, not the program's";
    }
    put("in.bin", "123456789");
    const auto [r, written] = runHeldBetweenPasses(*this, "hunter2-secret-words", [](pid_t pid) {
        std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
        const std::string cmdline{std::istreambuf_iterator<char>(file),
                                  std::istreambuf_iterator<char>()};
        EXPECT_EQ(cmdline.find("hunter2"), std::string::npos);
        EXPECT_EQ(cmdline.find("secret"), std::string::npos) << "all of it, not 8 bytes";
        EXPECT_EQ(cmdline.find("words"), std::string::npos);
        EXPECT_NE(cmdline.find("in.bin"), std::string::npos);
        EXPECT_NE(cmdline.find("out.fifo"), std::string::npos);
    });
    EXPECT_TRUE(preparedAsExpected(r, "in.bin", written, "hunter2-", 0x31C3, "123456789"));
}

TEST_F(KorvaneLinux, PasswordFieldStaysOutOfCoreDumps) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root, to run korvane as another user";
    }
    // A process that may not dump core has the files of its /proc entry owned
    // by root, not by the user it runs as.
    fs::permissions(dir, fs::perms(0777));
    put("in.bin", "123456789");
    const auto [r, written] = runHeldBetweenPasses(
        *this, "secret",
        [](pid_t pid) {
            struct stat st = {};
            EXPECT_EQ(stat(("/proc/" + std::to_string(pid) + "/status").c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, 0U);
        },
        asUser(nobody));
    EXPECT_EQ(r.status, 0);
}

TEST_F(KorvaneLinux, InputChangedBetweenThePassesIsRefused) {
    // Same length every time, so only the bytes tell.
    const std::string first = randomBytes(4096, 11);
    struct Case {
        std::string what;
        std::string second;
    };
    std::vector<Case> cases(6, Case{"", first});
    cases[0].what = "one bit of the first byte";
    cases[0].second[0] = static_cast<char>(first[0] ^ 1);
    cases[1].what = "the top bit of bytes 7 and 15 of one chunk";
    cases[1].second[64 + 7] = static_cast<char>(first[64 + 7] ^ 0x80);
    cases[1].second[64 + 15] = static_cast<char>(first[64 + 15] ^ 0x80);
    cases[2].what = "the top bytes of four words";
    for (const std::size_t byte :
         {std::size_t{7}, std::size_t{15}, std::size_t{39}, std::size_t{71}}) {
        cases[2].second[byte] = static_cast<char>(first[byte] ^ 0xA5);
    }
    cases[3].what = "two words swapped";
    std::swap_ranges(cases[3].second.begin() + 8, cases[3].second.begin() + 16,
                     cases[3].second.begin() + 40);
    cases[4].what = "a block moved";
    std::rotate(cases[4].second.begin() + 256, cases[4].second.begin() + 768,
                cases[4].second.begin() + 2048);
    cases[5].what = "the last byte";
    cases[5].second.back() = static_cast<char>(first.back() ^ 0x40);
    for (const auto& c : cases) {
        put("in.bin", first);
        const auto [r, written] =
            runHeldBetweenPasses(*this, "pw", [&](pid_t) { put("in.bin", c.second); });
        EXPECT_EQ(r.status, 7) << c.what;
        EXPECT_EQ(r.out, crcLine("in.bin", bitwiseCrc(first)) + changed) << c.what;
    }
}

TEST_F(KorvaneLinux, InputThatGrowsDuringTheCopyIsCutShortAndRefused) {
    for (const std::size_t size : {std::size_t{1000}, block, 2 * block}) {
        const std::string payload = randomBytes(size, 12);
        put("in.bin", payload);
        const auto [r, written] = runHeldBetweenPasses(*this, "pw", [&](pid_t) {
            std::ofstream(at("in.bin"), std::ios::binary | std::ios::app)
                << std::string(std::size_t{16} << 20, 'g');
        });
        EXPECT_EQ(r.status, 7) << size;
        EXPECT_EQ(r.out, crcLine("in.bin", bitwiseCrc(payload)) + changed) << size;
        EXPECT_LE(written.size(), 10 + size + 2 * block) << "stops a block past the first pass";
    }
}

TEST_F(KorvaneLinux, ReadErrorInTheCopyPassAloneIsAReadError) {
    put("in.bin", "123456789");
    const auto [r, written] = runHeldBetweenPasses(*this, "pw", [&](pid_t) {
        fs::remove(at("in.bin"));
        fs::create_symlink("/proc/self/mem", at("in.bin"));
    });
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.out, crcLine("in.bin", 0x31C3) + cannotRead);
}

TEST_F(KorvaneLinux, LinkToTheInputMadeDuringTheCrcPassIsRefused) {
    const std::string payload = randomBytes(std::size_t{32} << 20, 13);
    put("in.bin", payload);
    const FolderWatch watch(dir);
    const Child child = spawn({"pw", "in.bin", "out.bin"});
    ASSERT_TRUE(watch.await(IN_OPEN, "in.bin"));
    ASSERT_EQ(kill(child.pid, SIGSTOP), 0);
    fs::create_hard_link(at("in.bin"), at("out.bin"));
    ASSERT_EQ(kill(child.pid, SIGCONT), 0);
    const Result r = finish(child);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, crcLine("in.bin", bitwiseCrc(payload)) + sameFile);
    EXPECT_TRUE(get("in.bin") == payload);
}

TEST_F(KorvaneWindows, CtrlCDuringTheCopyKeepsTheOldOutputAndLeavesNoFile) {
    // Wine hands a SIGINT to a console program as Ctrl+C.
    put("in.bin", std::string(std::size_t{256} << 20, 'x'));
    put("out.bin", "old prepared file");
    const Result r =
        runStoppedMidCopy(*this, {}, [](pid_t pid) { EXPECT_EQ(kill(pid, SIGINT), 0); });
    EXPECT_EQ(r.out.find(success), std::string::npos);
    EXPECT_EQ(get("out.bin"), "old prepared file");
    EXPECT_EQ(names(), (std::vector<std::string>{"in.bin", "out.bin"}));
    // STATUS_CONTROL_C_EXIT, 0xC000013A, of which a POSIX parent sees the low byte.
    EXPECT_EQ(r.status, 0x3A);
}

TEST_F(KorvaneWindows, PasswordIsGoneFromTheCommandLineOtherProgramsRead) {
    // The helper the Windows build makes beside korvane.exe starts it with an
    // exact command line and reads that line back from the running process.
    const fs::path reader = fs::path(binaryUnderTest()).parent_path() / "command_line_reader.exe";
    ASSERT_TRUE(fs::exists(reader)) << reader << " is built with the Windows build";
    put("in.bin", std::string(std::size_t{16} << 20, 'x'));
    struct Case {
        std::string what, program, password, field;
    };
    const std::vector<Case> cases = {
        {"plain", "korvane.exe", "hunter2SECRET", "hunter2S"},
        // argv[0] ends at white space, not at its closing quote.
        {"quote glued to the program", "\"korvane.exe\"Glued", "hunter2SECRET", "hunter2S"},
        {"quoted part glued to the rest", "korvane.exe", "\"a b\"SECRET", "a bSECRE"},
        {"escaped quote inside quotes", "korvane.exe", "\"pa\\\"ss SECRET\"", "pa\"ss SE"},
        {"backslashes before a closing quote", "korvane.exe", "\"x\\\\\"SECRET", "x\\SECRET"},
        {"beyond ASCII", "korvane.exe", "\xD0\xBF\xD0\xB0\xD1\x80-SECRET",
         "\xD0\xBF\xD0\xB0\xD1\x80-S"},
    };
    for (const auto& c : cases) {
        const std::string line = c.program + " " + c.password + " in.bin out.bin";
        SpawnOptions options;
        options.binary = reader.string();
        options.environment = {{"KORVANE_COMMAND_LINE", line}, {"KORVANE_SECRET", "SECRET"}};
        const Result r = run({windowsPath(binaryUnderTest())}, options);
        EXPECT_EQ(r.status, 0) << c.what << ": the password stayed in " << r.out;
        // The line as read: argv[0] as it was, argv[1] starred out, the rest kept.
        const std::size_t read = r.out.find(success) + success.size();
        EXPECT_EQ(r.out.find(c.program + " ", read), read)
            << c.what << ": argv[0] changed: " << r.out;
        EXPECT_EQ(r.out.find("SECRET"), std::string::npos) << c.what;
        EXPECT_NE(r.out.find(" in.bin out.bin\nstatus 0\n", read), std::string::npos)
            << c.what << r.out;
        EXPECT_EQ(get("out.bin").substr(0, 8), c.field.substr(0, 8)) << c.what;
    }
}

TEST_F(KorvaneWindows, ReplacedOutputKeepsItsHiddenAttribute) {
    // Wine keeps a file's DOS attributes in this extended attribute; 0x2 is hidden.
    put("in.bin", "123456789");
    put("out.bin", "old");
    ASSERT_EQ(setxattr(at("out.bin").c_str(), "user.DOSATTRIB", "0x2", 3, 0), 0);
    EXPECT_EQ(run({"pw", "in.bin", "out.bin"}).status, 0);
    const std::string attributes = attributeOf(at("out.bin"), "user.DOSATTRIB");
    EXPECT_TRUE((std::strtoul(attributes.c_str(), nullptr, 16) & 0x2) != 0) << attributes;
    EXPECT_EQ(get("out.bin"), prepared("pw      ", 0x31C3, "123456789"));
}

}  // namespace
