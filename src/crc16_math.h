// Arithmetic on polynomials over GF(2) modulo the CRC-16 polynomial, at
// compile time: what the table, the lane fold and the carry-less fold derive
// their constants from.
#pragma once

#include <cstddef>
#include <cstdint>

// The CRC-16/XMODEM polynomial x^16 + x^12 + x^5 + 1, without its x^16 term.
constexpr std::uint32_t crc16Polynomial = 0x1021;

// Returns a * b modulo the polynomial, both of degree below 16: the product,
// one bit of b at a time from the top, reduced as it goes.
constexpr std::uint32_t multiplyModPolynomial(std::uint32_t a, std::uint32_t b) {
    std::uint32_t product = 0;
    for (int bit = 15; bit >= 0; --bit) {
        product = ((product << 1) ^ ((product & 0x8000U) != 0 ? crc16Polynomial : 0U)) & 0xFFFFU;
        product ^= ((b >> bit) & 1U) != 0 ? a : 0U;
    }
    return product;
}

// Returns x^(8 * bytes) modulo the polynomial, by square and multiply: the
// factor that moves a CRC past `bytes` zero bytes. From a zero start and with
// no final XOR the CRC is linear, CRC(A || B) = CRC(A) * x^(8 |B|) + CRC(B)
// modulo the polynomial, so the CRCs of the pieces of an input, each run from
// zero, fold into the CRC of the whole: the table lanes and the carry-less
// folds both rest on that.
constexpr std::uint32_t shiftFactor(std::size_t bytes) {
    std::uint32_t factor = 1;
    for (std::uint32_t square = 0x100; bytes != 0; bytes >>= 1) {  // x^8
        factor = (bytes & 1U) != 0 ? multiplyModPolynomial(factor, square) : factor;
        square = multiplyModPolynomial(square, square);
    }
    return factor;
}

// x^16 is the polynomial's own remainder; x^24 = x^8 * x^16.
static_assert(shiftFactor(2) == crc16Polynomial);
static_assert(shiftFactor(3) == multiplyModPolynomial(0x100, crc16Polynomial));

// The pair of constants with which a carry-less fold moves a 128-bit
// register `bytes` on: x^(8 bytes) and x^(8 bytes + 64) modulo the
// polynomial.
struct FoldBy {
    std::uint64_t low, high;
};
constexpr FoldBy foldBy(std::size_t bytes) {
    return {shiftFactor(bytes), shiftFactor(bytes + 8)};
}

// x^bits mod P the slow way, one multiplication by x at a time: a check of
// the fold constants that comes to them by another road.
constexpr std::uint64_t powerOneBitAtATime(std::size_t bits) {
    std::uint32_t power = 1;
    for (std::size_t i = 0; i < bits; ++i) {
        power = ((power << 1) ^ ((power & 0x8000U) != 0 ? crc16Polynomial : 0U)) & 0xFFFFU;
    }
    return power;
}

constexpr bool foldByIsRight(std::size_t bytes) {
    return foldBy(bytes).low == powerOneBitAtATime(8 * bytes) &&
           foldBy(bytes).high == powerOneBitAtATime(8 * bytes + 64);
}
