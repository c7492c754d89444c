// Checks every carry-less fold this processor has against a CRC taken one
// bit at a time: at every multiple of its stride up to a few kilobytes and
// around a block, from every start offset within a cache line, from a zero
// and a non-zero running CRC, and carried from one call to the next; and
// that a run takes the fastest one. The table that serves where there is
// no fold is checked through korvane's own runs (payload_test.cpp), which
// the suite also makes on processors without one.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bitwise_crc.h"
#include "crc16_fold.h"

namespace {

constexpr std::size_t block = KORVANE_BLOCK_SIZE;

std::vector<const CrcFold*> foldsOfThisProcessor() {
    std::vector<const CrcFold*> folds;
    for (const CrcFold* fold = availableCrcFolds(); fold->name != nullptr; ++fold) {
        folds.push_back(fold);
    }
    return folds;
}

// The CRC from `crc` of `size` bytes at `bytes` by `fold`: its remainder's
// CRC, taken bitwise.
std::uint16_t foldedCrc(const CrcFold& fold, const unsigned char* bytes, std::size_t size,
                        std::uint16_t crc) {
    unsigned char remainder[16];
    fold.fold(bytes, size, crc, remainder);
    return bitwiseCrc(remainder, sizeof remainder);
}

class CrcFolds : public ::testing::Test {
protected:
    CrcFolds() : bytes(block + 64) {
        std::mt19937 engine(2026);
        for (unsigned char& byte : bytes) {
            byte = static_cast<unsigned char>(engine());
        }
    }
    std::vector<unsigned char> bytes;
};

TEST_F(CrcFolds, EveryFoldMatchesABitwiseCrcAtEveryLengthAndOffset) {
    const std::vector<const CrcFold*> folds = foldsOfThisProcessor();
    if (folds.empty()) {
        GTEST_SKIP() << "this processor has no carry-less multiply: the table serves";
    }
    for (const CrcFold* fold : folds) {
        std::vector<std::size_t> lengths;
        for (std::size_t length = fold->stride; length <= 4096; length += fold->stride) {
            lengths.push_back(length);
        }
        lengths.push_back(block - fold->stride);
        lengths.push_back(block);
        for (const std::uint16_t start : {std::uint16_t{0}, std::uint16_t{0xB7E1}}) {
            for (const std::size_t length : lengths) {
                // Every offset within a cache line for the short lengths; a
                // few for the long ones, whose bitwise CRC takes long.
                const std::size_t offsets = length <= 4096 ? 64 : 3;
                for (std::size_t offset = 0; offset < offsets; ++offset) {
                    const unsigned char* at = bytes.data() + offset;
                    ASSERT_EQ(foldedCrc(*fold, at, length, start), bitwiseCrc(at, length, start))
                        << fold->name << ": " << length << " bytes at offset " << offset
                        << " from 0x" << std::hex << start;
                }
            }
        }
    }
}

TEST_F(CrcFolds, EveryFoldCarriesTheRunningCrcFromOneCallToTheNext) {
    std::mt19937 engine(7);
    for (const CrcFold* fold : foldsOfThisProcessor()) {
        for (int trial = 0; trial < 2000; ++trial) {
            const std::size_t strides = 2 + engine() % 30;
            const std::size_t split = fold->stride * (1 + engine() % (strides - 1));
            const std::size_t length = fold->stride * strides;
            const std::uint16_t first = foldedCrc(*fold, bytes.data(), split, 0);
            ASSERT_EQ(foldedCrc(*fold, bytes.data() + split, length - split, first),
                      bitwiseCrc(bytes.data(), length))
                << fold->name << ": " << length << " bytes cut at " << split;
        }
    }
}

// The folds the processor has, fastest first: where the suite runs on a
// processor model whose folds are known (KORVANE_EXPECTED_FOLDS, as
// "PCLMULQDQ"), those; else as libgcc's own probe of the processor finds
// them, independently of the tool's.
std::vector<std::string> expectedFolds() {
    if (const char* known = std::getenv("KORVANE_EXPECTED_FOLDS"); known != nullptr) {
        std::vector<std::string> folds;
        std::string list = known;
        for (std::size_t at = 0; at < list.size();) {
            const std::size_t comma = std::min(list.find(',', at), list.size());
            folds.push_back(list.substr(at, comma - at));
            at = comma + 1;
        }
        return folds;
    }
#if defined(__x86_64__)
    __builtin_cpu_init();
    const bool pclmul = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
    if (pclmul && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("vpclmulqdq")) {
        return {"VPCLMULQDQ", "PCLMULQDQ"};
    }
    return pclmul ? std::vector<std::string>{"PCLMULQDQ"} : std::vector<std::string>{};
#else
    return {};
#endif
}

TEST(CrcFoldChoice, ARunTakesTheFastestFoldThisProcessorHas) {
    std::vector<std::string> names;
    for (const CrcFold* fold : foldsOfThisProcessor()) {
        names.emplace_back(fold->name);
    }
    const std::vector<std::string> expected = expectedFolds();
    EXPECT_EQ(names, expected);
    const CrcFold* const fastest = fastestCrcFold();
    EXPECT_EQ(fastest != nullptr ? fastest->name : std::string("none"),
              expected.empty() ? std::string("none") : expected.front());
}

}  // namespace
