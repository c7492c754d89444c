// The CRC-16/XMODEM of whole blocks, as the CRC pass runs it. Defined in
// korvane.cpp beside addCrc and crc16Table, the byte-at-a-time definition
// every path must match; declared here for the benchmark and the tests.
#pragma once

#include <cstddef>
#include <cstdint>

// Returns the running CRC `crc` extended by `size` bytes, exactly as addCrc
// over every byte in turn would, by the fastest path this processor has.
std::uint16_t addCrcOfBlock(std::uint16_t crc, const unsigned char* bytes, std::size_t size);

// The number of paths this processor has for addCrcOfBlock, fastest first;
// the last, which every processor has, is the table lanes.
std::size_t crcPathCount();

// The name of path number `path`.
const char* crcPathName(std::size_t path);

// addCrcOfBlock by path number `path`.
std::uint16_t addCrcOfBlockBy(std::size_t path, std::uint16_t crc, const unsigned char* bytes,
                              std::size_t size);
