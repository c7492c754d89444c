// Runs the korvane binary as a user would, each case in a fresh folder, and
// checks what it prints, its exit status and the bytes it leaves behind.
//
// KORVANE_BINARY overrides the binary under test and KORVANE_LAUNCHER names a
// program to run it through (for instance wine for a Windows build, a path
// ending in .exe). Cases in the KorvaneLinux suite need Linux devices, FIFOs
// or /proc; those in KorvaneWindows run only against a Windows build.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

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

// CRC-16/XMODEM one bit at a time, independent of the tool's table.
std::uint16_t bitwiseCrc(const std::string& data) {
    std::uint16_t crc = 0;
    for (unsigned char byte : data) {
        crc = static_cast<std::uint16_t>(crc ^ (byte << 8));
        for (int bit = 0; bit < 8; ++bit) {
            crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
        }
    }
    return crc;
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

const char* binaryUnderTest() {
    const char* binary = std::getenv("KORVANE_BINARY");
    return binary && *binary ? binary : KORVANE_BINARY;
}

bool testingWindowsBuild() {
    const std::string binary = binaryUnderTest();
    return binary.size() > 4 && binary.compare(binary.size() - 4, 4, ".exe") == 0;
}

struct Result {
    int status = -1;
    std::string out;
};

struct Child {
    pid_t pid = -1;
    int stdoutFd = -1;
};

// Extra settings for a child: a descriptor to leave open in it, a cap on the
// size of the files it writes.
struct SpawnOptions {
    int inheritFd = -1;
    rlim_t fileSizeLimit = RLIM_INFINITY;
};

class Korvane : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "korvane-test-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override { fs::remove_all(dir); }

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

    // Starts korvane with `args` in the case's folder, its standard output on a pipe.
    Child spawn(const std::vector<std::string>& args, SpawnOptions options = {}) const {
        std::vector<std::string> command;
        if (const char* launcher = std::getenv("KORVANE_LAUNCHER"); launcher && *launcher) {
            command.emplace_back(launcher);
        }
        command.emplace_back(binaryUnderTest());
        command.insert(command.end(), args.begin(), args.end());
        std::vector<char*> argv;
        argv.reserve(command.size() + 1);
        for (auto& word : command) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);

        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe2";
            return {};
        }
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(out[1], STDOUT_FILENO);
            if (options.inheritFd >= 0 && fcntl(options.inheritFd, F_SETFD, 0) != 0) {
                _exit(126);
            }
            if (options.fileSizeLimit != RLIM_INFINITY) {
                // A write past the cap then fails instead of killing the process.
                const rlimit limit{options.fileSizeLimit, options.fileSizeLimit};
                if (signal(SIGXFSZ, SIG_IGN) == SIG_ERR || setrlimit(RLIMIT_FSIZE, &limit) != 0) {
                    _exit(126);
                }
            }
            if (chdir(dir.c_str()) == 0) {
                execvp(argv[0], argv.data());
            }
            _exit(127);
        }
        close(out[1]);
        return {pid, out[0]};
    }

    // Collects a started child's output and exit status.
    static Result finish(Child child) {
        Result result;
        char chunk[4096];
        ssize_t got;
        while ((got = read(child.stdoutFd, chunk, sizeof chunk)) > 0 ||
               (got < 0 && errno == EINTR)) {
            if (got > 0) {
                result.out.append(chunk, static_cast<std::size_t>(got));
            }
        }
        close(child.stdoutFd);
        int status = 0;
        waitpid(child.pid, &status, 0);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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

    Result run(const std::vector<std::string>& args, SpawnOptions options = {}) const {
        return finish(spawn(args, options));
    }

    fs::path dir;
};

using KorvaneLinux = Korvane;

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
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, crcLine("in.bin", 0x31C3) + success);
    EXPECT_EQ(get("out.bin"), prepared("pw      ", 0x31C3, "123456789"));
    EXPECT_FALSE(fs::exists(at("out2.bin")));
}

TEST_F(Korvane, SameFileUnderAnyNameIsRefusedAndTheInputKept) {
    const std::string original = "firmware bytes";
    put("in.bin", original);
    fs::create_symlink("in.bin", at("link.bin"));
    fs::create_hard_link(at("in.bin"), at("hard.bin"));
    const std::vector<std::string> outputs = {"in.bin", "./in.bin", at("in.bin").string(),
                                              "link.bin", "hard.bin"};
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
    for (const std::string output : {"no/such/folder/out.bin", "folder"}) {
        const Result r = run({"pw", "in.bin", output});
        EXPECT_EQ(r.status, 4) << output;
        EXPECT_EQ(r.out, crcLine("in.bin", 0x31C3) + cannotCreate) << output;
        EXPECT_EQ(get("in.bin"), "123456789");
    }
    EXPECT_TRUE(fs::is_empty(at("folder")));
}

TEST_F(Korvane, PasswordIsCutOrSpaceFilledToEightBytes) {
    struct Case {
        std::string password, field;
    };
    const std::vector<Case> cases = {
        {"", "        "},         {"pw", "pw      "},           {"pw   ", "pw      "},
        {"12345678", "12345678"}, {"123456789abc", "12345678"}, {"a b\tc", "a b\tc   "},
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
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, crcLine("in.bin", c.crc) + success);
        const std::string file = get("out.bin");
        EXPECT_EQ(file.size(), c.payload.size() + 10);
        EXPECT_EQ(file, prepared("secret  ", c.crc, c.payload));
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
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, crcLine("in.bin", bitwiseCrc(payload)) + success);
    EXPECT_TRUE(get("out.bin") == prepared("pw      ", bitwiseCrc(payload), payload));
}

TEST_F(Korvane, InputsAroundTheBlockSizeMatchABitwiseCrc) {
    // The tool reads 256 KiB blocks and takes them in 64-byte chunks: sizes on
    // either side of one chunk, one block and several.
    const std::size_t block = std::size_t{256} * 1024;
    const std::vector<std::size_t> sizes = {1,         63,    64,        65,
                                            block - 1, block, block + 1, 3 * block + 7};
    for (const std::size_t size : sizes) {
        const std::string payload = randomBytes(size, static_cast<unsigned>(size));
        put("in.bin", payload);
        const Result r = run({"pw", "in.bin", "out.bin"});
        const std::uint16_t crc = bitwiseCrc(payload);
        EXPECT_EQ(r.status, 0) << size;
        EXPECT_EQ(r.out, crcLine("in.bin", crc) + success) << size;
        EXPECT_TRUE(get("out.bin") == prepared("pw      ", crc, payload)) << size;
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

TEST_F(KorvaneWindows, SameFileUnderWindowsPathsIsRefused) {
    put("in.bin", "firmware bytes");
    std::string absolute = "Z:" + at("in.bin").string();  // Wine maps Z: to /
    std::replace(absolute.begin(), absolute.end(), '/', '\\');
    for (const std::string output : {".\\in.bin", absolute.c_str(), "IN.BIN"}) {
        const Result r = run({"pw", "in.bin", output});
        EXPECT_EQ(r.status, 2) << output;
        EXPECT_EQ(r.out, sameFile) << output;
        EXPECT_EQ(get("in.bin"), "firmware bytes") << output;
    }
}

// Linux hands arguments over as raw bytes; Windows recodes them to its code page.
TEST_F(KorvaneLinux, PasswordIsCutInsideAMultiByteCharacter) {
    put("in.bin", "x");
    const Result r = run({"abcdefg\xC3\xA9", "in.bin", "out.bin"});  // é is two bytes
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(get("out.bin"), prepared("abcdefg\xC3", bitwiseCrc("x"), "x"));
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

TEST_F(KorvaneLinux, WriteErrorOnARegularFileRemovesTheHalfMadeOutput) {
    const std::string payload = randomBytes(200000, 3);
    put("in.bin", payload);
    for (const rlim_t cap : {rlim_t{5}, rlim_t{100000}}) {  // in the header, in the payload
        put("out.bin", "old contents");
        SpawnOptions options;
        options.fileSizeLimit = cap;
        const Result r = run({"pw", "in.bin", "out.bin"}, options);
        EXPECT_EQ(r.status, 6) << cap;
        EXPECT_EQ(r.out, crcLine("in.bin", bitwiseCrc(payload)) + cannotWrite) << cap;
        EXPECT_EQ(names(), std::vector<std::string>{"in.bin"}) << cap;
        EXPECT_EQ(get("in.bin"), payload);
    }
}

TEST_F(KorvaneLinux, ReadErrorIsReportedAndNothingCreated) {
    // Reading a process's own memory at address 0 fails with an I/O error.
    const Result r = run({"pw", "/proc/self/mem", "out.bin"});
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.out, cannotRead);
    EXPECT_TRUE(names().empty());
}

TEST_F(KorvaneLinux, PipeThatYieldsItsBytesOnceIsRefusedAsChanged) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    const std::string payload = "only once";
    ASSERT_EQ(write(fds[1], payload.data(), payload.size()), static_cast<ssize_t>(payload.size()));
    close(fds[1]);
    SpawnOptions options;
    options.inheritFd = fds[0];
    const std::string input = "/dev/fd/" + std::to_string(fds[0]);
    const Result r = run({"pw", input, "out.bin"}, options);
    close(fds[0]);
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(r.out, crcLine(input, bitwiseCrc(payload)) + changed);
    EXPECT_TRUE(names().empty());
}

// Opens a FIFO for writing once a reader has it open; -1 after ten seconds.
int openWhenRead(const fs::path& fifo) {
    for (int tries = 0; tries < 1000; ++tries) {
        const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) {
            fcntl(fd, F_SETFL, 0);
            return fd;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

// Feeds korvane, reading the FIFO `fifo`, one content for its CRC pass and
// another for its copy pass. `beforeFirst` runs once korvane has opened its input.
template <typename Check>
void feedTwoPasses(const fs::path& fifo, const fs::path& output, const std::string& first,
                   const std::string& second, Check beforeFirst) {
    int fd = openWhenRead(fifo);
    ASSERT_GE(fd, 0);
    beforeFirst();
    ASSERT_EQ(write(fd, first.data(), first.size()), static_cast<ssize_t>(first.size()));
    close(fd);
    // The output appears between the passes, once the first reader is closed.
    for (int tries = 0; tries < 1000 && !fs::exists(output); ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    fd = openWhenRead(fifo);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, second.data(), second.size()), static_cast<ssize_t>(second.size()));
    close(fd);
}

TEST_F(KorvaneLinux, PasswordIsHiddenFromTheProcessList) {
    ASSERT_EQ(mkfifo(at("in.fifo").c_str(), 0600), 0);
    const Child child = spawn({"hunter2-secret", "in.fifo", "out.bin"});

    // korvane opens its input only after the password field is built, so the
    // arguments read then are what others see for the rest of the run.
    feedTwoPasses(at("in.fifo"), at("out.bin"), "123456789", "123456789", [&] {
        std::ifstream file("/proc/" + std::to_string(child.pid) + "/cmdline", std::ios::binary);
        const std::string cmdline{std::istreambuf_iterator<char>(file),
                                  std::istreambuf_iterator<char>()};
        EXPECT_EQ(cmdline.find("hunter2"), std::string::npos);
        EXPECT_NE(cmdline.find("in.fifo"), std::string::npos);
        EXPECT_NE(cmdline.find("out.bin"), std::string::npos);
    });

    const Result r = finish(child);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, crcLine("in.fifo", 0x31C3) + success);
    EXPECT_EQ(get("out.bin"), prepared("hunter2-", 0x31C3, "123456789"));
}

TEST_F(KorvaneLinux, InputChangedBetweenPassesIsRefusedAndTheOutputRemoved) {
    // Same length both times, so only the bytes tell: one byte in the first,
    // a middle and the last, shorter chunk; a swap of two words.
    const std::string first = randomBytes(200, 11);
    std::vector<std::string> seconds(4, first);
    seconds[0][0] = static_cast<char>(seconds[0][0] ^ 1);
    seconds[1][100] = static_cast<char>(seconds[1][100] ^ 0x80);
    seconds[2][199] = static_cast<char>(seconds[2][199] ^ 1);
    std::swap_ranges(seconds[3].begin(), seconds[3].begin() + 8, seconds[3].begin() + 8);
    ASSERT_EQ(mkfifo(at("in.fifo").c_str(), 0600), 0);
    for (const auto& second : seconds) {
        fs::remove(at("out.bin"));  // feedTwoPasses waits for it to appear
        const Child child = spawn({"pw", "in.fifo", "out.bin"});
        feedTwoPasses(at("in.fifo"), at("out.bin"), first, second, [] {});
        const Result r = finish(child);
        EXPECT_EQ(r.status, 7);
        EXPECT_EQ(r.out, crcLine("in.fifo", bitwiseCrc(first)) + changed);
        EXPECT_FALSE(fs::exists(at("out.bin")));
    }
}

}  // namespace
