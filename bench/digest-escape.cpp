// Measures how often a change to an input escapes korvane's change check: for
// each kind of change, many random trials compare the digest of the bytes the
// CRC pass read with that of the changed bytes. A digest as good as random
// leaves each 16-bit window of the difference of their low 64 bits zero one
// time in 65536 and flips each bit half the time; if every window and every
// bit behaves so, and no change escapes the whole digest, nothing shows a
// pattern that the bound of change_digest.h would not allow.
//
//   cmake --build build --target digest-escape && build/bench/digest-escape [trials]

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "change_digest.h"

namespace {

ChangeDigest digestOf(const DigestKey& key, const std::vector<unsigned char>& bytes) {
    ChangeDigest digest = startDigest(key);
    addToDigest(digest, bytes.data(), bytes.size());
    return digest;
}

// A number below `bound`, from `random`.
std::size_t below(std::mt19937_64& random, std::size_t bound) {
    return static_cast<std::size_t>(random() % bound);
}

// A key as a run draws one, here from the trials' own generator so that a
// rerun repeats every trial.
DigestKey keyFrom(std::mt19937_64& random) {
    DigestKey key;
    for (std::uint32_t& word : key.nh) {
        word = static_cast<std::uint32_t>(random());
    }
    for (std::uint64_t& word : key.point) {
        word = random();
    }
    return key;
}

}  // namespace

int main(int argc, char** argv) {
    const long trials = argc > 1 ? std::atol(argv[1]) : 1L << 21;
    std::mt19937_64 random(2026);
    // A kind of change, and what the input holds before it, where that matters.
    struct Kind {
        const char* name;
        void (*change)(std::vector<unsigned char>&, std::mt19937_64&);
        void (*prepare)(std::vector<unsigned char>&) = nullptr;
    };
    const Kind kinds[] = {
        {"one bit",
         [](std::vector<unsigned char>& b, std::mt19937_64& r) {
             b[below(r, b.size())] ^= static_cast<unsigned char>(1U << (r() % 8));
         }},
        {"top bytes of two words in one 64-byte chunk",
         [](std::vector<unsigned char>& b, std::mt19937_64& r) {
             const std::size_t chunk = 64 * below(r, b.size() / 64);
             const std::size_t first = below(r, 8);
             std::size_t second = below(r, 8);
             second = second == first ? (second + 1) % 8 : second;
             b[chunk + 8 * first + 7] ^= static_cast<unsigned char>(1 + r() % 255);
             b[chunk + 8 * second + 7] ^= static_cast<unsigned char>(1 + r() % 255);
         }},
        {"bit 7 of bytes 7 and 15 of one chunk",
         [](std::vector<unsigned char>& b, std::mt19937_64& r) {
             const std::size_t chunk = 64 * below(r, b.size() / 64);
             b[chunk + 7] ^= 0x80;
             b[chunk + 15] ^= 0x80;
         }},
        {"two different words swapped",
         [](std::vector<unsigned char>& b, std::mt19937_64& r) {
             const std::size_t words = b.size() / 8;
             std::size_t first = below(r, words);
             std::size_t second = below(r, words);
             while (second == first || std::memcmp(&b[8 * first], &b[8 * second], 8) == 0) {
                 first = below(r, words);
                 second = below(r, words);
             }
             std::swap_ranges(b.data() + 8 * first, b.data() + 8 * first + 8,
                              b.data() + 8 * second);
         }},
        // Two changes that a digest with a known key (here an all-zero one)
        // would never see: the product of a pair's two words is the same
        // with the words swapped, and zero whatever the second word when the
        // first is zero.
        {"a pair's two words swapped (unseen under a zero key)",
         [](std::vector<unsigned char>& b, std::mt19937_64& r) {
             const std::size_t pair = 8 * below(r, b.size() / 8);
             std::swap_ranges(b.data() + pair, b.data() + pair + 4, b.data() + pair + 4);
         }},
        {"the word after a zero word (unseen under a zero key)",
         [](std::vector<unsigned char>& b, std::mt19937_64& r) {
             b[64 + 4 + below(r, 4)] ^= static_cast<unsigned char>(1 + r() % 255);
         },
         [](std::vector<unsigned char>& b) { std::fill(b.data() + 64, b.data() + 68, 0); }},
        {"a block moved",
         [](std::vector<unsigned char>& b, std::mt19937_64& r) {
             const std::size_t begin = below(r, b.size() / 2);
             const std::size_t middle = begin + 1 + below(r, 255);
             const std::size_t end = middle + 1 + below(r, 255);
             std::rotate(b.data() + begin, b.data() + middle, b.data() + end);
         }},
    };
    std::printf("%ld trials per kind, 1 KiB inputs (1000 to 1100 bytes, each one short block)\n",
                trials);
    std::printf("expected per 16-bit window: %.1f zero windows; per bit: flips 50%%\n",
                static_cast<double>(trials) / 65536);
    bool good = true;
    for (const Kind& kind : kinds) {
        long zeroWindows[4] = {};
        long zeroLow32 = 0;
        long escapes = 0;
        long flips[64] = {};
        std::vector<unsigned char> original;
        for (long trial = 0; trial < trials; ++trial) {
            // A fresh input every time, so that no two trials repeat a change.
            original.resize(1000 + below(random, 101));
            for (std::size_t at = 0; at < original.size(); at += 8) {
                const std::uint64_t word = random();
                std::memcpy(&original[at], &word, std::min<std::size_t>(8, original.size() - at));
            }
            if (kind.prepare != nullptr) {
                kind.prepare(original);
            }
            const DigestKey key = keyFrom(random);
            std::vector<unsigned char> changed = original;
            kind.change(changed, random);
            if (changed == original) {
                continue;
            }
            const ChangeDigest before = digestOf(key, original);
            const ChangeDigest after = digestOf(key, changed);
            const std::uint64_t difference = before.value[0] ^ after.value[0];
            escapes += sameDigest(before, after) ? 1 : 0;
            zeroLow32 += (difference & 0xFFFFFFFFULL) == 0;
            for (int window = 0; window < 4; ++window) {
                zeroWindows[window] += ((difference >> (16 * window)) & 0xFFFF) == 0;
            }
            for (int bit = 0; bit < 64; ++bit) {
                flips[bit] += static_cast<long>((difference >> bit) & 1U);
            }
        }
        double worstBit = 0;
        for (const long count : flips) {
            worstBit =
                std::max(worstBit,
                         std::fabs(static_cast<double>(count) / static_cast<double>(trials) - 0.5));
        }
        const double expected = static_cast<double>(trials) / 65536;
        for (const long count : zeroWindows) {
            // Over 6 standard deviations from chance (Poisson) means a pattern.
            good = good &&
                   std::fabs(static_cast<double>(count) - expected) <= 6 * std::sqrt(expected) + 1;
        }
        good = good && escapes == 0 && worstBit < 0.01;
        std::printf(
            "%-53s zero 16-bit windows %ld %ld %ld %ld, low 32 bits equal %ld, "
            "escapes %ld, worst bit bias %.4f\n",
            kind.name, zeroWindows[0], zeroWindows[1], zeroWindows[2], zeroWindows[3], zeroLow32,
            escapes, worstBit);
    }
    std::printf("%s\n", good ? "no pattern: every window and bit as chance"
                             : "PATTERN: some window or bit is not as chance");
    return good ? 0 : 1;
}
