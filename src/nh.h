// NH, the universal hash of UMAC (Black, Halevi, Krawczyk, Krovetz and
// Rogaway, 1999), over blocks of nhBlockSize bytes: the sum, modulo 2^64, of
// the products of each pair of neighbouring 32-bit words of a block, each
// word first added to a key word modulo 2^32; taken twice, the second time
// with the key shifted by nhKeyShift words (the Toeplitz construction). For
// a key drawn at random, two different blocks give the same pair of sums
// with probability at most 2^-64, however the blocks were chosen, as long as
// whoever chose them did not know the key. Words are read as the processor
// stores them: the sums are compared only on the machine that made them.
//
// One file per processor family runs it faster where it can (nh_x86.cpp:
// AVX2, chosen at run time; elsewhere nh_none.cpp, which has nothing more);
// nh_portable.cpp runs it everywhere. How to get the kernels: availableNh,
// which asks the processor on each call; the first is the fastest. None
// keeps state.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr std::size_t nhBlockSize = 4096;
constexpr std::size_t nhBlockWords = nhBlockSize / 4;
constexpr std::size_t nhKeyShift = 4;
constexpr std::size_t nhKeyWords = nhBlockWords + nhKeyShift;

// The two sums of one block.
struct NhSums {
    std::uint64_t first, second;
};

struct NhKernel {
    const char* name;
    // Sets sums[i] to the sums of block i of the `blocks` whole blocks at
    // `bytes` under `key`, nhKeyWords words.
    void (*hash)(const std::uint32_t* key, const unsigned char* bytes, std::size_t blocks,
                 NhSums* sums);
};

// The kernels this processor can run, fastest first, the portable one last,
// ended by one with a null name: a constant list that no call changes.
const NhKernel* availableNh();

// The portable kernel, for the lists of nh_x86.cpp and nh_none.cpp.
void nhPortable(const std::uint32_t* key, const unsigned char* bytes, std::size_t blocks,
                NhSums* sums);
