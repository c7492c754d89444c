// Carry-less folding on x86-64, chosen at run time from what the processor
// reports: VPCLMULQDQ on 256-bit registers where it has it, else PCLMULQDQ
// on 128-bit ones. Each function is compiled for its instructions alone, so
// the one binary runs on every x86-64.
//
// The CRC is not reflected, so 16 bytes are read with their first byte as
// the highest: bit i of a register is the coefficient of x^i. A register X =
// H x^64 + L is moved D bits on as X x^D = H x^(D+64) + L x^D, which modulo
// the polynomial is H (x^(D+64) mod P) + L (x^D mod P): two 64 by 16-bit
// carry-less products, at most 80 bits, so the register never overflows.
// Several accumulators, each a stride apart, keep the multiplier busy; at the
// end they are folded into one, whose 16 bytes have the CRC of the whole.

#include <immintrin.h>

#include "crc16_fold.h"
#include "crc16_math.h"
#include "processor.h"

namespace {

__attribute__((target("pclmul,ssse3"))) inline __m128i byteReversed(__m128i x) {
    return _mm_shuffle_epi8(x, _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0));
}

__attribute__((target("pclmul,ssse3"))) inline __m128i load128(const unsigned char* bytes) {
    return byteReversed(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes)));
}

__attribute__((target("pclmul,ssse3"))) inline __m128i constants128(FoldBy k) {
    return _mm_set_epi64x(static_cast<long long>(k.high), static_cast<long long>(k.low));
}

// x moved on by the distance of `k`.
__attribute__((target("pclmul,ssse3"))) inline __m128i moved(__m128i x, __m128i k) {
    return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

// The running CRC goes into the top 16 bits of the first 16 bytes: a CRC
// from `crc` equals the CRC from zero of the message with `crc` XORed into its
// start. This is the high 64 bits of those 16 bytes to XOR.
inline long long injectedHigh(std::uint16_t crc) {
    const std::uint64_t high = std::uint64_t{crc} << 48;
    return static_cast<long long>(high);
}

__attribute__((target("pclmul,ssse3"))) inline __m128i injected(std::uint16_t crc) {
    return _mm_set_epi64x(injectedHigh(crc), 0);
}

// Folds `count` registers, the first the earliest, into one and stores it.
__attribute__((target("pclmul,ssse3"))) void finish(const __m128i* registers, std::size_t count,
                                                    unsigned char remainder[16]) {
    const __m128i byOneRegister = constants128(foldBy(16));
    __m128i x = registers[0];
    for (std::size_t i = 1; i < count; ++i) {
        x = _mm_xor_si128(moved(x, byOneRegister), registers[i]);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(remainder), byteReversed(x));
}

constexpr std::size_t pclmulAccumulators = 8;
static_assert(foldByIsRight(16) && foldByIsRight(16 * pclmulAccumulators));

__attribute__((target("pclmul,ssse3"))) void foldWithPclmul(const unsigned char* bytes,
                                                            std::size_t size, std::uint16_t crc,
                                                            unsigned char remainder[16]) {
    constexpr std::size_t stride = 16 * pclmulAccumulators;
    __m128i accumulators[pclmulAccumulators];
    for (std::size_t i = 0; i < pclmulAccumulators; ++i) {
        accumulators[i] = load128(bytes + 16 * i);
    }
    accumulators[0] = _mm_xor_si128(accumulators[0], injected(crc));
    const __m128i byStride = constants128(foldBy(stride));
    for (std::size_t at = stride; at < size; at += stride) {
        for (std::size_t i = 0; i < pclmulAccumulators; ++i) {
            accumulators[i] =
                _mm_xor_si128(moved(accumulators[i], byStride), load128(bytes + at + 16 * i));
        }
    }
    finish(accumulators, pclmulAccumulators, remainder);
}

constexpr std::size_t vpclmulAccumulators = 4;  // each two 128-bit lanes
static_assert(foldByIsRight(32 * vpclmulAccumulators));

__attribute__((target("avx2,vpclmulqdq,pclmul"))) inline __m256i load256(
    const unsigned char* bytes) {
    const __m256i reverse = _mm256_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0,
                                             15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    return _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes)),
                               reverse);
}

__attribute__((target("avx2,vpclmulqdq,pclmul"))) void foldWithVpclmul(
    const unsigned char* bytes, std::size_t size, std::uint16_t crc, unsigned char remainder[16]) {
    constexpr std::size_t stride = 32 * vpclmulAccumulators;
    __m256i accumulators[vpclmulAccumulators];
    for (std::size_t i = 0; i < vpclmulAccumulators; ++i) {
        accumulators[i] = load256(bytes + 32 * i);
    }
    accumulators[0] =
        _mm256_xor_si256(accumulators[0], _mm256_set_epi64x(0, 0, injectedHigh(crc), 0));
    const FoldBy k = foldBy(stride);
    const __m256i byStride =
        _mm256_set_epi64x(static_cast<long long>(k.high), static_cast<long long>(k.low),
                          static_cast<long long>(k.high), static_cast<long long>(k.low));
    for (std::size_t at = stride; at < size; at += stride) {
        for (std::size_t i = 0; i < vpclmulAccumulators; ++i) {
            const __m256i x = accumulators[i];
            accumulators[i] =
                _mm256_xor_si256(_mm256_xor_si256(_mm256_clmulepi64_epi128(x, byStride, 0x00),
                                                  _mm256_clmulepi64_epi128(x, byStride, 0x11)),
                                 load256(bytes + at + 32 * i));
        }
    }
    // Each register holds two consecutive 16-byte blocks, the earlier low.
    __m128i registers[2 * vpclmulAccumulators];
    for (std::size_t i = 0; i < vpclmulAccumulators; ++i) {
        registers[2 * i] = _mm256_castsi256_si128(accumulators[i]);
        registers[2 * i + 1] = _mm256_extracti128_si256(accumulators[i], 1);
    }
    finish(registers, 2 * vpclmulAccumulators, remainder);
}

}  // namespace

// Fastest first; each processor's list is a tail of this one, since a
// processor with VPCLMULQDQ has PCLMULQDQ too.
constexpr CrcFold allFolds[] = {
    {"VPCLMULQDQ", 32 * vpclmulAccumulators, foldWithVpclmul},
    {"PCLMULQDQ", 16 * pclmulAccumulators, foldWithPclmul},
    {nullptr, 0, nullptr},
};

const CrcFold* availableCrcFolds() {
    const ProcessorFeatures has = askProcessor();
    return has.vpclmul ? &allFolds[0] : has.pclmul ? &allFolds[1] : &allFolds[2];
}
