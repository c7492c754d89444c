// Processors korvane has no carry-less fold for: the table serves.

#include "crc16_fold.h"

const CrcFold* availableCrcFolds() {
    static constexpr CrcFold none[] = {{nullptr, 0, nullptr}};
    return none;
}
