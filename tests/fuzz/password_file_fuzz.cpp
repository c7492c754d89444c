// Fuzzes the password-file reader against the rule written out plainly:
// whatever the bytes, it never reads or writes out of bounds, and it takes
// exactly the file's bytes less a UTF-8 byte-order mark and one final LF or
// CR LF, or refuses the file for the one reason the rule gives: text in
// UTF-16 or UTF-32; a password too long (whatever else it holds, since the
// reader stops there); none at all; a zero byte; another control character;
// spaces alone.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "password_file.h"

namespace {

bool wide(const std::uint8_t* data, std::size_t size) {
    const auto at = [&](std::size_t i) { return i < size ? data[i] : 0x100; };
    return (size >= 2 && ((at(0) == 0xFF && at(1) == 0xFE) || (at(0) == 0xFE && at(1) == 0xFF))) ||
           (size >= 4 && at(0) == 0 && at(1) == 0 && at(2) == 0xFE && at(3) == 0xFF) ||
           (size >= 4 && at(0) != 0 && at(1) == 0 && at(2) != 0 && at(3) == 0) ||
           (size >= 4 && at(0) == 0 && at(1) != 0 && at(2) == 0 && at(3) != 0);
}

void expect(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "password file: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;  // fmemopen takes no empty buffer; the tests try an empty file
    }
    std::FILE* stream = fmemopen(const_cast<std::uint8_t*>(data), size, "rb");
    if (stream == nullptr) {
        return 0;
    }
    const PasswordFile got = passwordOfStream(stream);

    std::size_t from = 0, end = size;
    if (size >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF) {
        from = 3;
    }
    if (end > from && data[end - 1] == '\n') {
        end -= end - 1 > from && data[end - 2] == '\r' ? 2 : 1;
    }
    const std::uint8_t* const first = data + from;
    const std::uint8_t* const last = data + end;
    const auto isControl = [](std::uint8_t c) { return c < 0x20 || c == 0x7F; };
    PasswordFileFault fault = PasswordFileFault::none;
    if (wide(data, size)) {
        fault = PasswordFileFault::wideText;
    } else if (end - from > passwordFileLongest) {
        fault = PasswordFileFault::tooLong;
    } else if (end == from) {
        fault = PasswordFileFault::empty;
    } else if (std::find(first, last, 0) != last) {
        fault = PasswordFileFault::zeroByte;
    } else if (std::any_of(first, last, isControl)) {
        fault = PasswordFileFault::control;
    } else if (std::all_of(first, last, [](std::uint8_t c) { return c == ' '; })) {
        fault = PasswordFileFault::onlySpaces;
    }
    expect(got.fault == fault, "another fault than the rule's");
    if (fault == PasswordFileFault::none) {
        expect(got.length == end - from, "another length than the rule's");
        expect(std::memcmp(got.bytes, data + from, got.length) == 0, "other bytes than the file's");
        expect(got.bytes[got.length] == 0, "no zero after the password");
    }
    return 0;
}
