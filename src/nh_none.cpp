// Processor families with no faster NH: the portable kernel alone.

#include "nh.h"

const NhKernel* availableNh() {
    static constexpr NhKernel portable[] = {{"portable", nhPortable}, {nullptr, nullptr}};
    return portable;
}
