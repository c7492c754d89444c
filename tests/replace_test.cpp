// The replace and its failures: the old output stays whole until the new one
// is complete, whatever fails or ends the run, and no other file is left.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "harness.h"

namespace {

class Replace : public Korvane {};

TEST_F(Replace, OutputThatCannotBeCreatedIsReportedAfterTheCrc) {
    put("in.bin", "123456789");
    fs::create_directory(at("folder"));
    for (const std::string output : {"no/such/folder/out.bin", "folder", "folder/", ""}) {
        const Result r = run({"pw", "in.bin", output});
        EXPECT_EQ(r.status, statusCannotCreateOutput) << output;
        EXPECT_EQ(r.out, crcLine("in.bin", 0x31C3) + cannotCreate) << output;
        EXPECT_EQ(get("in.bin"), "123456789");
    }
    EXPECT_TRUE(fs::is_empty(at("folder")));
}

TEST_F(Replace, FullDiskIsAWriteErrorAndTheDeviceStays) {
    if (testingWindowsBuild()) {
        GTEST_SKIP() << "needs Linux devices, FIFOs, signals or /proc";
    }
    for (const std::size_t size : {std::size_t{3}, std::size_t{4} << 20}) {
        const std::string payload = randomBytes(size, 7);
        put("in.bin", payload);
        const Result r = run({"pw", "in.bin", "/dev/full"});
        EXPECT_EQ(r.status, statusWriteError) << size;
        EXPECT_EQ(r.out, crcLine("in.bin", bitwiseCrc(payload)) + cannotWrite) << size;
        EXPECT_TRUE(fs::is_character_file("/dev/full"));
    }
}

TEST_F(Replace, ReadErrorIsReportedAndNothingCreated) {
    if (testingWindowsBuild()) {
        GTEST_SKIP() << "needs Linux devices, FIFOs, signals or /proc";
    }
    // Reading a process's own memory at address 0 fails with an I/O error.
    const Result r = run({"pw", "/proc/self/mem", "out.bin"});
    EXPECT_EQ(r.status, statusReadError);
    EXPECT_EQ(r.out, cannotRead);
    EXPECT_TRUE(names().empty());
}

TEST_F(Replace, FolderThatTakesNoNewFileIsWrittenInPlaceAndEmptiedOnFailure) {
    if (testingWindowsBuild()) {
        GTEST_SKIP() << "needs Linux devices, FIFOs, signals or /proc";
    }
    if (!runningAsRoot()) {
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
    EXPECT_EQ(failed.status, statusWriteError);
    EXPECT_EQ(get("out.bin"), "") << "no whole header over a cut payload";

    options.limits.clear();
    const Result r = run({"pw", "in.bin", "out.bin"}, options);
    EXPECT_EQ(r.status, statusSuccess);
    EXPECT_TRUE(get("out.bin") == prepared("pw      ", bitwiseCrc(payload), payload));
    EXPECT_EQ(names(), (std::vector<std::string>{"in.bin", "out.bin"}));

    // A hard-linked output is written in place, even where a new file could
    // be made (root may); a failure empties it, and both its names stay.
    fs::create_hard_link(at("out.bin"), at("other-name.bin"));
    SpawnOptions cut;
    cut.limits = {{RLIMIT_FSIZE, 100000}};
    EXPECT_EQ(run({"pw", "in.bin", "out.bin"}, cut).status, statusWriteError);
    EXPECT_TRUE(fs::equivalent(at("out.bin"), at("other-name.bin")));
    EXPECT_EQ(get("other-name.bin"), "");
}

TEST_F(Replace, SignalDuringTheCopyKeepsTheOldOutputAndEndsTheRunBySignal) {
    if (testingWindowsBuild()) {
        GTEST_SKIP() << "needs Linux devices, FIFOs, signals or /proc";
    }
    const std::string payload = randomBytes(std::size_t{1} << 20, 9) + std::string(63 << 20, 'x');
    put("in.bin", payload);
    const std::string crcPrinted = crcLine("in.bin", bitwiseCrc(payload));
    const std::vector<std::string> outputs = {"in.bin", "out.bin"};
    for (const bool named : {false, true}) {
        if (named && !testingNativeBuild()) {
            continue;  // the named file is made by the shim's fault
        }
        std::vector<int> signals = endingSignals();
        signals.insert(signals.begin(), SIGKILL);
        for (const int signal : signals) {
            const std::string what =
                (named ? "named, signal " : "unnamed, signal ") + std::to_string(signal);
            put("out.bin", "old prepared file");
            SpawnOptions options;
            if (named) {
                options.faults = {namedTemporaryFile};
            }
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

    // A signal ignored at start stays ignored; SIGPIPE, which korvane
    // ignores so that a closed message pipe can't end a run, too.
    for (const auto& [ignoredAtStart, sent] : {std::pair{SIGHUP, SIGHUP}, std::pair{0, SIGPIPE}}) {
        put("out.bin", "old prepared file");
        SpawnOptions options;
        options.ignoredSignal = ignoredAtStart;
        const Result r =
            runStoppedMidCopy(*this, options, [&](pid_t pid) { EXPECT_EQ(kill(pid, sent), 0); });
        EXPECT_EQ(r.status, statusSuccess) << sent;
        EXPECT_TRUE(get("out.bin") == prepared("pw      ", bitwiseCrc(payload), payload)) << sent;
        EXPECT_EQ(names(), outputs) << sent;
    }
}

TEST_F(Replace, FailedRunKeepsTheOldOutputAndLeavesNoOtherFile) {
    if (testingWindowsBuild()) {
        GTEST_SKIP() << "needs Linux devices, FIFOs, signals or /proc";
    }
    struct Case {
        std::string what;
        std::string payload;
        SpawnOptions options;
        int status;
        std::string message;
        bool needsShim;
        bool crcPrinted;
    };
    const std::string large = randomBytes(200000, 3);
    const std::vector<Case> cases = {
        // The folder, the output being written and the second open of the
        // input: one descriptor past the three standard ones fails.
        {"second open of the input fails", large, withLimit(RLIMIT_NOFILE, 5), statusReadError,
         cannotRead, false, true},
        {"write error in the payload", large, withLimit(RLIMIT_FSIZE, 100000), statusWriteError,
         cannotWrite, false, true},
        {"write error seen only at close", "abc", withLimit(RLIMIT_FSIZE, 5), statusWriteError,
         cannotWrite, false, true},
        {"input changed during the copy",
         randomBytes(std::size_t{32} << 20, 4),
         {},
         statusInputChanged,
         changed,
         false,
         true},
        {"the CRC pass's input fails to close", large, withFaults({fault("FCLOSE", EIO, 1)}),
         statusReadError, cannotRead, true, false},
        {"the copy pass's input fails to close", large, withFaults({fault("FCLOSE", EIO, 2)}),
         statusReadError, cannotRead, true, true},
        {"the output fails to close", large, withFaults({fault("FCLOSE", EIO, 3)}),
         statusWriteError, cannotWrite, true, true},
        {"the named output fails to close", large,
         withFaults({namedTemporaryFile, fault("FCLOSE", EIO, 3)}), statusWriteError, cannotWrite,
         true, true},
        {"the rename fails", large, withFaults({fault("RENAME", EIO)}), statusWriteError,
         cannotWrite, true, true},
        {"the rename of a named file fails", large,
         withFaults({namedTemporaryFile, fault("RENAME", EIO)}), statusWriteError, cannotWrite,
         true, true},
        {"write error in a named file", large,
         withFaults({namedTemporaryFile}, withLimit(RLIMIT_FSIZE, 100000)), statusWriteError,
         cannotWrite, true, true},
    };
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
        const Result r = c.status == statusInputChanged
                             ? runStoppedMidCopy(*this, c.options, flipLastByte)
                             : run({"pw", "in.bin", "out.bin"}, c.options);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.out, (c.crcPrinted ? crcLine("in.bin", bitwiseCrc(c.payload)) : "") + c.message)
            << c.what;
        EXPECT_EQ(get("out.bin"), "old prepared file") << c.what;
        EXPECT_EQ(names(), (std::vector<std::string>{"in.bin", "out.bin"})) << c.what;
    }
}

TEST_F(Replace, FolderThatCannotTakeTheNewFileLeavesTheOutputWhole) {
    if (testingWindowsBuild()) {
        GTEST_SKIP() << "needs Linux devices, FIFOs, signals or /proc";
    }
    if (!testingNativeBuild()) {
        GTEST_SKIP() << "needs the fault shim";
    }
    // Each way the folder can fail to take the new file, other than refusing
    // this user: the old output stays whole and nothing is written in place.
    put("in.bin", "123456789");
    for (const int error : {ENOSPC, EDQUOT, EIO, ENAMETOOLONG, EROFS}) {
        for (const std::string call : {"TMPFILE", "NAMED"}) {
            const std::string what = call + " " + std::strerror(error);
            put("out.bin", "old prepared file");
            SpawnOptions options = withFaults({fault(call, error)});
            if (call == "NAMED") {
                options.faults.push_back(namedTemporaryFile);
            }
            const Result r = run({"pw", "in.bin", "out.bin"}, options);
            EXPECT_EQ(r.status, statusCannotCreateOutput) << what;
            EXPECT_EQ(r.out, crcLine("in.bin", 0x31C3) + cannotCreate) << what;
            EXPECT_EQ(get("out.bin"), "old prepared file") << what;
            EXPECT_EQ(names(), (std::vector<std::string>{"in.bin", "out.bin"})) << what;
        }
    }
}

TEST_F(Replace, PlantedTemporaryNameIsNeverFollowed) {
    if (testingWindowsBuild()) {
        GTEST_SKIP() << "needs Linux devices, FIFOs, signals or /proc";
    }
    if (!testingNativeBuild()) {
        GTEST_SKIP() << "needs the fault shim";
    }
    // With the first random name made predictable (all zeros) and a link to
    // another file planted under it, korvane must pass it by for a new name.
    put("in.bin", "123456789");
    put("out.bin", "old prepared file");
    const std::string planted = ".out.bin.korvane-0000000000000000";
    fs::create_symlink("victim.bin", at(planted));
    const SpawnOptions options = withFaults({namedTemporaryFile, fault("RANDOM", 0, 1)});
    const Result r = run({"pw", "in.bin", "out.bin"}, options);
    EXPECT_TRUE(preparedAsExpected(r, "in.bin", get("out.bin"), "pw      ", 0x31C3, "123456789"));
    EXPECT_FALSE(fs::exists(at("victim.bin"))) << "the planted link was followed";
    EXPECT_TRUE(fs::is_symlink(at(planted)));
    EXPECT_EQ(names(), (std::vector<std::string>{planted, "in.bin", "out.bin"}));
}

TEST_F(Replace, OutputPathNearTheLongestAllowedStillGoesThroughANewFile) {
    if (testingWindowsBuild()) {
        GTEST_SKIP() << "needs Linux devices, FIFOs, signals or /proc";
    }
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
    EXPECT_EQ(run({"pw", "in.bin", path}, cut).status, statusWriteError);
    EXPECT_EQ(readDeep(), "old") << "a failed run keeps the old output";
    const Result r = run({"pw", "in.bin", path});
    EXPECT_EQ(r.status, statusSuccess);
    EXPECT_EQ(readDeep(), prepared("pw      ", 0x31C3, "123456789"));
    close(folder);
}

}  // namespace
