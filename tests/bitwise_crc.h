// CRC-16/XMODEM one bit at a time, independent of the tool's table and folds.
#pragma once

#include <cstddef>
#include <cstdint>

inline std::uint16_t bitwiseCrc(const unsigned char* bytes, std::size_t size,
                                std::uint16_t crc = 0) {
    for (std::size_t i = 0; i < size; ++i) {
        crc = static_cast<std::uint16_t>(crc ^ (bytes[i] << 8));
        for (int bit = 0; bit < 8; ++bit) {
            crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
        }
    }
    return crc;
}
