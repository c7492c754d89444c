// Messages and the standard streams: what korvane prints, and where, when the
// output is standard output's own file or pipe.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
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

    // Another program appends meanwhile: what it wrote is not the run's to take.
    put("log", before);
    const std::string theirs = "another program's record\n";
    r = runStoppedMidCopy(
        *this, appending,
        [&](pid_t pid) {
            std::ofstream(at("log"), std::ios::app | std::ios::binary) << theirs;
            EXPECT_EQ(kill(pid, SIGTERM), 0);
        },
        "/dev/stdout");
    EXPECT_EQ(r.signal, SIGTERM);
    const std::string log = get("log");
    EXPECT_EQ(log.compare(0, before.size(), before), 0);
    EXPECT_NE(log.find(theirs), std::string::npos) << "the other writer's record kept";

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
