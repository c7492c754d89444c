// Fuzzes the checker's reading of a prepared file against a CRC taken one
// bit at a time: whatever the bytes, every fold this processor has and the
// table alone give the header's fields and the payload's CRC as they are.
// Built with small blocks, so that inputs span many of them.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../bitwise_crc.h"
#include "checker.h"

namespace {

void expect(bool holds, const char* fold, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "checker by %s: %s\n", fold, what);
        std::abort();
    }
}

void checkBy(const CrcFold* fold, const std::uint8_t* data, std::size_t size) {
    std::FILE* stream = fmemopen(const_cast<std::uint8_t*>(data), size, "rb");
    if (stream == nullptr) {
        return;
    }
    const CheckedFile got = checkPreparedStream(stream, fold, nullptr);
    (void)std::fclose(stream);
    const char* const name = fold != nullptr ? fold->name : "table";
    expect(!got.failed, name, "a read failed");
    expect(got.size == size, name, "another size than the input's");
    if (size < headerSize) {
        return;
    }
    expect(std::memcmp(got.field, data, passwordFieldSize) == 0, name, "another password field");
    expect(got.stored == (data[crcFieldOffset] << 8 | data[crcFieldOffset + 1]), name,
           "another stored CRC");
    expect(got.computed == bitwiseCrc(data + headerSize, size - headerSize), name,
           "another CRC than the bitwise one");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;  // fmemopen takes no empty buffer
    }
    checkBy(nullptr, data, size);
    for (const CrcFold* fold = availableCrcFolds(); fold->name != nullptr; ++fold) {
        checkBy(fold, data, size);
    }
    return 0;
}
