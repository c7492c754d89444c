// The prepared file's layout, which korvane writes and korvane-check reads:
// an 8-byte password field, the CRC-16/XMODEM of the payload high byte
// first, then the payload unchanged.
#pragma once

#include <cstddef>

constexpr std::size_t passwordFieldSize = 8;
constexpr std::size_t crcFieldOffset = passwordFieldSize;  // the high byte, then the low
constexpr std::size_t headerSize = passwordFieldSize + 2;
