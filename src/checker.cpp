// The checker's reading of a prepared file, a block at a time, and of the
// bytes its payload should be beside it.

#include "checker.h"

#include <array>
#include <cerrno>
#include <cstring>

#include "crc16_math.h"

namespace {

// At the start of a page, as the page cache's own, from which the kernel
// copies fastest (korvane.cpp's buffer says why).
alignas(4096) unsigned char buffer[KORVANE_BLOCK_SIZE];
// The bytes a payload is compared with, as many as the block holds.
alignas(4096) unsigned char expectedBlock[KORVANE_BLOCK_SIZE];

// The CRC of one byte's step: entry i is i x^16 modulo the polynomial.
constexpr std::array<std::uint16_t, 256> makeByteSteps() {
    std::array<std::uint16_t, 256> steps{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        steps[i] = static_cast<std::uint16_t>(multiplyModPolynomial(i, shiftFactor(2)));
    }
    return steps;
}

constexpr std::array<std::uint16_t, 256> byteSteps = makeByteSteps();
static_assert(byteSteps[1] == 0x1021 && byteSteps[255] == 0x1EF0);

std::uint16_t crcByBytes(std::uint16_t crc, const unsigned char* bytes, std::size_t size) {
    for (std::size_t at = 0; at < size; ++at) {
        crc = static_cast<std::uint16_t>(byteSteps[(crc >> 8) ^ bytes[at]] ^ (crc << 8));
    }
    return crc;
}

// The running CRC `crc` extended by `size` bytes: the bulk by `fold` where
// there is one, its 16-byte remainder and the rest byte by byte.
std::uint16_t extendedCrc(const CrcFold* fold, std::uint16_t crc, const unsigned char* bytes,
                          std::size_t size) {
    const std::size_t bulk = fold != nullptr ? size - size % fold->stride : 0;
    if (bulk > 0) {
        unsigned char remainder[16];
        fold->fold(bytes, bulk, crc, remainder);
        crc = crcByBytes(0, remainder, sizeof remainder);
    }
    return crcByBytes(crc, bytes + bulk, size - bulk);
}

// Reads as much of `expected` as `size` bytes beside the payload and
// compares it with `payload`; marks `checked` where they differ or the read
// fails.
void compareWithExpected(std::FILE* expected, const unsigned char* payload, std::size_t size,
                         CheckedFile& checked) {
    const std::size_t got = std::fread(expectedBlock, 1, size, expected);
    if (std::ferror(expected) != 0) {
        checked.expectedFailed = true;
        checked.error = errno;
    }
    checked.payloadDiffers =
        checked.payloadDiffers || got != size || std::memcmp(expectedBlock, payload, size) != 0;
}

}  // namespace

CheckedFile checkPreparedStream(std::FILE* file, const CrcFold* fold, std::FILE* expected) {
    CheckedFile checked = {};
    std::size_t got = std::fread(buffer, 1, sizeof buffer, file);
    checked.size = got;
    if (std::ferror(file) != 0) {
        checked.failed = true;
        checked.error = errno;
        return checked;
    }
    if (got < headerSize) {
        return checked;
    }
    std::memcpy(checked.field, buffer, passwordFieldSize);
    checked.stored =
        static_cast<std::uint16_t>(buffer[crcFieldOffset] << 8 | buffer[crcFieldOffset + 1]);
    checked.computed = extendedCrc(fold, 0, buffer + headerSize, got - headerSize);
    if (expected != nullptr) {
        compareWithExpected(expected, buffer + headerSize, got - headerSize, checked);
    }
    while (got == sizeof buffer && !checked.expectedFailed) {
        got = std::fread(buffer, 1, sizeof buffer, file);
        checked.computed = extendedCrc(fold, checked.computed, buffer, got);
        checked.size += got;
        if (expected != nullptr) {
            compareWithExpected(expected, buffer, got, checked);
        }
    }
    if (std::ferror(file) != 0) {
        checked.failed = true;
        checked.error = errno;
    }
    // Past the payload's end, the expected bytes must end too.
    if (expected != nullptr && !checked.failed && !checked.expectedFailed &&
        std::fgetc(expected) != EOF) {
        checked.payloadDiffers = true;
    }
    if (expected != nullptr && std::ferror(expected) != 0) {
        checked.expectedFailed = true;
        checked.error = errno;
    }
    return checked;
}
