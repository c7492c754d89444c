// The CRC-16/XMODEM of whole blocks, as the CRC pass runs it. Defined in
// korvane.cpp beside addCrc and crc16Table, the byte-at-a-time definition it
// must match; declared here for the benchmark and the tests.
#pragma once

#include <cstddef>
#include <cstdint>

// Returns the running CRC `crc` extended by `size` bytes, exactly as addCrc
// over every byte in turn would.
std::uint16_t addCrcOfBlock(std::uint16_t crc, const unsigned char* bytes, std::size_t size);
