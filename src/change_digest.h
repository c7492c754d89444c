// The change check: a 64-bit digest of every byte a pass reads, so that the
// copy pass can tell whether it read the bytes the CRC pass read.
#pragma once

#include <cstddef>
#include <cstdint>

// A digest in progress: four lanes that take 16 bytes each in turn, 64 bytes
// a stripe, and the number of bytes taken.
struct ChangeDigest {
    std::uint64_t lanes[4] = {0x243F6A8885A308D3ULL, 0x13198A2E03707344ULL, 0xA4093822299F31D0ULL,
                              0x082EFA98EC4E6C89ULL};
    std::uint64_t size = 0;
};

// Every call to addToDigest but an input's last must take a multiple of this,
// so that both passes cut the input alike.
constexpr std::size_t digestStripeSize = 64;

// Extends `digest` by `size` bytes.
void addToDigest(ChangeDigest& digest, const unsigned char* bytes, std::size_t size);

// Returns the 64-bit value of a digest, each lane and the length mixed into
// every bit. A random change escapes it about one time in 2^64
// (bench/digest-escape measures that); it is no defence against an input
// crafted to fool it.
std::uint64_t digestValue(const ChangeDigest& digest);
