// The change check's digest. Each lane takes 16 bytes at a time: the two
// words, each XORed with a word of the key, are multiplied into a 128-bit
// product whose halves are XORed together, and the lane takes that through
// an add and an odd multiply, one-to-one, so that no later bytes can undo a
// change. With the key known, a change could be built to cancel in the
// product (two words swapped across the key, or any word after one equal to
// its key word); drawn at random for each run, it leaves nothing to build on.

#include "change_digest.h"

#include <cstring>

#include "random.h"

namespace {

constexpr std::uint64_t digestMultiplier1 = 0x9E3779B97F4A7C15ULL;
constexpr std::uint64_t digestMultiplier2 = 0xD6E8FEB86659FD93ULL;

// Returns the high and the low half of the 128-bit product a * b, XORed.
inline std::uint64_t foldedProduct(std::uint64_t a, std::uint64_t b) {
#ifdef __SIZEOF_INT128__
    __extension__ using Wide = unsigned __int128;
    const Wide product = static_cast<Wide>(a) * b;
    return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
#else  // 32-bit systems: the same product from four 32-bit halves
    const std::uint64_t aLow = a & 0xFFFFFFFFU, aHigh = a >> 32;
    const std::uint64_t bLow = b & 0xFFFFFFFFU, bHigh = b >> 32;
    const std::uint64_t low = aLow * bLow, middle1 = aHigh * bLow, middle2 = aLow * bHigh;
    const std::uint64_t carry =
        ((low >> 32) + (middle1 & 0xFFFFFFFFU) + (middle2 & 0xFFFFFFFFU)) >> 32;
    const std::uint64_t high = aHigh * bHigh + (middle1 >> 32) + (middle2 >> 32) + carry;
    return (low + (middle1 << 32) + (middle2 << 32)) ^ high;
#endif
}

inline std::uint64_t digestRound(std::uint64_t lane, std::uint64_t word1, std::uint64_t word2) {
    return (lane + foldedProduct(word1, word2)) * digestMultiplier1;
}

}  // namespace

DigestKey newDigestKey() {
    DigestKey key;
    unsigned char bytes[sizeof key];
    randomBytes(bytes, sizeof bytes);
    std::memcpy(&key, bytes, sizeof key);
    return key;
}

ChangeDigest startDigest(const DigestKey& key) {
    ChangeDigest digest;
    digest.key = key;
    std::memcpy(digest.lanes, key.start, sizeof digest.lanes);
    digest.size = 0;
    return digest;
}

void addToDigest(ChangeDigest& digest, const unsigned char* bytes, std::size_t size) {
    // In locals, so that the loop keeps the key in registers.
    const std::uint64_t mix1 = digest.key.mix[0], mix2 = digest.key.mix[1];
    std::size_t at = 0;
    for (; at + digestStripeSize <= size; at += digestStripeSize) {
        for (std::size_t lane = 0; lane < 4; ++lane) {
            std::uint64_t words[2];
            std::memcpy(words, bytes + at + 16 * lane, sizeof words);
            digest.lanes[lane] = digestRound(digest.lanes[lane], words[0] ^ mix1, words[1] ^ mix2);
        }
    }
    if (at < size) {  // the input's last, short stripe, filled with zeros
        unsigned char stripe[digestStripeSize] = {};
        std::memcpy(stripe, bytes + at, size - at);
        addToDigest(digest, stripe, digestStripeSize);
        digest.size -= digestStripeSize;
    }
    digest.size += size;
}

std::uint64_t digestValue(const ChangeDigest& digest) {
    std::uint64_t value = digest.size * digestMultiplier1;
    for (const std::uint64_t lane : digest.lanes) {
        value = digestRound(value, lane, value >> 17);
        value ^= value >> 29;
    }
    value ^= value >> 32;
    value *= digestMultiplier2;
    value ^= value >> 29;
    value *= digestMultiplier1;
    return value ^ (value >> 32);
}
