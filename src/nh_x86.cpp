// NH on x86-64 with AVX2, chosen at run time from what the processor
// reports: 32 bytes of a block at a time, each of the two sums kept in four
// 64-bit lanes, where one multiply gives the products of four pairs of
// neighbouring words. Compiled for AVX2 alone, so the one binary runs on
// every x86-64.

#include <immintrin.h>

#include "nh.h"
#include "processor.h"

namespace {

// The sum of a register's four 64-bit lanes, modulo 2^64.
__attribute__((target("avx2"))) inline std::uint64_t sumOfLanes(__m256i lanes) {
    const __m128i half =
        _mm_add_epi64(_mm256_castsi256_si128(lanes), _mm256_extracti128_si256(lanes, 1));
    return static_cast<std::uint64_t>(_mm_cvtsi128_si64(half)) +
           static_cast<std::uint64_t>(_mm_extract_epi64(half, 1));
}

// The products of the four pairs of neighbouring words of `words` + `key`:
// the odd words brought beside the even ones by a shuffle, which runs beside
// the shifts and adds rather than on their ports.
__attribute__((target("avx2"))) inline __m256i products(__m256i words, __m256i key) {
    const __m256i sum = _mm256_add_epi32(words, key);
    return _mm256_mul_epu32(sum, _mm256_shuffle_epi32(sum, 0xB1));
}

// Four 32-byte pieces at a time, each with accumulators of its own, so that
// no add waits on another.
constexpr std::size_t pieces = 4;

__attribute__((target("avx2"))) void nhAvx2(const std::uint32_t* key, const unsigned char* bytes,
                                            std::size_t blocks, NhSums* sums) {
    for (std::size_t block = 0; block < blocks; ++block) {
        const unsigned char* const at = bytes + block * nhBlockSize;
        __m256i first[pieces], second[pieces];
        for (std::size_t piece = 0; piece < pieces; ++piece) {
            first[piece] = second[piece] = _mm256_setzero_si256();
        }
        for (std::size_t word = 0; word < nhBlockWords; word += 8 * pieces) {
            for (std::size_t piece = 0; piece < pieces; ++piece) {
                const std::size_t from = word + 8 * piece;
                const __m256i words =
                    _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 4 * from));
                const __m256i near =
                    _mm256_loadu_si256(reinterpret_cast<const __m256i*>(key + from));
                const __m256i shifted =
                    _mm256_loadu_si256(reinterpret_cast<const __m256i*>(key + from + nhKeyShift));
                first[piece] = _mm256_add_epi64(first[piece], products(words, near));
                second[piece] = _mm256_add_epi64(second[piece], products(words, shifted));
            }
        }
        for (std::size_t piece = 1; piece < pieces; ++piece) {
            first[0] = _mm256_add_epi64(first[0], first[piece]);
            second[0] = _mm256_add_epi64(second[0], second[piece]);
        }
        sums[block] = {sumOfLanes(first[0]), sumOfLanes(second[0])};
    }
}

static_assert(nhBlockWords % (8 * pieces) == 0, "a block is whole rounds of pieces");

constexpr NhKernel allKernels[] = {
    {"AVX2", nhAvx2},
    {"portable", nhPortable},
    {nullptr, nullptr},
};

}  // namespace

const NhKernel* availableNh() {
    return askProcessor().avx2 ? &allKernels[0] : &allKernels[1];
}
