// What an x86-64 processor and its system say, asked by CPUID itself:
// libgcc's __builtin_cpu_supports runs its whole feature probe, dozens of
// leaves, at the start of every run, however small the input.

#include <cpuid.h>

#include "processor.h"

namespace {

// The bits of CPUID leaf 1 (ECX) and leaf 7 (EBX, ECX) asked for.
constexpr unsigned leaf1Pclmul = 1U << 1, leaf1Ssse3 = 1U << 9, leaf1Osxsave = 1U << 27,
                   leaf1Avx = 1U << 28, leaf7Avx2 = 1U << 5, leaf7Vpclmul = 1U << 10;

// Kept at namespace scope, with a flag of its own: a function's static would
// bring in the C++ runtime's guard.
ProcessorFeatures asked = {};
bool askedAlready = false;

// Three CPUID leaves, each asked once: 0 for how far they go, 1 and 7.
ProcessorFeatures askOnce() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    __cpuid(0, eax, ebx, ecx, edx);
    const unsigned highest = eax;
    if (highest < 1) {
        return {false, false, false};
    }
    __cpuid(1, eax, ebx, ecx, edx);
    const bool pclmul = (ecx & leaf1Pclmul) != 0 && (ecx & leaf1Ssse3) != 0;
    // The 256-bit registers need the system to save them too (XCR0's SSE and
    // AVX state bits), which it says through OSXSAVE.
    bool avxState = false;
    if ((ecx & leaf1Osxsave) != 0 && (ecx & leaf1Avx) != 0) {
        unsigned low = 0, high = 0;
        __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
        avxState = (low & 6U) == 6U;
    }
    bool avx2 = false;
    bool vpclmul = false;
    if (avxState && highest >= 7) {
        __cpuid_count(7, 0, eax, ebx, ecx, edx);
        avx2 = (ebx & leaf7Avx2) != 0;
        vpclmul = avx2 && (ecx & leaf7Vpclmul) != 0;
    }
    return {pclmul, pclmul && vpclmul, avx2};
}

}  // namespace

ProcessorFeatures askProcessor() {
    if (!askedAlready) {
        asked = askOnce();
        askedAlready = true;
    }
    return asked;
}
