// Carry-less-multiply folding of the CRC: the bulk of a block reduced to 16
// bytes with the same CRC, at the speed of the processor's carry-less
// multiplier. One file per processor family implements it
// (crc16_fold_x86.cpp; elsewhere crc16_fold_none.cpp, which has none);
// korvane and korvane-check turn the 16 bytes into the CRC a byte at a time,
// and use the table alone where there is no fold.
//
// How to get them: availableCrcFolds, which asks the processor each time it
// is called (a few instructions, no state kept), once a run. How many: the
// entries before the one with a null name. Which a run takes: the first,
// fastestCrcFold.
#pragma once

#include <cstddef>
#include <cstdint>

struct CrcFold {
    const char* name;
    // fold takes a multiple of this many bytes, at least one.
    std::size_t stride;
    // Writes to `remainder` 16 bytes whose CRC from zero is the CRC of the
    // `size` bytes at `bytes` from the running CRC `crc`.
    void (*fold)(const unsigned char* bytes, std::size_t size, std::uint16_t crc,
                 unsigned char remainder[16]);
};

// The folds this processor can run, fastest first, ended by one with a null
// name: a constant list that no call changes.
const CrcFold* availableCrcFolds();

// The fold a run takes on this processor, or null where it has none.
inline const CrcFold* fastestCrcFold() {
    const CrcFold* const folds = availableCrcFolds();
    return folds[0].name != nullptr ? folds : nullptr;
}
