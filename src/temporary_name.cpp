// Temporary names, from the output's name and the system's randomness.

#include "temporary_name.h"

#include <string_view>
#include <type_traits>

#include "random.h"

void makeTemporaryName(const NativeChar* name, TemporaryName& made) {
    std::size_t at = 0;
    made.text[at++] = '.';
    std::size_t kept = 0;
    while (name[kept] != 0 && kept < longestKeptName) {
        ++kept;
    }
    // Only a name that fills all 128 units can have been cut; if its last unit is a high
    // surrogate, such as 0xD83D, 127 are kept.
    if (sizeof(NativeChar) == 2 && kept == longestKeptName) {
        const unsigned last = static_cast<std::make_unsigned_t<NativeChar>>(name[kept - 1]);
        kept -= last >= 0xD800 && last < 0xDC00 ? 1 : 0;
    }
    for (std::size_t i = 0; i < kept; ++i) {
        made.text[at++] = name[i];
    }
    for (const char c : std::string_view(".korvane-")) {
        made.text[at++] = static_cast<NativeChar>(c);
    }
    constexpr std::size_t bits = 5 * randomLetters;
    unsigned char random[bits / 8 + 1];  // the last byte only pads the final read
    randomBytes(random, sizeof random);
    constexpr std::string_view digits = "0123456789abcdefghijklmnopqrstuv";  // 5 bits each
    for (std::size_t bit = 0; bit < bits; bit += 5) {
        // Five bits can straddle two bytes: at bit 5 the letter takes the top three bits of byte 0
        // and the low two of byte 1.
        const unsigned word = random[bit / 8] | unsigned{random[bit / 8 + 1]} << 8;
        made.text[at++] = static_cast<NativeChar>(digits[(word >> (bit % 8)) & 31U]);
    }
    // At most 1 + 128 + 9 + 16 = 154 characters come before, so the terminator still fits the
    // array's 155.
    made.text[at] = 0;
}
