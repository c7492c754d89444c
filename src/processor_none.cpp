// Processor families korvane has nothing beyond the baseline for.

#include "processor.h"

ProcessorFeatures askProcessor() {
    return {false, false, false};
}
