// The replace and its failures: the old output stays whole until the new one
// is complete, whatever fails or ends the run, and no other file is left.

#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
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
    SKIP_IF_MISSING(needsLinuxBuild("/dev/full"));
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
    SKIP_IF_MISSING(needsLinuxBuild("/proc/self/mem"));
    // Reading a process's own memory at address 0 fails with an I/O error.
    const Result r = run({"pw", "/proc/self/mem", "out.bin"});
    EXPECT_EQ(r.status, statusReadError);
    EXPECT_EQ(r.out, cannotRead);
    EXPECT_TRUE(names().empty());
}

TEST_F(Replace, FolderThatTakesNoNewFileIsWrittenInPlaceAndEmptiedOnFailure) {
    SKIP_IF_MISSING(needsLinuxBuild("folder permissions and a file-size limit"),
                    needsRoot("run korvane as a user who can't write the folder"));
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
    SKIP_IF_MISSING(needsLinuxBuild("signals"));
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
        // The two that glibc keeps for itself (32 and 33) end a process too;
        // qemu-user keeps them for its own use.
        for (int number = 32; number < SIGRTMIN && !testingUnderQemu(); ++number) {
            signals.push_back(number);
        }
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
            // qemu-user at times ends itself with SIGSEGV when the program
            // it runs ends by SIGILL or SIGFPE: its own way, not the program's.
            const bool qemusOwn =
                testingUnderQemu() && (signal == SIGILL || signal == SIGFPE) && r.signal == SIGSEGV;
            EXPECT_EQ(r.signal, qemusOwn ? SIGSEGV : signal) << what;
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
        const int signal = sent;
        const Result r =
            runStoppedMidCopy(*this, options, [&](pid_t pid) { EXPECT_EQ(kill(pid, signal), 0); });
        EXPECT_EQ(r.status, statusSuccess) << sent;
        EXPECT_TRUE(get("out.bin") == prepared("pw      ", bitwiseCrc(payload), payload)) << sent;
        EXPECT_EQ(names(), outputs) << sent;
    }
}

TEST_F(Replace, FailedRunKeepsTheOldOutputAndLeavesNoOtherFile) {
    SKIP_IF_MISSING(needsLinuxBuild("a file-size limit and signals"));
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
        {"the CRC pass's input fails to close", large,
         withFaults({fault("FCLOSE", EIO, 1) + ":read"}), statusReadError, cannotRead, true, false},
        {"the copy pass's input fails to close", large,
         withFaults({fault("FCLOSE", EIO, 2) + ":read"}), statusReadError, cannotRead, true, true},
        {"the output fails to close", large, withFaults({fault("FCLOSE", EIO, 1) + ":written"}),
         statusWriteError, cannotWrite, true, true},
        {"the named output fails to close", large,
         withFaults({namedTemporaryFile, fault("FCLOSE", EIO, 1) + ":written"}), statusWriteError,
         cannotWrite, true, true},
        {"the rename fails", large, withFaults({fault("RENAME", EIO)}), statusWriteError,
         cannotWrite, true, true},
        {"the rename of a named file fails", large,
         withFaults({namedTemporaryFile, fault("RENAME", EIO)}), statusWriteError, cannotWrite,
         true, true},
        {"write error in a named file", large,
         withFaults({namedTemporaryFile}, withLimit(RLIMIT_FSIZE, 100000)), statusWriteError,
         cannotWrite, true, true},
        // Without a clean-up for a signal, nothing is opened that would need
        // one (an unnamed file needs none: it vanishes with the process).
        {"the signals can't be caught, a named file", large,
         withFaults({namedTemporaryFile, fault("SIGACTION", EINVAL)}), statusCannotCreateOutput,
         cannotCreate, true, true},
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

TEST_F(Replace, FileSystemThatWillNotRenameOrRemoveAnOpenFileStillKeepsItsWord) {
    SKIP_IF_MISSING(needsFaultShim());
    // Some SMB clients refuse to rename or remove a file that is still open
    // (EBUSY): the new output takes its name all the same, a failed run's
    // file goes all the same, and nothing else is left.
    const std::string busy = "KORVANE_FAULT_BUSY_WHILE_OPEN=1";
    const std::string expected = prepared("pw      ", 0x31C3, "123456789");
    struct Case {
        std::string what;
        std::vector<std::string> faults;
        bool replacing;
        int status;
    };
    const std::vector<Case> cases = {
        {"a new output", {busy}, false, statusSuccess},
        {"a replaced output", {busy}, true, statusSuccess},
        {"a replaced output, through a named file",
         {busy, namedTemporaryFile},
         true,
         statusSuccess},
        {"a failed run, through a named file",
         {busy, namedTemporaryFile, fault("SYNC", EIO)},
         true,
         statusWriteError},
        {"a failed run", {busy, fault("SYNC", EIO)}, true, statusWriteError},
    };
    put("in.bin", "123456789");
    for (const auto& c : cases) {
        fs::remove(at("out.bin"));
        if (c.replacing) {
            put("out.bin", "old prepared file");
        }
        const Result r = run({"pw", "in.bin", "out.bin"}, withFaults(c.faults));
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(get("out.bin"), c.status == statusSuccess ? expected : "old prepared file")
            << c.what;
        EXPECT_EQ(names(), (std::vector<std::string>{"in.bin", "out.bin"})) << c.what;
    }
}

TEST_F(Replace, FolderThatCannotTakeTheNewFileLeavesTheOutputWhole) {
    SKIP_IF_MISSING(needsFaultShim());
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
    // A named file whose stream can't be made is removed at once.
    put("out.bin", "old prepared file");
    const Result r =
        run({"pw", "in.bin", "out.bin"}, withFaults({namedTemporaryFile, fault("FDOPEN", ENOMEM)}));
    EXPECT_EQ(r.status, statusCannotCreateOutput);
    EXPECT_EQ(get("out.bin"), "old prepared file");
    EXPECT_EQ(names(), (std::vector<std::string>{"in.bin", "out.bin"}));
}

TEST_F(Replace, RandomSourceThatFailsNeverGivesAFixedName) {
    SKIP_IF_MISSING(needsFaultShim());
    // With no random source (no such call, a filter that forbids it; then no
    // /dev either), the temporary names still differ from run to run, so
    // that nobody can plant one in advance, and the change check still gets
    // a key. Each run stops itself once it has made its named file.
    put("in.bin", "123456789");
    for (const int error : {ENOSYS, EPERM}) {
        for (const bool withoutDev : {false, true}) {
            if (withoutDev && !foldersCanBeHidden()) {
                continue;
            }
            std::vector<std::string> temporaryNames;
            for (int run = 0; run < 2; ++run) {
                put("out.bin", "old prepared file");
                SpawnOptions options = withFaults(
                    {fault("RANDOM", error), namedTemporaryFile, raiseAfter("NAMED", SIGSTOP)});
                if (withoutDev) {
                    options.hiddenFolders = {"/dev"};
                }
                const Child child = spawn({"pw", "in.bin", "out.bin"}, options);
                int stopped = 0;
                ASSERT_EQ(waitpid(child.pid, &stopped, WUNTRACED), child.pid);
                ASSERT_TRUE(WIFSTOPPED(stopped));
                for (const std::string& name : names()) {
                    if (name.find(".korvane-") != std::string::npos) {
                        temporaryNames.push_back(name);
                    }
                }
                ASSERT_EQ(kill(child.pid, SIGCONT), 0);
                const Result r = finish(child);
                EXPECT_TRUE(preparedAsExpected(r, "in.bin", get("out.bin"), "pw      ", 0x31C3,
                                               "123456789"))
                    << error << withoutDev;
                EXPECT_EQ(names(), (std::vector<std::string>{"in.bin", "out.bin"}));
            }
            ASSERT_EQ(temporaryNames.size(), 2U);
            EXPECT_NE(temporaryNames[0], temporaryNames[1]) << error << withoutDev;
        }
    }
}

TEST_F(Replace, PlantedTemporaryNameIsNeverFollowed) {
    SKIP_IF_MISSING(needsFaultShim());
    // With the first random name made predictable (all zeros: the second
    // draw, after the change check's key) and a link to another file planted
    // under it, korvane must pass it by for a new name: when it creates a
    // named file, and when it names an unnamed one at the commit.
    put("in.bin", "123456789");
    const std::string planted = ".out.bin.korvane-0000000000000000";
    fs::create_symlink("victim.bin", at(planted));
    for (const bool named : {true, false}) {
        put("out.bin", "old prepared file");
        SpawnOptions options = withFaults({fault("RANDOM", 0, 2)});
        if (named) {
            options.faults.push_back(namedTemporaryFile);
        }
        const Result r = run({"pw", "in.bin", "out.bin"}, options);
        EXPECT_TRUE(
            preparedAsExpected(r, "in.bin", get("out.bin"), "pw      ", 0x31C3, "123456789"))
            << named;
        EXPECT_FALSE(fs::exists(at("victim.bin"))) << "the planted link was followed";
        EXPECT_TRUE(fs::is_symlink(at(planted)));
        EXPECT_EQ(names(), (std::vector<std::string>{planted, "in.bin", "out.bin"}));
    }
}

TEST_F(Replace, OutputPathNearTheLongestAllowedStillGoesThroughANewFile) {
    SKIP_IF_MISSING(needsLinuxBuild("paths near 4,096 bytes"));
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

TEST_F(Replace, OutputWrittenInPlaceEndsWholeOrEmptyAndALinksTargetIsReplacedWhole) {
    SKIP_IF_MISSING(needsLinuxBuild("hard and symbolic links, and signals"));
    // The old file is longer than the new one, so that a tail of it would
    // show; under two names it is written in place (whole or empty), reached
    // through a symbolic link it is replaced at the link's target (old or
    // new), and the link keeps pointing there.
    const std::string payload = randomBytes(200000, 15);
    const std::string expected = prepared("pw      ", bitwiseCrc(payload), payload);
    const std::string old = randomBytes(std::size_t{3} << 20, 16);
    struct Case {
        std::string what;
        SpawnOptions options;
        int status;  // -1: ended by SIGTERM in the middle of the copy, -2: by SIGKILL
        bool needsShim;
    };
    const std::vector<Case> cases = {
        {"a whole run", {}, statusSuccess, false},
        {"the second open of the input fails", withLimit(RLIMIT_NOFILE, 5), statusReadError, false},
        {"a write error in the payload", withLimit(RLIMIT_FSIZE, 100000), statusWriteError, false},
        {"the input changes during the copy", {}, statusInputChanged, false},
        {"the output's close fails at the commit",
         withFaults({fault("FCLOSE", EIO, 1) + ":written"}), statusWriteError, true},
        {"the output's sync fails", withFaults({fault("SYNC", EIO)}), statusWriteError, true},
        {"SIGTERM during the copy", {}, -1, false},
        {"SIGKILL during the copy", {}, -2, false},
    };
    for (const bool throughLink : {true, false}) {
        for (const auto& c : cases) {
            // Written in place, a file can't be undone after SIGKILL.
            if ((c.needsShim && !testingNativeBuild()) || (c.status == -2 && !throughLink)) {
                continue;
            }
            const std::string what = c.what + (throughLink ? ", through a link" : ", two names");
            fs::remove(at("out.bin"));
            fs::remove(at("target.bin"));
            put("target.bin", old);
            if (throughLink) {
                fs::create_symlink("target.bin", at("out.bin"));
            } else {
                fs::create_hard_link(at("target.bin"), at("out.bin"));
            }
            const bool stopped = c.status == statusInputChanged || c.status < 0;
            put("in.bin", stopped ? randomBytes(std::size_t{64} << 20, 17) : payload);
            Result r;
            if (stopped) {
                // Stopped once the copy has begun: a change to the last byte,
                // which it has yet to reach, or SIGTERM.
                const FolderWatch watch(dir);
                const Child child = spawn({"pw", "in.bin", "out.bin"}, c.options);
                ASSERT_TRUE(watch.await(IN_OPEN, "in.bin", 2)) << what;
                ASSERT_EQ(kill(child.pid, SIGSTOP), 0);
                if (c.status < 0) {
                    ASSERT_EQ(kill(child.pid, c.status == -1 ? SIGTERM : SIGKILL), 0);
                } else {
                    std::fstream file(at("in.bin"),
                                      std::ios::in | std::ios::out | std::ios::binary);
                    file.seekp(-1, std::ios::end);
                    file.put('!');
                }
                ASSERT_EQ(kill(child.pid, SIGCONT), 0);
                r = finish(child);
            } else {
                r = run({"pw", "in.bin", "out.bin"}, c.options);
            }
            if (c.status < 0) {
                EXPECT_EQ(r.signal, c.status == -1 ? SIGTERM : SIGKILL) << what;
            } else {
                EXPECT_EQ(r.status, c.status) << what;
            }
            const std::string& failed = throughLink ? old : std::string();
            EXPECT_TRUE(get("target.bin") == (c.status == statusSuccess ? expected : failed))
                << what << ": " << get("target.bin").size() << " bytes";
            EXPECT_EQ(throughLink ? fs::is_symlink(at("out.bin"))
                                  : fs::equivalent(at("out.bin"), at("target.bin")),
                      true)
                << what;
            EXPECT_EQ(names(), (std::vector<std::string>{"in.bin", "out.bin", "target.bin"}))
                << what;
        }
    }
}

TEST_F(Replace, SyncAndPermissionFailuresAreToldApartFromFileSystemsWithoutThem) {
    SKIP_IF_MISSING(needsFaultShim());
    // A sync that fails with an I/O error, or a mode that can't be set for a
    // reason other than the file system's having none, is a write error and
    // the old output stays; a file or file system that can't be synced, or
    // keeps no permissions per file (FAT, many FUSE mounts), is none.
    put("in.bin", "123456789");
    const std::string expected = prepared("pw      ", 0x31C3, "123456789");
    const std::string old = "old prepared file";
    struct Case {
        std::string what;
        std::vector<std::string> faults;
        int status;
        std::string holds;  // what out.bin holds afterwards
    };
    const std::vector<Case> cases = {
        {"the new file's sync fails", {fault("SYNC", EIO) + ":written"}, statusWriteError, old},
        {"the new file's sync finds no space",
         {fault("SYNC", ENOSPC) + ":written"},
         statusWriteError,
         old},
        {"the named file's sync fails",
         {namedTemporaryFile, fault("SYNC", EIO) + ":written"},
         statusWriteError,
         old},
        {"the file system can't sync", {fault("SYNC", EINVAL)}, statusSuccess, expected},
        // Once renamed, the new file is the output: what fails is only the
        // promise that it survives a power cut.
        {"the folder's sync fails", {fault("SYNC", EIO) + ":folder"}, statusWriteError, expected},
        {"the mode can't be set: no such call", {fault("FCHMOD", ENOSYS)}, statusSuccess, expected},
        {"the mode can't be set: not permitted", {fault("FCHMOD", EPERM)}, statusSuccess, expected},
        {"the mode can't be set: an I/O error", {fault("FCHMOD", EIO)}, statusWriteError, old},
        {"the owner can't be set", {fault("FCHOWN", EPERM)}, statusSuccess, expected},
        {"the owner can't be set: no such call",
         {fault("FCHOWN", ENOSYS)},
         statusSuccess,
         expected},
    };
    for (const auto& c : cases) {
        put("out.bin", old);
        fs::permissions(at("out.bin"), fs::perms(0640));
        const Result r = run({"pw", "in.bin", "out.bin"}, withFaults(c.faults));
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(get("out.bin"), c.holds) << c.what;
        EXPECT_EQ(names(), (std::vector<std::string>{"in.bin", "out.bin"})) << c.what;
        // What the file was made with (0600), where the mode couldn't be set:
        // never more open than the old file.
        EXPECT_EQ(fs::status(at("out.bin")).permissions() & ~fs::perms(0640), fs::perms::none)
            << c.what;
    }
    {
        SCOPED_TRACE("a new output where no mode can be set");
        SpawnOptions options = withFaults({fault("FCHMOD", EPERM)});
        options.umask = 022;
        EXPECT_EQ(run({"pw", "in.bin", "new.bin"}, options).status, statusSuccess);
        EXPECT_EQ(get("new.bin"), expected);
        EXPECT_EQ(fs::status(at("new.bin")).permissions() & ~fs::perms(0644), fs::perms::none);
    }
}

TEST_F(Replace, SignalInTheCleanUpWindowsLeavesNoOtherName) {
    SKIP_IF_MISSING(needsFaultShim());
    // The shim raises the signal right after a named file is created, or
    // right after an unnamed one is given a name at the commit (for a
    // replace, a temporary name renamed at once): korvane holds every ending
    // signal over those moments, so the signal finds either the old output
    // with no file beside it, and ends the run by itself; or, once the new
    // file is being named, a commit that goes on to its end, the new output
    // in place and the success line, with status 0.
    put("in.bin", "123456789");
    const std::string old = "old prepared file";
    for (const int signal : endingSignals()) {
        for (const bool created : {true, false}) {
            for (const bool replacing : {true, false}) {
                const std::string what = std::string(created ? "created" : "linked") +
                                         (replacing ? ", replacing" : ", new") + ", signal " +
                                         std::to_string(signal);
                if (replacing) {
                    put("out.bin", old);
                } else {
                    fs::remove(at("out.bin"));
                }
                SpawnOptions options = withFaults({raiseAfter(created ? "NAMED" : "LINK", signal)});
                if (created) {
                    options.faults.push_back(namedTemporaryFile);
                }
                const Result r = run({"pw", "in.bin", "out.bin"}, options);
                // Created: the signal comes at once, before any byte; linked:
                // once the new file has its name.
                if (created) {
                    EXPECT_EQ(r.signal, signal) << what;
                    ASSERT_EQ(fs::exists(at("out.bin")), replacing) << what;
                    if (replacing) {
                        EXPECT_EQ(get("out.bin"), old) << what;
                    }
                } else {
                    EXPECT_TRUE(preparedAsExpected(r, "in.bin", get("out.bin"), "pw      ", 0x31C3,
                                                   "123456789"))
                        << what;
                }
                EXPECT_EQ(withoutTemporaryFiles(names()), names()) << what;
            }
        }
    }
}

TEST_F(Replace, LongestNameGoesThroughEitherKindOfNewFile) {
    SKIP_IF_MISSING(needsLinuxBuild("255-byte names and SIGSTOP at the temporary file"));
    // 255 bytes, the most one name may have: the temporary name keeps only
    // part of it, so that it stays within the same limit.
    const std::string name(255, 'n');
    put("in.bin", "123456789");
    for (const bool named : {false, true}) {
        if (named && !testingNativeBuild()) {
            continue;
        }
        for (const bool replacing : {false, true}) {
            if (replacing) {
                put(name, "old prepared file");
            } else {
                fs::remove(at(name));
            }
            const Result r = run({"pw", "in.bin", name},
                                 named ? withFaults({namedTemporaryFile}) : SpawnOptions{});
            EXPECT_TRUE(preparedAsExpected(r, "in.bin", get(name), "pw      ", 0x31C3, "123456789"))
                << named << replacing;
            EXPECT_EQ(names(), (std::vector<std::string>{"in.bin", name})) << named << replacing;
        }
    }
    if (!testingNativeBuild()) {
        return;
    }
    // The temporary name itself, seen while the run is stopped right after
    // making it: a dot, the first 128 bytes of the name, .korvane- and 16
    // random letters and digits.
    const FolderWatch watch(dir);
    const Child child = spawn({"pw", "in.bin", name},
                              withFaults({namedTemporaryFile, raiseAfter("NAMED", SIGSTOP)}));
    EXPECT_TRUE(watch.await(IN_CREATE, "."));
    int status = 0;
    ASSERT_EQ(waitpid(child.pid, &status, WUNTRACED), child.pid);
    std::vector<std::string> temporary;
    for (const auto& found : names()) {
        if (found[0] == '.') {
            temporary.push_back(found);
        }
    }
    ASSERT_EQ(temporary.size(), 1U);
    const std::string& made = temporary[0];
    const std::string start = "." + name.substr(0, 128) + ".korvane-";
    EXPECT_EQ(made.compare(0, start.size(), start), 0) << made;
    EXPECT_EQ(made.size(), start.size() + 16) << made;
    EXPECT_EQ(made.find_first_not_of("0123456789abcdefghijklmnopqrstuv", start.size()),
              std::string::npos)
        << made;
    ASSERT_EQ(kill(child.pid, SIGCONT), 0);
    EXPECT_TRUE(
        preparedAsExpected(finish(child), "in.bin", get(name), "pw      ", 0x31C3, "123456789"));
}

TEST_F(Replace, FolderThisUserMaySearchButNotReadTakesTheOutputDurably) {
    SKIP_IF_MISSING(needsLinuxBuild("folder permissions"),
                    needsRoot("run korvane as a user who can't read the folder"));
    // A folder of mode 0300 can be written and searched but not opened for
    // reading: it is held by its path alone, and made durable through the
    // file's own file system, whose sync failing is a write error.
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    put("in.bin", "123456789");
    fs::create_directory(at("drop"));
    ASSERT_EQ(chown(at("drop").c_str(), nobody, nobody), 0);
    ASSERT_EQ(chmod(at("drop").c_str(), 0300), 0);
    for (const bool replacing : {false, true}) {
        const Result r = run({"pw", "in.bin", "drop/out.bin"}, asUser(nobody));
        EXPECT_TRUE(
            preparedAsExpected(r, "in.bin", get("drop/out.bin"), "pw      ", 0x31C3, "123456789"))
            << replacing;
    }
    if (testingNativeBuild()) {
        const Result r = run({"pw", "in.bin", "drop/new.bin"},
                             withFaults({fault("SYNCFS", EIO)}, asUser(nobody)));
        EXPECT_EQ(r.status, statusWriteError);
        EXPECT_EQ(r.out, crcLine("in.bin", 0x31C3) + cannotWrite);
    }
}

TEST_F(Replace, NewFileWithoutRoomEndsTheRunBeforeTheCopy) {
    SKIP_IF_MISSING(needsFaultShim());
    // The new file's room is taken before the copy: a disk that has none
    // ends the run there, nothing written (status 4), the old output kept;
    // a file system that can't take room ahead is no error.
    put("in.bin", "123456789");
    const std::string old = "old prepared file";
    for (const bool named : {false, true}) {
        for (const bool replacing : {false, true}) {
            for (const int error : {ENOSPC, EDQUOT, EOPNOTSUPP}) {
                const std::string what = std::string(named ? "named" : "unnamed") +
                                         (replacing ? ", replacing, " : ", new, ") +
                                         std::strerror(error);
                if (replacing) {
                    put("out.bin", old);
                } else {
                    fs::remove(at("out.bin"));
                }
                SpawnOptions options = withFaults({fault("FALLOCATE", error)});
                if (named) {
                    options.faults.push_back(namedTemporaryFile);
                }
                const Result r = run({"pw", "in.bin", "out.bin"}, options);
                if (error == EOPNOTSUPP) {
                    EXPECT_TRUE(preparedAsExpected(r, "in.bin", get("out.bin"), "pw      ", 0x31C3,
                                                   "123456789"))
                        << what;
                    continue;
                }
                EXPECT_EQ(r.status, statusCannotCreateOutput) << what;
                EXPECT_EQ(r.out, crcLine("in.bin", 0x31C3) + cannotCreate) << what;
                EXPECT_EQ(fs::exists(at("out.bin")), replacing) << what;
                if (replacing) {
                    EXPECT_EQ(get("out.bin"), old) << what;
                }
                EXPECT_EQ(withoutTemporaryFiles(names()), names()) << what;
            }
        }
    }
}

TEST_F(Replace, OutputSwappedForALinkToTheInputJustBeforeItIsWrittenInPlaceIsRefused) {
    SKIP_IF_MISSING(needsFaultShim());
    // A file with two names is written in place; stopped just before that
    // open, its name is swapped for a link to the input: the open reaches
    // the input, which must not be emptied.
    const std::string payload = randomBytes(100000, 42);
    put("in.bin", payload);
    put("target.bin", "old prepared file");
    fs::create_hard_link(at("target.bin"), at("out.bin"));
    const Child child =
        spawn({"pw", "in.bin", "out.bin"}, withFaults({raiseAfter("BEFORE_IN_PLACE", SIGSTOP)}));
    int status = 0;
    ASSERT_EQ(waitpid(child.pid, &status, WUNTRACED), child.pid);
    ASSERT_TRUE(WIFSTOPPED(status));
    fs::remove(at("out.bin"));
    fs::create_symlink("in.bin", at("out.bin"));
    ASSERT_EQ(kill(child.pid, SIGCONT), 0);
    const Result r = finish(child);
    EXPECT_EQ(r.status, statusSameFile);
    EXPECT_TRUE(get("in.bin") == payload) << get("in.bin").size() << " bytes";
    EXPECT_EQ(get("target.bin"), "old prepared file");
}

TEST_F(Replace, OutputThatBecameALinkDuringTheRunIsNotReplaced) {
    SKIP_IF_MISSING(needsLinuxBuild("symbolic links and SIGSTOP mid-copy"));
    // While the run is held, the output is swapped for a symbolic link to
    // another file: the commit finds no regular file there and keeps the link.
    put("in.bin", randomBytes(std::size_t{64} << 20, 18));
    for (const bool named : {false, true}) {
        if (named && !testingNativeBuild()) {
            continue;
        }
        fs::remove(at("out.bin"));
        put("out.bin", "old prepared file");
        const Result r = runStoppedMidCopy(
            *this, named ? withFaults({namedTemporaryFile}) : SpawnOptions{}, [&](pid_t) {
                fs::remove(at("out.bin"));
                fs::create_symlink("victim.bin", at("out.bin"));
            });
        EXPECT_EQ(r.status, statusWriteError) << named;
        EXPECT_TRUE(fs::is_symlink(at("out.bin"))) << named;
        EXPECT_FALSE(fs::exists(at("victim.bin"))) << named;
        EXPECT_EQ(names(), (std::vector<std::string>{"in.bin", "out.bin"})) << named;
    }
    // A new output's name taken meanwhile by a file: replaced as any output.
    fs::remove(at("out.bin"));
    const Result r = runStoppedMidCopy(*this, {}, [&](pid_t) { put("out.bin", "theirs"); });
    EXPECT_TRUE(preparedAsExpected(r, "in.bin", get("out.bin"), "pw      ",
                                   bitwiseCrc(get("in.bin")), get("in.bin")));
    EXPECT_EQ(names(), (std::vector<std::string>{"in.bin", "out.bin"}));
}

TEST_F(Replace, FailureInPlaceTakesBackOnlyItsOwnFile) {
    SKIP_IF_MISSING(needsLinuxBuild("hard links, a file-size limit and SIGSTOP mid-copy"));
    // An output with two names is written in place; another program renames
    // a file of its own over one of them during the run, which then fails:
    // the file korvane wrote is emptied, the other program's is left alone.
    put("in.bin", randomBytes(std::size_t{64} << 20, 38));
    put("out.bin", "old prepared file");
    fs::create_hard_link(at("out.bin"), at("other-name.bin"));
    const Result r =
        runStoppedMidCopy(*this, withLimit(RLIMIT_FSIZE, std::size_t{32} << 20), [&](pid_t) {
            put("theirs.tmp", "theirs");
            fs::rename(at("theirs.tmp"), at("out.bin"));
        });
    EXPECT_EQ(r.status, statusWriteError);
    EXPECT_EQ(get("out.bin"), "theirs");
    EXPECT_EQ(get("other-name.bin"), "");
}

TEST_F(Replace, AppendOnlyFolderTakesOnlyANewOutputNamedAtOnce) {
    SKIP_IF_MISSING(needsLinuxBuild("an append-only folder"),
                    needsRoot("set a folder's append-only attribute"),
                    needsProgram("chattr", "e2fsprogs"));
    // Such a folder takes new names but refuses renames and removals: a new
    // output linked straight to its name goes through; anything that would
    // need a rename, or leave a file nobody could remove, is refused before
    // a file is made.
    fs::create_directory(at("log"));
    put("in.bin", "123456789");
    put("log/old.bin", "old prepared file");
    if (std::system(("chattr +a '" + at("log").string() + "' 2>/dev/null").c_str()) != 0) {
        GTEST_SKIP() << "the file system here has no append-only attribute";
    }
    // Where the kernel has no statx (or a filter refuses it), or glibc
    // answers statx itself, without the attributes, the folder's own flags
    // still tell.
    const std::string noStatx = fault("STATX", ENOSYS);
    const std::string glibcsStatx = "KORVANE_FAULT_STATX_EMULATED=1";
    struct Case {
        std::string what, output;
        std::vector<std::string> faults;
        int status;
    };
    const std::vector<Case> cases = {
        {"a new output", "log/new.bin", {}, statusSuccess},
        {"a new output where only a named file can be made",
         "log/other.bin",
         {namedTemporaryFile},
         statusCannotCreateOutput},
        {"a replace", "log/old.bin", {}, statusCannotCreateOutput},
        {"a replace, no statx", "log/old.bin", {noStatx}, statusCannotCreateOutput},
        {"a replace, glibc's statx", "log/old.bin", {glibcsStatx}, statusCannotCreateOutput},
        {"a named new output, no statx",
         "log/other.bin",
         {namedTemporaryFile, noStatx},
         statusCannotCreateOutput},
        {"a named new output, glibc's statx",
         "log/other.bin",
         {namedTemporaryFile, glibcsStatx},
         statusCannotCreateOutput},
    };
    for (const auto& c : cases) {
        if (!c.faults.empty() && !testingNativeBuild()) {
            continue;
        }
        const Result r = run({"pw", "in.bin", c.output}, withFaults(c.faults));
        EXPECT_EQ(r.status, c.status) << c.what;
    }
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(at("log"))) {
        left.push_back(entry.path().filename().string());
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"new.bin", "old.bin"}));
    EXPECT_EQ(get("log/new.bin"), prepared("pw      ", 0x31C3, "123456789"));
    EXPECT_EQ(get("log/old.bin"), "old prepared file");
    EXPECT_EQ(std::system(("chattr -a '" + at("log").string() + "'").c_str()), 0);
}

TEST_F(Replace, LinkedOutputStaysALinkWhereTheKernelHasNoStatx) {
    SKIP_IF_MISSING(needsFaultShim());
    // The look-ups that stand in for statx look at a link itself where asked
    // to: the output's link keeps pointing at its target, which is replaced.
    put("in.bin", "123456789");
    for (const std::string& lookUp :
         {fault("STATX", ENOSYS), std::string("KORVANE_FAULT_STATX_EMULATED=1")}) {
        fs::remove(at("out.bin"));
        put("target.bin", "old prepared file");
        fs::create_symlink("target.bin", at("out.bin"));
        const Result r = run({"pw", "in.bin", "out.bin"}, withFaults({lookUp}));
        EXPECT_TRUE(
            preparedAsExpected(r, "in.bin", get("target.bin"), "pw      ", 0x31C3, "123456789"))
            << lookUp;
        EXPECT_TRUE(fs::is_symlink(at("out.bin"))) << lookUp;
        EXPECT_EQ(names(), (std::vector<std::string>{"in.bin", "out.bin", "target.bin"})) << lookUp;
    }
}

TEST_F(Replace, OutputThatIsAMountPointIsWrittenInPlace) {
    SKIP_IF_MISSING(needsLinuxBuild("a bind mount"), needsRoot("bind a file over the output"));
    // A single file bound over the output can't be renamed over; it is
    // written where it is, and the file beneath keeps what it held.
    put("in.bin", "123456789");
    put("out.bin", "old prepared file, the one beneath");
    put("bound.bin", "the file bound over it, longer than the new one");
    if (mount(at("bound.bin").c_str(), at("out.bin").c_str(), nullptr, MS_BIND, nullptr) != 0) {
        GTEST_SKIP() << "can't bind a file here: " << std::strerror(errno);
    }
    const Result r = run({"pw", "in.bin", "out.bin"});
    EXPECT_TRUE(preparedAsExpected(r, "in.bin", get("bound.bin"), "pw      ", 0x31C3, "123456789"));
    EXPECT_EQ(umount(at("out.bin").c_str()), 0);
    EXPECT_EQ(get("out.bin"), "old prepared file, the one beneath");
    EXPECT_EQ(names(), (std::vector<std::string>{"bound.bin", "in.bin", "out.bin"}));
}

}  // namespace
