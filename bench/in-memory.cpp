// Times korvane's per-byte work on a buffer already in memory, away from the
// kernel's copies: the CRC of a block by each carry-less fold this processor
// has (the first is the one a run takes), and the change-check digest that
// each pass also runs. Prints one line each, a name and seconds per 256 MiB,
// best of five.
//
//   cmake --build build --target in-memory && build/bench/in-memory

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "change_digest.h"
#include "crc16_fold.h"

int main() {
    constexpr std::size_t blockSize = KORVANE_BLOCK_SIZE;
    std::vector<unsigned char> block(blockSize);
    std::mt19937_64 random(1);
    for (std::size_t at = 0; at < blockSize; at += 8) {
        const std::uint64_t word = random();
        std::memcpy(block.data() + at, &word, sizeof word);
    }
    constexpr int blocks = static_cast<int>((std::size_t{256} << 20) / blockSize);
    std::uint64_t sink = 0;
    auto best = [&](auto work) {
        double seconds = 1e9;
        for (int run = 0; run < 5; ++run) {
            const auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < blocks; ++i) {
                sink += work();
            }
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
            seconds = std::min(seconds, took.count());
        }
        return seconds;
    };
    for (const CrcFold* fold = availableCrcFolds(); fold->name != nullptr; ++fold) {
        std::uint16_t crc = 0;
        // Each block goes on from two bytes of the one before's remainder:
        // the remainder's own CRC, 16 bytes a block, is left out.
        const double seconds = best([&] {
            unsigned char remainder[16];
            fold->fold(block.data(), blockSize, crc, remainder);
            return crc = static_cast<std::uint16_t>(remainder[0] << 8 | remainder[1]);
        });
        std::printf("crc by %s%s %.4f\n", fold->name, fold == fastestCrcFold() ? " (taken)" : "",
                    seconds);
    }
    const DigestKey key = newDigestKey();
    for (const NhKernel* kernel = availableNh(); kernel->name != nullptr; ++kernel) {
        ChangeDigest digest = startDigest(key);
        digest.kernel = kernel;
        const double check = best([&] {
            addToDigest(digest, block.data(), blockSize);
            return digest.value[0];
        });
        std::printf("change check by %s%s %.4f\n", kernel->name,
                    kernel == availableNh() ? " (taken)" : "", check);
    }
    return sink == 42 ? 1 : 0;  // keeps the work from being optimised away
}
