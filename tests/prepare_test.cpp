// korvane-prepare: korvane's own road with the password read from a file,
// which no process's command line ever shows, and its own statuses.

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "harness.h"

namespace {

class Prepare : public Korvane {};

// True when the command line of any process on the machine holds `secret`.
bool anyCommandLineHolds(const std::string& secret) {
    DIR* const processes = opendir("/proc");
    if (processes == nullptr) {
        return false;
    }
    bool found = false;
    while (const dirent* entry = readdir(processes)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') {
            continue;
        }
        // Read by the system call alone: a process that ends meanwhile makes
        // the read fail, which a stream might throw for.
        const int file = open((std::string("/proc/") + entry->d_name + "/cmdline").c_str(),
                              O_RDONLY | O_CLOEXEC);
        if (file < 0) {
            continue;
        }
        char line[4096];
        const ssize_t got = read(file, line, sizeof line);
        close(file);
        found =
            found || (got > 0 && std::string(line, static_cast<std::size_t>(got)).find(secret) !=
                                     std::string::npos);
    }
    closedir(processes);
    return found;
}

TEST_F(Prepare, PasswordStandsOnNoProcesssCommandLine) {
    SKIP_IF_MISSING(testingUnderQemu() ? "qemu-user shows its own command line, not the program's"
                                       : "");
    // Every process's command line, read as fast as can be all through
    // each of many runs, as another user scanning the process list would:
    // the password is read from its file and never handed to a program.
    const std::string secret = "Xq7-poll-secret";
    put("fw.password", secret + "\n");
    put("in.bin", randomBytes(std::size_t{8} << 20, 61));
    SpawnOptions options;
    options.binary = prepareUnderTest();
    int seen = 0;
    for (int run = 0; run < 40; ++run) {
        const Child child = spawn({"fw.password", "in.bin", "out.bin"}, options);
        int status = 0;
        while (waitpid(child.pid, &status, WNOHANG) == 0) {
            seen += anyCommandLineHolds(secret) ? 1 : 0;
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == statusSuccess) << run;
        (void)drain(child.stdoutFd);
        (void)drain(child.stderrFd);
    }
    EXPECT_EQ(seen, 0);
    EXPECT_TRUE(get("out.bin").substr(0, 8) == "Xq7-poll");
}

TEST_F(Prepare, ItsOwnStatusesTellUsageAndARefusedFileAndKorvanesTheRest) {
    put("fw.password", "factory\n");
    put("in.bin", "123456789");
    const std::string usageStart = "usage: korvane-prepare PASSWORD_FILE INPUT OUTPUT\n";
    struct Case {
        std::string what;
        std::vector<std::string> args;
        int status;
        std::string out, err;  // the start of each
    };
    const std::vector<Case> cases = {
        {"no argument", {}, 8, "", usageStart},
        {"two", {"fw.password", "in.bin"}, 8, "", usageStart},
        {"four", {"fw.password", "in.bin", "out.bin", "extra"}, 8, "", usageStart},
        {"an option it doesn't know", {"--helpx"}, 8, "", usageStart},
        {"help", {"--help"}, 0, usageStart, ""},
        {"version", {"--version"}, 0, "korvane-prepare ", ""},
        {"a password file that isn't there",
         {"missing.password", "in.bin", "out.bin"},
         9,
         "",
         "korvane-prepare: missing.password: can't read the password file: "},
        // korvane's own statuses, once the password is read.
        {"an input that isn't there", {"fw.password", "missing.bin", "out.bin"}, 3, cannotOpen, ""},
        {"the same file", {"fw.password", "in.bin", "in.bin"}, 2, sameFile, ""},
        {"prepared", {"fw.password", "in.bin", "out.bin"}, 0, crcLine("in.bin", 0x31C3), ""},
    };
    SpawnOptions options;
    options.binary = prepareUnderTest();
    for (const auto& c : cases) {
        const Result r = run(c.args, options);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.out.substr(0, c.out.size()), c.out) << c.what;
        EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << c.what;
    }
    EXPECT_EQ(get("out.bin"), prepared("factory ", 0x31C3, "123456789"));
}

TEST_F(Prepare, EndlessPasswordFileIsRefusedAtOnce) {
    SKIP_IF_MISSING(needsLinuxBuild("/dev/zero"));
    // Read no further than one byte past the longest password: an endless
    // file ends the run as soon as that byte comes, not at the suite's
    // timeout.
    put("in.bin", "123456789");
    SpawnOptions options;
    options.binary = prepareUnderTest();
    const Result r = run({"/dev/zero", "in.bin", "out.bin"}, options);
    EXPECT_EQ(r.status, 9);
    EXPECT_EQ(r.err.rfind("korvane-prepare: /dev/zero: the password file ", 0), 0U) << r.err;
    EXPECT_FALSE(fs::exists(at("out.bin")));
}

TEST_F(Prepare, StampChangesExactlyWhenThePasswordFileMayHave) {
    // The stamp a build's images depend on is rewritten when the password
    // file is written, or replaced by an older one, and never else.
    SpawnOptions options;
    options.binary = prepareUnderTest();
    put("fw.password", "first");
    const auto stamp = [&] {
        EXPECT_EQ(run({"--stamp", "fw.password", "fw.stamp"}, options).status, 0);
        return fs::last_write_time(at("fw.stamp"));
    };
    const auto made = stamp();
    EXPECT_EQ(get("fw.stamp").find("first"), std::string::npos) << "the stamp holds the password";
    EXPECT_EQ(stamp(), made) << "rewritten with nothing changed";
    put("older", "second");
    fs::last_write_time(at("older"), made - std::chrono::hours(24 * 365));
    fs::rename(at("older"), at("fw.password"));
    const auto replaced = stamp();
    EXPECT_NE(replaced, made) << "not rewritten for a file replaced by an older one";
    EXPECT_EQ(stamp(), replaced);
    fs::remove(at("fw.password"));
    EXPECT_NE(stamp(), replaced) << "not rewritten for a file gone";
}

}  // namespace
