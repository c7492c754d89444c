// The CRC and the payload: the catalogue values, every byte passed through
// unchanged, and the boundaries where the tool cuts the input into blocks.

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

class Payload : public Korvane {};

TEST_F(Payload, KnownInputsGiveTheirCatalogueCrc) {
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

TEST_F(Payload, EveryOneByteInputGivesItsTableEntry) {
    // From a zero start the CRC of one byte is the table's entry for it: a
    // wrong entry shows here, whatever the rest of the table holds. Every
    // entry natively; under an emulator or Wine, where each run costs a
    // second, every fifteenth (the same table, built by another compiler).
    const int step = testingNativeBuild() ? 1 : 15;
    for (int byte = 0; byte < 256; byte += step) {
        const std::string payload(1, static_cast<char>(byte));
        put("in.bin", payload);
        const Result r = run({"pw", "in.bin", "out.bin"});
        ASSERT_TRUE(preparedAsExpected(r, "in.bin", get("out.bin"), "pw      ", bitwiseCrc(payload),
                                       payload))
            << byte;
    }
}

TEST_F(Payload, LineEndAndEndOfFileBytesPassThroughUnchanged) {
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

TEST_F(Payload, InputsAroundEveryLaneAndBlockBoundaryMatchABitwiseCrc) {
    // The tool reads the input a block at a time and runs the CRC of each
    // through a fold or in table lanes of equal length, the bytes past the
    // last whole stride or lane one at a time: every size up to a few lanes'
    // worth, then each side of the points where a fold is first taken (128
    // bytes), where its stride, the lane length or the block count changes.
    // The suite runs on processors with each fold and with none, so each
    // path is taken here end to end (crc_fold_test.cpp checks the folds
    // alone).
    std::vector<std::size_t> sizes;
    for (std::size_t size = 0; size <= 33; ++size) {
        sizes.push_back(size);
    }
    for (const std::size_t size : {std::size_t{63},
                                   std::size_t{64},
                                   std::size_t{65},
                                   std::size_t{127},
                                   std::size_t{128},
                                   std::size_t{129},
                                   std::size_t{255},
                                   std::size_t{256},
                                   std::size_t{257},
                                   std::size_t{4095},
                                   std::size_t{4096},
                                   std::size_t{4097},
                                   block - 129,
                                   block - 128,
                                   block - 127,
                                   block - 9,
                                   block - 8,
                                   block - 1,
                                   block,
                                   block + 1,
                                   block + 7,
                                   block + 8,
                                   block + 9,
                                   block + 128,
                                   3 * block + 7}) {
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

TEST_F(Payload, InputPastFourGibibytesCountsEveryByte) {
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
    EXPECT_EQ(r.status, statusSuccess);
    EXPECT_EQ(r.out, crcLine("large.bin", 0x31C3) + success);
}

TEST_F(Payload, MemoryStaysFlatWhateverTheInputsSize) {
    SKIP_IF_MISSING(needsLinuxBuild("an address-space limit set by setrlimit"),
                    testingSanitizedBuild() ? "the sanitizers' runtime reserves terabytes" : "",
                    testingUnderQemu() ? "qemu-user maps the program's memory its own way" : "");
    // An input four times larger than all the memory the run may map: the
    // payload streams through one block and is never held.
    const std::string payload = randomBytes(std::size_t{64} << 20, 6);
    put("in.bin", payload);
    const Result r = run({"pw", "in.bin", "out.bin"}, withLimit(RLIMIT_AS, rlim_t{16} << 20));
    EXPECT_TRUE(
        preparedAsExpected(r, "in.bin", get("out.bin"), "pw      ", bitwiseCrc(payload), payload));
}

TEST_F(Payload, SmallStackIsEnough) {
    SKIP_IF_MISSING(needsLinuxBuild("a stack limit set by setrlimit"));
    put("in.bin", randomBytes(1 << 20, 5));
    SpawnOptions options;
    options.limits = {{RLIMIT_STACK, rlim_t{256} * 1024}};
    EXPECT_EQ(run({"pw", "in.bin", "out.bin"}, options).status, statusSuccess);
}

}  // namespace
