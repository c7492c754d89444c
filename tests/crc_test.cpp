// Checks every variant the block CRC has on this processor (the carry-less
// folds and the table lanes) against a CRC taken one bit at a time: around
// each length where a fold, its accumulators, the lanes or the tail change
// how they cut the bytes, from every start offset within a cache line, from a
// zero and a non-zero running CRC, and carried across two calls.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "bitwise_crc.h"
#include "crc16.h"

namespace {

constexpr std::size_t block = KORVANE_BLOCK_SIZE;

std::vector<std::size_t> lengthsToTry() {
    std::vector<std::size_t> lengths;
    for (std::size_t length = 0; length <= 300; ++length) {
        lengths.push_back(length);
    }
    for (const std::size_t unit : {16U, 32U, 64U, 128U, 256U, 512U, 1024U, 4096U}) {
        for (std::size_t times = 1; times <= 4; ++times) {
            for (const std::size_t length : {unit * times - 1, unit * times, unit * times + 1}) {
                if (length > 300) {
                    lengths.push_back(length);
                }
            }
        }
    }
    for (const std::size_t length : {block - 1, block, block + 1}) {
        lengths.push_back(length);
    }
    return lengths;
}

class BlockCrc : public ::testing::Test {
protected:
    BlockCrc() : bytes(block + 64 + 1) {
        std::mt19937 engine(2026);
        for (unsigned char& byte : bytes) {
            byte = static_cast<unsigned char>(engine());
        }
    }
    std::vector<unsigned char> bytes;
};

TEST_F(BlockCrc, EveryVariantMatchesABitwiseCrcAtEveryLengthAndOffset) {
    const std::vector<std::size_t> lengths = lengthsToTry();
    for (const std::uint16_t start : {std::uint16_t{0}, std::uint16_t{0xB7E1}}) {
        for (const std::size_t length : lengths) {
            // Every offset within a cache line for the short lengths; a few for
            // the long ones, which would otherwise take the bitwise CRC long.
            const std::size_t offsets = length <= 4096 ? 64 : 3;
            for (std::size_t offset = 0; offset < offsets; ++offset) {
                const unsigned char* at = bytes.data() + offset;
                const std::uint16_t expected = bitwiseCrc(at, length, start);
                for (std::size_t variant = 0; variant < crcVariantCount(); ++variant) {
                    ASSERT_EQ(addCrcOfBlockWith(variant, start, at, length), expected)
                        << crcVariantName(variant) << ": " << length << " bytes at offset "
                        << offset << " from 0x" << std::hex << start;
                }
            }
        }
    }
}

TEST_F(BlockCrc, EveryVariantCarriesTheRunningCrcAcrossCalls) {
    std::mt19937 engine(7);
    for (int trial = 0; trial < 2000; ++trial) {
        const std::size_t length = engine() % 4096;
        const std::size_t split = length == 0 ? 0 : engine() % length;
        const std::uint16_t expected = bitwiseCrc(bytes.data(), length);
        for (std::size_t variant = 0; variant < crcVariantCount(); ++variant) {
            const std::uint16_t first = addCrcOfBlockWith(variant, 0, bytes.data(), split);
            ASSERT_EQ(addCrcOfBlockWith(variant, first, bytes.data() + split, length - split),
                      expected)
                << crcVariantName(variant) << ": " << length << " bytes cut at " << split;
        }
    }
}

// What the processor says it has, asked here independently of the tool.
const char* expectedVariantOfARun() {
#if defined(__x86_64__)
    __builtin_cpu_init();
    const bool pclmul = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
    if (pclmul && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("vpclmulqdq")) {
        return "VPCLMULQDQ";
    }
    return pclmul ? "PCLMULQDQ" : "table lanes";
#else
    return "table lanes";
#endif
}

TEST(BlockCrcVariants, ARunTakesTheFastestVariantThisProcessorHas) {
    ASSERT_GE(crcVariantCount(), 1U);
    EXPECT_STREQ(crcVariantName(crcVariantCount() - 1), "table lanes");
    EXPECT_STREQ(crcVariantOfARun(), expectedVariantOfARun());
    EXPECT_STREQ(crcVariantName(0), crcVariantOfARun());
    const unsigned char digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(addCrcOfBlockWith(0, 0, digits, sizeof digits), 0x31C3);
}

}  // namespace
