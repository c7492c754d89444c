// Messages and the standard streams: what korvane prints, and where, when the
// output is standard output's own file or pipe.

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
    if (testingWindowsBuild()) {
        GTEST_SKIP() << "needs Linux devices, FIFOs, signals or /proc";
    }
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

}  // namespace
