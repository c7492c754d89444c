// The checker's reading of a prepared file: its header's fields, and the
// CRC of its payload, computed by the fold korvane takes and, past it or
// where there is none, by a table of its own, derived another way than
// korvane's. Reads into a static buffer: one call at a time.
#pragma once

#include <cstdint>
#include <cstdio>

#include "crc16_fold.h"
#include "prepared_file.h"

// What checkPreparedStream found.
struct CheckedFile {
    bool failed;  // a read failed: `error` says why (an errno value)
    int error;
    std::uint64_t size;                      // the bytes read, the header's included
    std::uint16_t stored;                    // the header's CRC, when `size` holds a header
    std::uint16_t computed;                  // the payload's CRC
    unsigned char field[passwordFieldSize];  // the header's password field
    bool payloadDiffers;  // the payload is not the expected bytes, when some were given
    bool expectedFailed;  // the expected bytes' read failed: `error` says why
};

// Reads `file` from where it stands to its end, by `fold` (null: the table
// alone), and leaves it open. With `expected` (else null), also reads it
// to its end beside the payload and compares the two; leaves it open too.
CheckedFile checkPreparedStream(std::FILE* file, const CrcFold* fold, std::FILE* expected);
