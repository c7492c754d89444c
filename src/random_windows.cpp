// Random bytes on Windows, from the system's generator.

#define _CRT_RAND_S  // for rand_s

#include <cstdlib>

#include "random.h"

// rand_s asks the system's own generator, which doesn't fail.
void randomBytes(unsigned char* bytes, std::size_t size) {
    for (std::size_t at = 0; at < size;) {
        unsigned int word = 0;
        (void)rand_s(&word);
        for (int i = 0; i < 4 && at < size; ++i, word >>= 8) {
            bytes[at++] = static_cast<unsigned char>(word);
        }
    }
}
