// Times korvane's per-byte work on a buffer already in memory, away from the
// kernel's copies: the CRC as the tool runs it (in lanes), the same CRC one
// addCrc at a time, and the change-check digest that each pass also runs.
// Prints seconds per 256 MiB, best of five.
//
//   g++ -O3 -std=c++17 bench/in-memory.cpp -o in-memory && ./in-memory

#define main korvaneMain
#include "../src/korvane.cpp"
#undef main

#include <chrono>
#include <random>

int main() {
    std::mt19937_64 random(1);
    for (std::size_t at = 0; at < bufferSize; at += 8) {
        const std::uint64_t word = random();
        std::memcpy(buffer + at, &word, sizeof word);
    }
    constexpr int blocks = (256 << 20) / static_cast<int>(bufferSize);
    std::uint64_t sink = 0;
    auto best = [&](auto work) {
        double seconds = 1e9;
        for (int run = 0; run < 5; ++run) {
            const auto start = std::chrono::steady_clock::now();
            for (int block = 0; block < blocks; ++block) {
                sink += work();
            }
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
            seconds = std::min(seconds, took.count());
        }
        return seconds;
    };
    std::uint16_t crc = 0;
    const double lanes = best([&] { return crc = addCrcOfBlock(crc, buffer, bufferSize); });
    const double serial = best([&] {
        for (std::size_t i = 0; i < bufferSize; ++i) {
            crc = addCrc(buffer[i], crc);
        }
        return crc;
    });
    ChangeDigest digest;
    const double check = best([&] {
        addToDigest(digest, buffer, bufferSize);
        return digest.lanes[0];
    });
    std::printf("crc in %zu lanes %.4f\ncrc serial %.4f\nchange check %.4f\n", crcLanes, lanes,
                serial, check);
    return sink == 42 ? 1 : 0;  // keeps the work from being optimised away
}
