// What the processor can run beyond its family's baseline, for the carry-less
// folds and the change check to choose from: one source file per processor
// family (processor_x86.cpp; elsewhere processor_none.cpp, which knows of
// nothing). Asked once, the answer kept: in a virtual machine each question
// to the processor is a trip to its host.
#pragma once

struct ProcessorFeatures {
    bool pclmul;   // PCLMULQDQ and SSSE3
    bool vpclmul;  // VPCLMULQDQ on 256-bit registers, with AVX2, the system saving them
    bool avx2;     // AVX2, the system saving its registers
};

// What this processor and its system say.
ProcessorFeatures askProcessor();
