// The password-file rule, read a byte at a time: a password file is small.

#include "password_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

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

PasswordFile passwordOfStream(std::FILE* stream) {
    PasswordFile file = {};
    // The bytes as read, up to one past the longest a password may be and
    // its mark and line end.
    constexpr std::size_t room = passwordFileLongest + 3 + 2;
    unsigned char read[room];
    std::size_t length = 0;  // every byte of the file, counted
    bool zero = false;
    for (int c = std::getc(stream); c != EOF; c = std::getc(stream)) {
        zero = zero || c == 0;
        if (length < room) {
            read[length] = static_cast<unsigned char>(c);
        }
        ++length;
    }
    const bool failed = std::ferror(stream) != 0;
    const int error = errno;
    const bool closed = std::fclose(stream) == 0;
    if (failed || !closed) {
        file.fault = PasswordFileFault::cannotRead;
        file.error = failed ? error : errno;
        return file;
    }
    if (looksWide(read, length < room ? length : room)) {
        file.fault = PasswordFileFault::wideText;
        return file;
    }
    if (zero) {
        file.fault = PasswordFileFault::zeroByte;
        return file;
    }
    // The mark, then the line end; a file longer than `room` has more than
    // any line end could take back below the longest.
    std::size_t from = 0;
    if (length >= 3 && read[0] == 0xEF && read[1] == 0xBB && read[2] == 0xBF) {
        from = 3;
    }
    std::size_t end = length;
    if (end <= room && end > from && read[end - 1] == '\n') {
        end -= end - 1 > from && read[end - 2] == '\r' ? 2 : 1;
    }
    if (end == from) {
        file.fault = PasswordFileFault::empty;
        return file;
    }
    if (end - from > passwordFileLongest) {
        file.fault = PasswordFileFault::tooLong;
        return file;
    }
    file.length = end - from;
    std::memcpy(file.bytes, read + from, file.length);
    file.bytes[file.length] = 0;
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
        case PasswordFileFault::tooLong:
            return "holds more than 1024 bytes, more than any password need be.";
    }
    return "";
}
