// The password-file rule, read a byte at a time: a password file is small,
// and one that isn't is refused once its first bytes past the longest come.

#include "password_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "program.h"

namespace {

// True when the file's first `count` bytes, `first`, mark or look like text
// of 16- or 32-bit units: a byte-order mark of UTF-16 or UTF-32, or a zero
// byte beside each of the first two letters, as a UTF-16 file without a mark
// holds.
bool looksWide(const unsigned char* first, std::size_t count) {
    const bool utf16Mark = count >= 2 && ((first[0] == 0xFF && first[1] == 0xFE) ||
                                          (first[0] == 0xFE && first[1] == 0xFF));
    const bool utf32BigMark =
        count >= 4 && first[0] == 0 && first[1] == 0 && first[2] == 0xFE && first[3] == 0xFF;
    const bool unmarked =
        count >= 4 && ((first[0] != 0 && first[1] == 0 && first[2] != 0 && first[3] == 0) ||
                       (first[0] == 0 && first[1] != 0 && first[2] == 0 && first[3] != 0));
    return utf16Mark || utf32BigMark || unmarked;
}

// What is wrong with the password `bytes`, `size` of them, if anything.
PasswordFileFault faultOf(const unsigned char* bytes, std::size_t size) {
    if (size == 0) {
        return PasswordFileFault::empty;
    }
    if (size > passwordFileLongest) {
        return PasswordFileFault::tooLong;
    }
    bool spaces = true;
    PasswordFileFault fault = PasswordFileFault::none;
    for (std::size_t at = 0; at < size; ++at) {
        spaces = spaces && bytes[at] == ' ';
        if (bytes[at] == 0) {
            return PasswordFileFault::zeroByte;
        }
        if (bytes[at] < 0x20 || bytes[at] == 0x7F) {
            fault = PasswordFileFault::control;
        }
    }
    return fault == PasswordFileFault::none && spaces ? PasswordFileFault::onlySpaces : fault;
}

// Overwrites `size` bytes at `bytes`, where the compiler can't take the
// writes away as never read again.
void wipe(unsigned char* bytes, std::size_t size) {
    volatile unsigned char* const wiped = bytes;
    for (std::size_t at = 0; at < size; ++at) {
        wiped[at] = 0;
    }
}

}  // namespace

PasswordFile readPasswordFile(const NativeChar* name) {
    std::FILE* stream = openForReading(name);
    if (stream == nullptr) {
        PasswordFile file = {};
        file.fault = PasswordFileFault::cannotRead;
        file.error = errno;
        return file;
    }
    return passwordOfStream(stream);
}

// Read no further than one byte past the longest a password, its mark and
// its line end may be: that byte alone makes the file too long.
PasswordFile passwordOfStream(std::FILE* stream) {
    PasswordFile file = {};
    constexpr std::size_t room = passwordFileLongest + 3 + 2;
    unsigned char read[room + 1];
    std::size_t length = 0;
    for (int c = 0; length < sizeof read && (c = std::getc(stream)) != EOF; ++length) {
        read[length] = static_cast<unsigned char>(c);
    }
    const bool failed = std::ferror(stream) != 0;
    const int error = errno;
    const bool closed = std::fclose(stream) == 0;
    if (failed || !closed) {
        file.fault = PasswordFileFault::cannotRead;
        file.error = failed ? error : errno;
    } else if (looksWide(read, length)) {
        file.fault = PasswordFileFault::wideText;
    } else if (length > room) {
        file.fault = PasswordFileFault::tooLong;
    } else {
        // The mark, then the one line end.
        std::size_t from = 0;
        if (length >= 3 && read[0] == 0xEF && read[1] == 0xBB && read[2] == 0xBF) {
            from = 3;
        }
        std::size_t end = length;
        if (end > from && read[end - 1] == '\n') {
            end -= end - 1 > from && read[end - 2] == '\r' ? 2 : 1;
        }
        file.fault = faultOf(read + from, end - from);
        if (file.fault == PasswordFileFault::none) {
            file.length = end - from;
            std::memcpy(file.bytes, read + from, file.length);
        }
    }
    wipe(read, sizeof read);
    return file;
}

const char* passwordFileFaultText(PasswordFileFault fault) {
    switch (fault) {
        case PasswordFileFault::none:
            return "";
        case PasswordFileFault::cannotRead:
            return "can't be read.";
        case PasswordFileFault::empty:
            return "holds no password: it is empty, or holds only a line end (was the "
                   "variable written into it set?).";
        case PasswordFileFault::wideText:
            return "is UTF-16 or UTF-32 text, whose bytes are not the password's: save it "
                   "as UTF-8.";
        case PasswordFileFault::zeroByte:
            return "holds a zero byte, which no password can.";
        case PasswordFileFault::control:
            return "holds a control character besides its one final line end (a second line "
                   "end, a lone CR, a tab...), which nobody types into a password.";
        case PasswordFileFault::onlySpaces:
            return "holds only spaces, which would make the field of an empty password.";
        case PasswordFileFault::tooLong:
            return "holds more than 1024 bytes, more than any password need be.";
    }
    return "";
}

void sayWhyRefused(const char* program, const NativeChar* name, const PasswordFile& file) {
    if (file.fault == PasswordFileFault::cannotRead) {
        complain(program, name, ": can't read the password file: ");
        (void)std::fprintf(stderr, "%s\n", std::strerror(file.error));
    } else if (file.fault != PasswordFileFault::none) {
        complain(program, name, ": the password file ");
        (void)std::fprintf(stderr, "%s\n", passwordFileFaultText(file.fault));
    }
}
