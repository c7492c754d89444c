// The change check's digest: NH (nh.h) over each block of 4 KiB, and the
// blocks' sums, two a block, as the coefficients of a polynomial taken at a
// secret point modulo the prime 2^127 - 1, by Horner's rule as the blocks
// come; the length of the input is its last coefficient.

#include "change_digest.h"

#include <cstring>

#include "random.h"

namespace {

// An element of the field of the prime 2^127 - 1: low and high words, the
// high below 2^63.
struct Element {
    std::uint64_t low, high;
};

constexpr std::uint64_t belowBit63 = (std::uint64_t{1} << 63) - 1;

#ifdef __SIZEOF_INT128__
// Sets `low` and `high` to the halves of the 128-bit product a * b.
inline void multiply64(std::uint64_t a, std::uint64_t b, std::uint64_t& low, std::uint64_t& high) {
    __extension__ using Wide = unsigned __int128;
    const Wide product = static_cast<Wide>(a) * b;
    low = static_cast<std::uint64_t>(product);
    high = static_cast<std::uint64_t>(product >> 64);
}
#else
// 32-bit systems: the same product from four 32-bit halves.
inline void multiply64(std::uint64_t a, std::uint64_t b, std::uint64_t& low, std::uint64_t& high) {
    const std::uint64_t aLow = a & 0xFFFFFFFFU, aHigh = a >> 32;
    const std::uint64_t bLow = b & 0xFFFFFFFFU, bHigh = b >> 32;
    const std::uint64_t lowest = aLow * bLow, middle1 = aHigh * bLow, middle2 = aLow * bHigh;
    const std::uint64_t carry =
        ((lowest >> 32) + (middle1 & 0xFFFFFFFFU) + (middle2 & 0xFFFFFFFFU)) >> 32;
    low = lowest + (middle1 << 32) + (middle2 << 32);
    high = aHigh * bHigh + (middle1 >> 32) + (middle2 >> 32) + carry;
}
#endif

// a + b; both, and the result, below 2^127 - 1. With 2^127 taken as 1, the
// sum's top bit folds into its bottom, and what is then 2^127 - 1 or more
// comes down by 2^127 - 1.
Element add(Element a, Element b) {
    std::uint64_t low = a.low + b.low;
    std::uint64_t high = a.high + b.high + (low < a.low ? 1 : 0);
    const std::uint64_t top = high >> 63;
    high &= belowBit63;
    low += top;
    high += low < top ? 1 : 0;
    if (high > belowBit63 || (high == belowBit63 && low == ~std::uint64_t{0})) {
        ++low;
        high += low == 0 ? 1 : 0;
        high -= std::uint64_t{1} << 63;
    }
    return {low, high};
}

// a * b, modulo 2^127 - 1: the 254-bit product's low 127 bits plus the rest.
Element multiply(Element a, Element b) {
    std::uint64_t p00l = 0, p00h = 0, p01l = 0, p01h = 0, p10l = 0, p10h = 0, p11l = 0, p11h = 0;
    multiply64(a.low, b.low, p00l, p00h);
    multiply64(a.low, b.high, p01l, p01h);
    multiply64(a.high, b.low, p10l, p10h);
    multiply64(a.high, b.high, p11l, p11h);
    std::uint64_t r1 = p00h + p01l;
    std::uint64_t carry = r1 < p01l ? 1 : 0;
    r1 += p10l;
    carry += r1 < p10l ? 1 : 0;
    std::uint64_t r2 = p01h + p10h;
    std::uint64_t carry2 = r2 < p10h ? 1 : 0;
    r2 += p11l;
    carry2 += r2 < p11l ? 1 : 0;
    r2 += carry;
    carry2 += r2 < carry ? 1 : 0;
    const std::uint64_t r3 = p11h + carry2;
    return add({p00l, r1 & belowBit63}, {(r1 >> 63) | (r2 << 1), (r2 >> 63) | (r3 << 1)});
}

Element pointOf(const DigestKey& key) {
    return add({key.point[0], key.point[1] & belowBit63}, {0, 0});
}

// Horner's rule: the digest's polynomial with `coefficient` added after it.
void extend(ChangeDigest& digest, Element point, std::uint64_t coefficient) {
    const Element value =
        add(multiply({digest.value[0], digest.value[1]}, point), {coefficient, 0});
    digest.value[0] = value.low;
    digest.value[1] = value.high;
}

// The sums of this many blocks at a time, on the stack.
constexpr std::size_t blocksAtATime = 16;

}  // namespace

DigestKey newDigestKey() {
    DigestKey key;
    unsigned char bytes[sizeof key];
    randomBytes(bytes, sizeof bytes);
    std::memcpy(&key, bytes, sizeof key);
    return key;
}

// The polynomial starts at 1, so that leading blocks whose sums are zero
// still count.
ChangeDigest startDigest(const DigestKey& key) {
    return {&key, availableNh(), {1, 0}, 0};
}

void addToDigest(ChangeDigest& digest, const unsigned char* bytes, std::size_t size) {
    const Element point = pointOf(*digest.key);
    const std::size_t blocks = size / nhBlockSize;
    NhSums sums[blocksAtATime];
    for (std::size_t done = 0; done < blocks;) {
        const std::size_t now = blocks - done < blocksAtATime ? blocks - done : blocksAtATime;
        digest.kernel->hash(digest.key->nh, bytes + done * nhBlockSize, now, sums);
        for (std::size_t block = 0; block < now; ++block) {
            extend(digest, point, sums[block].first);
            extend(digest, point, sums[block].second);
        }
        done += now;
    }
    if (const std::size_t tail = size - blocks * nhBlockSize; tail > 0) {
        // The input's last, short block, filled with zeros: the length,
        // taken at the end, tells it from one that ends in zeros.
        unsigned char last[nhBlockSize] = {};
        std::memcpy(last, bytes + blocks * nhBlockSize, tail);
        digest.kernel->hash(digest.key->nh, last, 1, sums);
        extend(digest, point, sums[0].first);
        extend(digest, point, sums[0].second);
    }
    digest.size += size;
}

bool sameDigest(const ChangeDigest& a, const ChangeDigest& b) {
    ChangeDigest finished[2] = {a, b};
    for (ChangeDigest& digest : finished) {
        extend(digest, pointOf(*digest.key), digest.size);
    }
    return a.size == b.size && finished[0].value[0] == finished[1].value[0] &&
           finished[0].value[1] == finished[1].value[1];
}
