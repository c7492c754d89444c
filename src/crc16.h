// The block CRC's variants, for the tests and the benchmark that call them
// directly: defined in korvane.cpp beside addCrc and crc16Table, the
// byte-at-a-time definition that every variant must match.
#pragma once

#include <cstddef>
#include <cstdint>

// The variants this processor can run, fastest first (the carry-less folds
// it has, then the table lanes every processor has): how many there are, the
// name of each, and the running CRC `crc` extended by `size` bytes by
// variant `variant`, exactly as addCrc over every byte in turn would.
std::size_t crcVariantCount();
const char* crcVariantName(std::size_t variant);
std::uint16_t addCrcOfBlockWith(std::size_t variant, std::uint16_t crc, const unsigned char* bytes,
                                std::size_t size);

// The name of the variant a run of korvane takes on this processor.
const char* crcVariantOfARun();
