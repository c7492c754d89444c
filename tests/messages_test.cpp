// Messages and the standard streams: what korvane prints, and where, when the
// output is standard output's own file or pipe.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "harness.h"

namespace {

class Messages : public Korvane {};

TEST_F(Messages, CrcLineShowsTheInputPathAsTyped) {
    fs::create_directory(at("my files"));
    const std::string input = "my files/100% %s %n.bin";
    put(input, "123456789");
    const Result r = run({"pw", input, "out.bin"});
    EXPECT_EQ(r.status, statusSuccess);
    EXPECT_EQ(r.out, crcLine(input, 0x31C3) + success);
}

TEST_F(Messages, StandardOutputAsTheOutputHoldsOnlyThePreparedBytes) {
    SKIP_IF_MISSING(needsLinuxBuild("/dev/stdout"));
    const std::string payload = randomBytes(300000, 8);
    put("in.bin", payload);
    const std::string expected = prepared("pw      ", bitwiseCrc(payload), payload);
    const std::string messages = crcLine("in.bin", bitwiseCrc(payload)) + success;

    SpawnOptions intoFile;
    intoFile.stdoutFile = "so.bin";
    const Result file = run({"pw", "in.bin", "/dev/stdout"}, intoFile);
    EXPECT_EQ(file.status, statusSuccess);
    EXPECT_EQ(file.err, messages);
    EXPECT_TRUE(get("so.bin") == expected);

    const Result pipe = run({"pw", "in.bin", "/dev/stdout"});
    EXPECT_EQ(pipe.status, statusSuccess);
    EXPECT_EQ(pipe.err, messages);
    EXPECT_TRUE(pipe.out == expected);

    // `2>&1` as well: standard error is the output too, so no message is
    // printed at all; the status alone tells.
    intoFile.stderrToStdout = true;
    const Result both = run({"pw", "in.bin", "/dev/stdout"}, intoFile);
    EXPECT_EQ(both.status, statusSuccess);
    EXPECT_TRUE(get("so.bin") == expected);
}

TEST_F(Messages, StandardOutputsOwnFileIsWrittenWhereItStands) {
    SKIP_IF_MISSING(needsLinuxBuild("/dev/stdout and sockets"));
    // Written through standard output itself, at its position and in its
    // append mode: `>>log` keeps what the log held, a failure cuts it back
    // to that, and a socket, which has no name to open, takes the bytes too.
    put("in.bin", "123456789");
    const std::string record = prepared("pw      ", 0x31C3, "123456789");
    const std::string messages = crcLine("in.bin", 0x31C3) + success;
    SpawnOptions appending;
    appending.stdoutFile = "log";
    appending.stdoutAppends = true;
    for (const std::string output : {"/dev/stdout", "log"}) {
        fs::remove(at("log"));
        for (int run = 0; run < 2; ++run) {
            const Result r = this->run({"pw", "in.bin", output}, appending);
            EXPECT_EQ(r.status, statusSuccess) << output;
            EXPECT_EQ(r.err, messages) << output;
        }
        EXPECT_EQ(get("log"), record + record) << output;
        SpawnOptions cut = withLimit(RLIMIT_FSIZE, 2 * record.size() + 5, appending);
        const Result failed = run({"pw", "in.bin", output}, cut);
        EXPECT_EQ(failed.status, statusWriteError) << output;
        EXPECT_EQ(get("log"), record + record) << output << ": cut back to where the run began";
    }

    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    SpawnOptions toSocket;
    toSocket.stdoutFd = ends[1];
    const Child child = spawn({"pw", "in.bin", "/dev/stdout"}, toSocket);
    close(ends[1]);
    const std::string written = drain(ends[0]);
    const Result r = finish(child);
    EXPECT_EQ(r.status, statusSuccess);
    EXPECT_EQ(r.err, messages);
    EXPECT_EQ(written, record);
}

TEST_F(Messages, StandardOutputsFileLosesOnlyWhatThisRunWroteAndTheInputTakesNoMessage) {
    SKIP_IF_MISSING(needsLinuxBuild("/dev/stdout and signals"));
    const std::string payload = randomBytes(std::size_t{64} << 20, 31);
    put("in.bin", payload);
    const std::string before = "earlier records\n";
    SpawnOptions appending;
    appending.stdoutFile = "log";
    appending.stdoutAppends = true;

    // Nobody else writes: a signal cuts the log back to what it held.
    put("log", before);
    Result r = runStoppedMidCopy(
        *this, appending, [](pid_t pid) { EXPECT_EQ(kill(pid, SIGINT), 0); }, "/dev/stdout");
    EXPECT_EQ(r.signal, SIGINT);
    EXPECT_EQ(get("log"), before) << "cut back, nothing of the run left";

    // Another program appends meanwhile, at once or between two of the run's
    // writes: what it wrote is not the run's to take.
    const std::string theirs = "another program's record\n";
    for (const bool runOn : {false, true}) {
        put("log", before);
        r = runStoppedMidCopy(
            *this, appending,
            [&](pid_t pid) {
                std::ofstream(at("log"), std::ios::app | std::ios::binary) << theirs;
                const auto grown = fs::file_size(at("log")) + 2 * block;
                if (runOn) {  // a block or two more of the run's own after it
                    EXPECT_EQ(kill(pid, SIGCONT), 0);
                    while (fs::file_size(at("log")) < grown) {
                        usleep(1000);
                    }
                    EXPECT_EQ(kill(pid, SIGSTOP), 0);
                }
                EXPECT_EQ(kill(pid, SIGTERM), 0);
            },
            "/dev/stdout");
        EXPECT_EQ(r.signal, SIGTERM) << runOn;
        const std::string log = get("log");
        EXPECT_EQ(log.compare(0, before.size(), before), 0) << runOn;
        EXPECT_NE(log.find(theirs), std::string::npos) << runOn << ": the other writer's record";
    }

    // Standard output opened over a longer file's start (1<>data): the run
    // wrote over bytes that were not its own, so a failure keeps the rest.
    if (testingNativeBuild()) {
        put("small.bin", "123456789");
        const std::string data = randomBytes(1000000, 32);
        put("data", data);
        SpawnOptions overwriting = withFaults({fault("SYNC", EIO)});
        overwriting.stdoutFd = open(at("data").c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(overwriting.stdoutFd, 0);
        r = run({"pw", "small.bin", "/dev/stdout"}, overwriting);
        close(overwriting.stdoutFd);
        EXPECT_EQ(r.status, statusWriteError);
        const std::string now = get("data");
        EXPECT_EQ(now.size(), data.size());
        EXPECT_EQ(now.substr(19), data.substr(19)) << "the tail the run never wrote";
    }

    // Standard output, or both streams, appending to the input: nothing is
    // printed into it, nothing written, and the run ends as for one file.
    for (const bool both : {false, true}) {
        SpawnOptions intoInput;
        intoInput.stdoutFile = "in.bin";
        intoInput.stdoutAppends = true;
        intoInput.stderrToStdout = both;
        r = run({"pw", "in.bin", "out.bin"}, intoInput);
        EXPECT_EQ(r.status, statusSameFile) << both;
        EXPECT_EQ(r.err, both ? "" : sameFile) << both;
        EXPECT_TRUE(get("in.bin") == payload) << both << ": " << get("in.bin").size() << " bytes";
        EXPECT_FALSE(fs::exists(at("out.bin"))) << both;
    }
}

TEST_F(Messages, OwnDescriptorsNamedAsTheOutputTakeStandardOutputsRule) {
    SKIP_IF_MISSING(needsLinuxBuild("/dev/stderr, /dev/fd and /proc/self/fd"));
    // /dev/stderr, /dev/fd/N and /proc/self/fd/N name one of korvane's own
    // descriptors: written through it, at its position and in its append
    // mode, and a failure takes back only what this run wrote.
    put("in.bin", "123456789");
    const std::string record = prepared("pw      ", 0x31C3, "123456789");
    const std::string before = "earlier records\n";
    for (const std::string named : {"/dev/stderr", "/dev/fd/", "/proc/self/fd/"}) {
        for (const bool failing : {false, true}) {
            put("log", before);
            const int log = open(at("log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            ASSERT_GE(log, 0);
            SpawnOptions options =
                failing ? withLimit(RLIMIT_FSIZE, before.size() + 12) : SpawnOptions{};
            const bool standardError = named == "/dev/stderr";
            (standardError ? options.stderrFd : options.inheritFd) = log;
            const std::string output = standardError ? named : named + std::to_string(log);
            const Result r = run({"pw", "in.bin", output}, options);
            close(log);
            const std::string what = named + (failing ? ", failing" : "");
            EXPECT_EQ(r.status, failing ? statusWriteError : statusSuccess) << what;
            EXPECT_EQ(get("log"), failing ? before : before + record) << what;
            EXPECT_EQ(names(), (std::vector<std::string>{"in.bin", "log"})) << what;
        }
    }

    // Onto a pipe, /dev/stderr writes into it, as standard output would.
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    SpawnOptions toPipe;
    toPipe.stderrFd = ends[1];
    const Child child = spawn({"pw", "in.bin", "/dev/stderr"}, toPipe);
    close(ends[1]);
    const std::string written = drain(ends[0]);
    const Result r = finish(child);
    EXPECT_EQ(r.status, statusSuccess);
    EXPECT_EQ(r.out, crcLine("in.bin", 0x31C3) + success);
    EXPECT_EQ(written, record);
}

TEST_F(Messages, StandardOutputThatDoesNotAppendIsLeftWhereTheRunFoundIt) {
    SKIP_IF_MISSING(needsLinuxBuild("/dev/stdout, signals and a file-size limit"));
    // `{ echo first; korvane pw big /dev/stdout; echo last; } >log`: the
    // shell's log shares its position with korvane, so a failed run moves it
    // back to where it began, and the next line follows the first, with no
    // hole of zeros between them.
    const std::string payload = randomBytes(std::size_t{64} << 20, 36);
    put("in.bin", payload);
    for (const bool bySignal : {false, true}) {
        const int log = open(at("log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(log, 0);
        ASSERT_EQ(write(log, "first\n", 6), 6);
        SpawnOptions options =
            bySignal ? SpawnOptions{} : withLimit(RLIMIT_FSIZE, rlim_t{100} << 10);
        options.stdoutFd = log;
        const Result r =
            bySignal ? runStoppedMidCopy(
                           *this, options, [](pid_t pid) { EXPECT_EQ(kill(pid, SIGTERM), 0); },
                           "/dev/stdout")
                     : run({"pw", "in.bin", "/dev/stdout"}, options);
        EXPECT_EQ(bySignal ? r.signal : r.status, bySignal ? SIGTERM : statusWriteError);
        ASSERT_EQ(write(log, "last\n", 5), 5);
        close(log);
        const std::string held = get("log");
        EXPECT_TRUE(held == "first\nlast\n")
            << (bySignal ? "a signal" : "a write error") << ": " << held.size() << " bytes";
    }
}

TEST_F(Messages, StandardStreamsThatCannotBeLookedAtAreNeverWrittenThrough) {
    SKIP_IF_MISSING(needsFaultShim());
    // Where standard output's file can't be looked at, it can't be told
    // whether it is the output's or the input's: no message goes there, and
    // the output is not written through it; a run to a file by its name
    // takes its own route all the same (as under Wine 8, which shows no file
    // a Linux shell opened).
    put("in.bin", "123456789");
    const std::string before = "earlier records\n";
    put("log", before);
    SpawnOptions appending = withFaults({fault("LOOKUP", ENOMEM) + ":written"});
    appending.stdoutFile = "log";
    appending.stdoutAppends = true;
    Result r = run({"pw", "in.bin", "/dev/stdout"}, appending);
    EXPECT_EQ(r.status, statusCannotCreateOutput);
    EXPECT_EQ(r.err, crcLine("in.bin", 0x31C3) + cannotCreate);
    EXPECT_EQ(get("log"), before);
    put("named.bin", "old prepared file");
    SpawnOptions unknown = withFaults({fault("LOOKUP", ENOMEM) + ":fd=1"});
    unknown.stdoutFile = "log";
    unknown.stdoutAppends = true;
    r = run({"pw", "in.bin", "named.bin"}, unknown);
    EXPECT_TRUE(preparedAsExpected({r.status, r.signal, r.err, ""}, "in.bin", get("named.bin"),
                                   "pw      ", 0x31C3, "123456789"))
        << r.err;
    EXPECT_EQ(get("log"), before);
    fs::remove(at("named.bin"));

    // Appending to the input, nothing looked at: no message in the input.
    SpawnOptions intoInput = withFaults({fault("LOOKUP", ENOMEM)});
    intoInput.stdoutFile = "in.bin";
    intoInput.stdoutAppends = true;
    r = run({"pw", "in.bin", "out.bin"}, intoInput);
    EXPECT_EQ(r.status, statusReadError);
    EXPECT_EQ(get("in.bin"), "123456789");
    EXPECT_FALSE(fs::exists(at("out.bin")));

    // /proc/self/fd/3 on a deleted file, /proc unrecognised: never followed
    // by its text, which names a file that isn't there.
    put("victim", "victim");
    const int held = open(at("victim").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    fs::remove(at("victim"));
    SpawnOptions deleted = withFaults({fault("FSTATFS", EIO)});
    deleted.inheritFd = held;
    r = run({"pw", "in.bin", "/proc/self/fd/" + std::to_string(held)}, deleted);
    close(held);
    EXPECT_EQ(r.status, statusCannotCreateOutput);
    EXPECT_EQ(names(), (std::vector<std::string>{"in.bin", "log"}));
}

TEST_F(Messages, ClosedStandardStreamsTakeNoFileOfTheRun) {
    SKIP_IF_MISSING(needsLinuxBuild("closed descriptors"));
    // Run with a standard stream closed (>&-, 2>&-, <&-), korvane's own files
    // would open on its descriptor and be taken for that stream: the run
    // prepares as any other, its messages on the streams still open.
    const std::string expected = prepared("pw      ", 0x31C3, "123456789");
    put("in.bin", "123456789");
    const std::string messages = crcLine("in.bin", 0x31C3) + success;
    struct Case {
        std::vector<int> closed;
        std::string out, err;
    };
    for (const auto& c : {Case{{1}, "", ""}, Case{{2}, messages, ""}, Case{{0, 1, 2}, "", ""},
                          Case{{0}, messages, ""}}) {
        fs::remove(at("out.bin"));
        SpawnOptions options;
        options.closedStreams = c.closed;
        const Result r = run({"pw", "in.bin", "out.bin"}, options);
        const std::string what = "closed: " + std::to_string(c.closed.size()) + " from " +
                                 std::to_string(c.closed.front());
        EXPECT_EQ(r.status, statusSuccess) << what;
        EXPECT_EQ(r.out, c.out) << what;
        EXPECT_EQ(r.err, c.err) << what;
        EXPECT_EQ(get("out.bin"), expected) << what;
        EXPECT_EQ(get("in.bin"), "123456789") << what;
    }
}

TEST_F(Messages, OutputLinkedToStandardOutputsFileDuringTheRunTakesNoMessage) {
    SKIP_IF_MISSING(needsFaultShim());
    // Stopped after its first read, the run finds its output's name made a
    // link to standard output's own file: the prepared bytes go in after
    // what that file held, and the messages from then on to standard error,
    // not inside the output.
    put("in.bin", "123456789");
    SpawnOptions options = withFaults({raiseAfter("FIRST_READ", SIGSTOP)});
    options.stdoutFile = "log";
    const Child child = spawn({"pw", "in.bin", "out.bin"}, options);
    int status = 0;
    ASSERT_EQ(waitpid(child.pid, &status, WUNTRACED), child.pid);
    ASSERT_TRUE(WIFSTOPPED(status));
    fs::create_symlink("log", at("out.bin"));
    ASSERT_EQ(kill(child.pid, SIGCONT), 0);
    const Result r = finish(child);
    EXPECT_EQ(r.status, statusSuccess);
    EXPECT_EQ(r.err, success);
    EXPECT_EQ(get("log"), crcLine("in.bin", 0x31C3) + prepared("pw      ", 0x31C3, "123456789"));
}

TEST_F(Messages, ClosedMessagePipeNeverChangesTheOutcome) {
    SKIP_IF_MISSING(needsLinuxBuild("SIGPIPE"));
    // As `korvane ... | head -1` leaves it once head has gone: every message
    // meets a pipe nobody reads, and korvane's status still tells the outcome.
    put("in.bin", "123456789");
    for (const auto& [input, status] :
         {std::pair{"in.bin", statusSuccess}, std::pair{"missing.bin", statusCannotOpenInput}}) {
        int ends[2];
        ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
        close(ends[0]);
        SpawnOptions options;
        options.stdoutFd = ends[1];
        const Result r = run({"pw", input, "out.bin"}, options);
        close(ends[1]);
        EXPECT_EQ(r.signal, 0) << input;
        EXPECT_EQ(r.status, status) << input;
    }
    EXPECT_EQ(get("out.bin"), prepared("pw      ", 0x31C3, "123456789"));

    // The output itself a pipe nobody reads: a write error, not a signal.
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    close(ends[0]);
    SpawnOptions options;
    options.stdoutFd = ends[1];
    const Result r = run({"pw", "in.bin", "/dev/stdout"}, options);
    close(ends[1]);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, statusWriteError);
    EXPECT_EQ(r.err, crcLine("in.bin", 0x31C3) + cannotWrite);
}

}  // namespace
