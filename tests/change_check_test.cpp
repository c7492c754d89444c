// The change check: an input that changes, grows, fails or becomes the output
// between the two passes is refused, and one readable only once too.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>

#include "harness.h"

namespace {

// Disturbs korvane's input at a chosen moment of its run, then checks the exit status and the
// exact output. That output is the CRC line for what the first pass read, followed by the refusal,
// so the CRC expected is that of the input before it was disturbed. Three tests make their change
// in the callback given to runHeldBetweenPasses; the others use a pipe, a FIFO or a stopped child.
// All of them skip the Windows build.
class ChangeCheck : public Korvane {};

TEST_F(ChangeCheck, InputReadableOnlyOnceIsRefusedWithoutAnOutput) {
    SKIP_IF_MISSING(needsLinuxBuild("a pipe named by /dev/fd"));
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
    EXPECT_EQ(fromPipe.status, statusInputChanged);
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
    EXPECT_EQ(fromFifo.status, statusInputChanged);
    EXPECT_EQ(fromFifo.out, crcLine("in.fifo", bitwiseCrc(payload)) + changed);
    EXPECT_EQ(names(), std::vector<std::string>{"in.fifo"});
}

TEST_F(ChangeCheck, InputChangedBetweenThePassesIsRefused) {
    SKIP_IF_MISSING(needsLinuxBuild("a FIFO as the output, to hold the run between its passes"));
    // Same length every time, so only the bytes tell.
    const std::string first = randomBytes(4096, 11);
    // Each change, made to a copy of the first bytes.
    auto changedCopy = [&](const std::function<void(std::string&)>& change) {
        std::string second = first;
        change(second);
        return second;
    };
    auto flip = [](std::string& bytes, std::size_t at, int bits) {
        bytes[at] = static_cast<char>(bytes[at] ^ bits);
    };
    // Two changes crafted against keys fixed in advance (these two, for the
    // first lane's two words): they cancel in a digest that uses such keys,
    // and one drawn afresh for each run must see them like any other.
    constexpr std::uint64_t key1 = 0x6A09E667F3BCC908ULL, key2 = 0xBB67AE8584CAA73BULL;
    auto putWord = [](std::string& bytes, std::size_t at, std::uint64_t word) {
        for (int i = 0; i < 8; ++i) {
            bytes[at + static_cast<std::size_t>(i)] = static_cast<char>(word >> (8 * i));
        }
    };
    auto wordAt = [](const std::string& bytes, std::size_t at) {
        std::uint64_t word = 0;
        for (int i = 7; i >= 0; --i) {
            word = word << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
        }
        return word;
    };
    std::string keyFirst = first;  // its first word is the first key
    putWord(keyFirst, 0, key1);
    std::string afterKey = keyFirst;
    flip(afterKey, 12, 0x5A);
    struct Case {
        std::string what;
        std::string second;
        std::string before = {};  // what the CRC pass reads, when not `first`
    };
    const std::vector<Case> cases = {
        {"a lane's words swapped across fixed keys", changedCopy([&](std::string& b) {
             const std::uint64_t word1 = wordAt(b, 0), word2 = wordAt(b, 8);
             putWord(b, 0, word2 ^ key2 ^ key1);
             putWord(b, 8, word1 ^ key1 ^ key2);
         })},
        {"the word after one equal to a fixed key", afterKey, keyFirst},
        {"one bit of the first byte", changedCopy([&](std::string& b) { flip(b, 0, 1); })},
        {"the top bit of bytes 7 and 15 of one chunk", changedCopy([&](std::string& b) {
             flip(b, 64 + 7, 0x80);
             flip(b, 64 + 15, 0x80);
         })},
        {"the top bytes of four words", changedCopy([&](std::string& b) {
             for (const std::size_t at : {7U, 15U, 39U, 71U}) {
                 flip(b, at, 0xA5);
             }
         })},
        {"two words swapped", changedCopy([](std::string& b) {
             std::swap_ranges(b.begin() + 8, b.begin() + 16, b.begin() + 40);
         })},
        {"a block moved", changedCopy([](std::string& b) {
             std::rotate(b.begin() + 256, b.begin() + 768, b.begin() + 2048);
         })},
        {"the last byte", changedCopy([&](std::string& b) { flip(b, b.size() - 1, 0x40); })},
    };
    for (const auto& c : cases) {
        const std::string& before = c.before.empty() ? first : c.before;
        put("in.bin", before);
        const auto [r, written] =
            runHeldBetweenPasses(*this, "pw", [&](pid_t) { put("in.bin", c.second); });
        EXPECT_EQ(r.status, statusInputChanged) << c.what;
        EXPECT_EQ(r.out, crcLine("in.bin", bitwiseCrc(before)) + changed) << c.what;
    }
}

TEST_F(ChangeCheck, InputThatGrowsDuringTheCopyIsCutShortAndRefused) {
    SKIP_IF_MISSING(needsLinuxBuild("a FIFO as the output, to hold the run between its passes"));
    for (const std::size_t size : {std::size_t{1000}, block, 2 * block}) {
        const std::string payload = randomBytes(size, 12);
        put("in.bin", payload);
        const auto [r, written] = runHeldBetweenPasses(*this, "pw", [&](pid_t) {
            std::ofstream(at("in.bin"), std::ios::binary | std::ios::app)
                << std::string(std::size_t{16} << 20, 'g');
        });
        EXPECT_EQ(r.status, statusInputChanged) << size;
        EXPECT_EQ(r.out, crcLine("in.bin", bitwiseCrc(payload)) + changed) << size;
        EXPECT_LE(written.size(), 10 + size + 2 * block) << "stops a block past the first pass";
    }
}

TEST_F(ChangeCheck, ReadErrorInTheCopyPassAloneIsAReadError) {
    SKIP_IF_MISSING(needsLinuxBuild("a FIFO as the output and /proc/self/mem"));
    put("in.bin", "123456789");
    const auto [r, written] = runHeldBetweenPasses(*this, "pw", [&](pid_t) {
        fs::remove(at("in.bin"));
        fs::create_symlink("/proc/self/mem", at("in.bin"));
    });
    EXPECT_EQ(r.status, statusReadError);
    EXPECT_EQ(r.out, crcLine("in.bin", 0x31C3) + cannotRead);
}

TEST_F(ChangeCheck, LinkToTheInputMadeDuringTheCrcPassIsRefused) {
    SKIP_IF_MISSING(needsFaultShim());
    // Stopped by itself after the CRC pass's first read, so that the link is
    // there before the output is looked at, however slow the machine.
    const std::string payload = randomBytes(std::size_t{4} << 20, 13);
    put("in.bin", payload);
    const Child child =
        spawn({"pw", "in.bin", "out.bin"}, withFaults({raiseAfter("FIRST_READ", SIGSTOP)}));
    int status = 0;
    ASSERT_EQ(waitpid(child.pid, &status, WUNTRACED), child.pid);
    ASSERT_TRUE(WIFSTOPPED(status));
    fs::create_hard_link(at("in.bin"), at("out.bin"));
    ASSERT_EQ(kill(child.pid, SIGCONT), 0);
    const Result r = finish(child);
    EXPECT_EQ(r.status, statusSameFile);
    EXPECT_EQ(r.out, crcLine("in.bin", bitwiseCrc(payload)) + sameFile);
    EXPECT_TRUE(get("in.bin") == payload);
}

}  // namespace
