// The change check: a 64-bit digest of every byte a pass reads, so that the
// copy pass can tell whether it read the bytes the CRC pass read.
//
// Calling sequence: newDigestKey once a run; startDigest for each pass, with
// that key; addToDigest for each block the pass reads; digestValue at the
// end, which changes nothing and may be asked again.
#pragma once

#include <cstddef>
#include <cstdint>

// The digest's secret, drawn afresh for each run: the lanes' starting values
// and the two words the input is mixed with, so that no change made to an
// input in advance can be crafted to leave the digest as it was.
struct DigestKey {
    std::uint64_t start[4];
    std::uint64_t mix[2];
};

// A digest in progress: four lanes that take 16 bytes each in turn, 64 bytes
// a stripe, and the number of bytes taken.
struct ChangeDigest {
    DigestKey key;
    std::uint64_t lanes[4];
    std::uint64_t size;
};

// Every call to addToDigest but an input's last must take a multiple of this,
// so that both passes cut the input alike.
constexpr std::size_t digestStripeSize = 64;

// Returns a key from the system's random source.
DigestKey newDigestKey();

// Returns a digest under `key` that has taken no bytes yet.
ChangeDigest startDigest(const DigestKey& key);

// Extends `digest` by `size` bytes.
void addToDigest(ChangeDigest& digest, const unsigned char* bytes, std::size_t size);

// Returns the 64-bit value of a digest, each lane and the length mixed into
// every bit. Two different inputs under one key give the same value about
// one time in 2^64 (bench/digest-escape measures that), however they were
// chosen, as long as the key was not known to whoever chose them.
std::uint64_t digestValue(const ChangeDigest& digest);
