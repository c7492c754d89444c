// The CRC-16/XMODEM of whole blocks, as the CRC pass runs it. Defined in
// korvane.cpp beside addCrc and crc16Table, the byte-at-a-time definition
// every variant must match; declared here for the benchmark and the tests.
#pragma once

#include <cstddef>
#include <cstdint>

// Returns the running CRC `crc` extended by `size` bytes, exactly as addCrc
// over every byte in turn would, by the fastest variant this processor has.
std::uint16_t addCrcOfBlock(std::uint16_t crc, const unsigned char* bytes, std::size_t size);

// The variants of addCrcOfBlock this processor can run, fastest first (the
// carry-less folds it has, then the table lanes every processor has): how
// many there are, the name of each, and addCrcOfBlock by variant `variant`.
std::size_t crcVariantCount();
const char* crcVariantName(std::size_t variant);
std::uint16_t addCrcOfBlockWith(std::size_t variant, std::uint16_t crc, const unsigned char* bytes,
                                std::size_t size);
