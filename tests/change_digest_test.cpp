// Checks the change check's digest against a plain reference: every NH
// kernel this processor has against NH written out from its definition, and
// whole digests, cut into calls as the passes cut an input, against the
// polynomial they must hold, around each block boundary; and that one byte,
// or a length, that differs makes the digests differ.

#include "change_digest.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

__extension__ using Wide = unsigned __int128;

// Word `i` of `block`, as the processor stores it.
std::uint32_t wordOf(const unsigned char* block, std::size_t i) {
    std::uint32_t word = 0;
    std::memcpy(&word, block + 4 * i, sizeof word);
    return word;
}

// One NH sum as nh.h defines it, taken another way than the kernels take
// it: pair by pair over the key words from `key` on, each word plus its key
// word cut to 32 bits, the products summed in 128 bits and cut to 64 at the
// end.
std::uint64_t nhSum(const std::uint32_t* key, const unsigned char* block) {
    Wide total = 0;
    for (std::size_t pair = 0; pair < nhBlockWords / 2; ++pair) {
        const auto left = static_cast<std::uint32_t>(wordOf(block, 2 * pair) + key[2 * pair]);
        const auto right =
            static_cast<std::uint32_t>(wordOf(block, 2 * pair + 1) + key[2 * pair + 1]);
        total += Wide{left} * right;
    }
    return static_cast<std::uint64_t>(total);
}

// NH of one block under `key`: the sum, and the sum under the key shifted
// by nhKeyShift words.
NhSums referenceNh(const std::uint32_t* key, const unsigned char* block) {
    return {nhSum(key, block), nhSum(key + nhKeyShift, block)};
}

// Numbers modulo 2^127 - 1, the slow way: a sum reduced as it goes, a
// product by doubling and adding, one bit at a time.
constexpr Wide prime = (Wide{1} << 127) - 1;

Wide addMod(Wide a, Wide b) {
    const Wide sum = a + b;  // both below 2^127: no overflow
    return sum >= prime ? sum - prime : sum;
}

Wide multiplyMod(Wide a, Wide b) {
    Wide product = 0;
    for (int bit = 126; bit >= 0; --bit) {
        product = addMod(product, product);
        if (((b >> bit) & 1U) != 0) {
            product = addMod(product, a);
        }
    }
    return product;
}

// The polynomial a digest holds after `bytes`, before its length.
Wide referencePolynomial(const DigestKey& key, const std::vector<unsigned char>& bytes) {
    Wide point = (Wide{key.point[1]} << 64 | key.point[0]) & prime;
    point = point == prime ? 0 : point;
    Wide value = 1;
    for (std::size_t at = 0; at < bytes.size(); at += nhBlockSize) {
        unsigned char block[nhBlockSize] = {};
        std::memcpy(block, bytes.data() + at, std::min(nhBlockSize, bytes.size() - at));
        const NhSums sums = referenceNh(key.nh, block);
        value = addMod(multiplyMod(value, point), sums.first);
        value = addMod(multiplyMod(value, point), sums.second);
    }
    return value;
}

DigestKey randomKey(std::mt19937_64& random) {
    DigestKey key;
    for (std::uint32_t& word : key.nh) {
        word = static_cast<std::uint32_t>(random());
    }
    key.point[0] = random();
    key.point[1] = random();
    return key;
}

std::vector<unsigned char> randomBytes(std::mt19937_64& random, std::size_t size) {
    std::vector<unsigned char> bytes(size);
    for (unsigned char& byte : bytes) {
        byte = static_cast<unsigned char>(random());
    }
    return bytes;
}

std::vector<const NhKernel*> kernels() {
    std::vector<const NhKernel*> all;
    for (const NhKernel* kernel = availableNh(); kernel->name != nullptr; ++kernel) {
        all.push_back(kernel);
    }
    return all;
}

TEST(ChangeDigest, EveryNhKernelMatchesItsDefinition) {
    std::mt19937_64 random(11);
    ASSERT_STREQ(kernels().back()->name, "portable");
    for (const NhKernel* kernel : kernels()) {
        for (int trial = 0; trial < 50; ++trial) {
            const DigestKey key = randomKey(random);
            std::vector<unsigned char> blocks = randomBytes(random, 3 * nhBlockSize);
            if (trial == 0) {  // words that wrap around when the key is added
                std::fill(blocks.begin(), blocks.end(), 0xFF);
            }
            NhSums sums[3];
            kernel->hash(key.nh, blocks.data(), 3, sums);
            for (std::size_t block = 0; block < 3; ++block) {
                const NhSums expected = referenceNh(key.nh, blocks.data() + block * nhBlockSize);
                ASSERT_EQ(sums[block].first, expected.first) << kernel->name << " " << block;
                ASSERT_EQ(sums[block].second, expected.second) << kernel->name << " " << block;
            }
        }
    }
}

TEST(ChangeDigest, DigestHoldsItsPolynomialAtEveryBlockBoundaryAndCut) {
    std::mt19937_64 random(12);
    const DigestKey key = randomKey(random);
    for (const NhKernel* kernel : kernels()) {
        for (const std::size_t size :
             {std::size_t{0}, std::size_t{1}, nhBlockSize - 1, nhBlockSize, nhBlockSize + 1,
              2 * nhBlockSize - 1, 2 * nhBlockSize, 2 * nhBlockSize + 1, 17 * nhBlockSize + 5}) {
            const std::vector<unsigned char> bytes = randomBytes(random, size);
            const Wide expected = referencePolynomial(key, bytes);
            // Whole, and cut after every whole block the way the passes cut.
            for (std::size_t cut = 0; cut <= size; cut += nhBlockSize) {
                ChangeDigest digest = startDigest(key);
                digest.kernel = kernel;
                addToDigest(digest, bytes.data(), cut);
                addToDigest(digest, bytes.data() + cut, size - cut);
                const Wide value = Wide{digest.value[1]} << 64 | digest.value[0];
                ASSERT_TRUE(value == expected) << kernel->name << ": " << size << " cut at " << cut;
                ASSERT_EQ(digest.size, size);
            }
        }
    }
}

TEST(ChangeDigest, AnyByteOrLengthThatDiffersIsSeen) {
    std::mt19937_64 random(13);
    const DigestKey key = randomKey(random);
    const std::vector<unsigned char> bytes = randomBytes(random, 3 * nhBlockSize + 100);
    const auto digestOf = [&](const std::vector<unsigned char>& of) {
        ChangeDigest digest = startDigest(key);
        addToDigest(digest, of.data(), of.size());
        return digest;
    };
    const ChangeDigest original = digestOf(bytes);
    EXPECT_TRUE(sameDigest(original, digestOf(bytes)));
    for (int trial = 0; trial < 200; ++trial) {
        std::vector<unsigned char> changed = bytes;
        changed[random() % changed.size()] ^= static_cast<unsigned char>(1 + random() % 255);
        EXPECT_FALSE(sameDigest(original, digestOf(changed)));
    }
    // Zeros past the end fill the last block as they would: only the length
    // tells them apart, and does.
    std::vector<unsigned char> longer = bytes;
    longer.push_back(0);
    EXPECT_FALSE(sameDigest(original, digestOf(longer)));
    // Leading zero blocks, whose sums may be anything, still count.
    std::vector<unsigned char> shifted(nhBlockSize, 0);
    shifted.insert(shifted.end(), bytes.begin(), bytes.end());
    EXPECT_FALSE(sameDigest(original, digestOf(shifted)));
}

}  // namespace
