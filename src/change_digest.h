// The change check: a keyed digest of every byte a pass reads, so that the
// copy pass can tell whether it read the bytes the CRC pass read.
//
// Calling sequence: newDigestKey once a run; startDigest for each pass, with
// that key, which must outlive the digest; addToDigest for each block the
// pass reads; sameDigest at the end, which changes neither digest.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nh.h"

// The digest's secret, drawn afresh for each run: NH's key words, and the
// point at which the polynomial over the blocks' sums is taken (modulo
// 2^127 - 1, which any two words give).
struct DigestKey {
    std::uint32_t nh[nhKeyWords];
    std::uint64_t point[2];
};

// A digest in progress: the polynomial so far, two words modulo 2^127 - 1,
// and the number of bytes taken.
struct ChangeDigest {
    const DigestKey* key;
    const NhKernel* kernel;
    std::uint64_t value[2];
    std::uint64_t size;
};

// Every call to addToDigest but an input's last must take a multiple of this,
// so that both passes cut the input alike.
constexpr std::size_t digestBlockSize = nhBlockSize;

// Returns a key from the system's random source.
DigestKey newDigestKey();

// Returns a digest under `key` that has taken no bytes yet, by the fastest
// NH kernel this processor has.
ChangeDigest startDigest(const DigestKey& key);

// Extends `digest` by `size` bytes.
void addToDigest(ChangeDigest& digest, const unsigned char* bytes, std::size_t size);

// True when `a` and `b`, under one key, took the same bytes: for two
// different inputs of up to 2^40 blocks, a key drawn at random makes this
// true with probability at most 2^-64 + 2^-85, however the inputs were
// chosen, as long as whoever chose them did not know the key. NH gives two
// different blocks the same sums with probability at most 2^-64; where the
// sums of every block agree but the inputs' lengths do not, or where they
// differ, the two polynomials (leading coefficient 1, two coefficients a
// block, the length last) differ, and a polynomial of degree at most
// 2n + 1 over the field of 2^127 - 1 elements vanishes at a random point
// with probability at most (2n + 1) / (2^127 - 1).
bool sameDigest(const ChangeDigest& a, const ChangeDigest& b);
