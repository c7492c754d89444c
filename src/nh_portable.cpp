// NH in plain integer arithmetic, on any processor.

#include <cstring>

#include "nh.h"

void nhPortable(const std::uint32_t* key, const unsigned char* bytes, std::size_t blocks,
                NhSums* sums) {
    for (std::size_t block = 0; block < blocks; ++block) {
        const unsigned char* const at = bytes + block * nhBlockSize;
        std::uint64_t first = 0, second = 0;
        for (std::size_t word = 0; word < nhBlockWords; word += 2) {
            std::uint32_t pair[2];
            // Copied out because `bytes` may have any alignment, which reading through a uint32_t
            // pointer wouldn't allow.
            std::memcpy(pair, at + 4 * word, sizeof pair);
            // Each sum wraps to 32 bits (0xFFFFFFFF + 2 gives 1) before one factor is widened, so
            // the product keeps all 64 bits.
            first += std::uint64_t{static_cast<std::uint32_t>(pair[0] + key[word])} *
                     static_cast<std::uint32_t>(pair[1] + key[word + 1]);
            // The last round, word 1022, reads up to key[1027], the last of nhKeyWords.
            second += std::uint64_t{static_cast<std::uint32_t>(pair[0] + key[word + nhKeyShift])} *
                      static_cast<std::uint32_t>(pair[1] + key[word + nhKeyShift + 1]);
        }
        sums[block] = {first, second};
    }
}
