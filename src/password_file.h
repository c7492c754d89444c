// The password kept in a file, as korvane-prepare hands it to korvane and
// korvane-check compares a prepared file's field with it: the file's bytes,
// less a UTF-8 byte-order mark at its start and one final line end (LF or
// CR LF), nothing else changed. A file that would make a field nobody typed
// is refused, saying why: one that can't be read; one that holds no
// password once its line end is gone (an unset variable echoed into it
// writes just a line end), or only spaces (the field of an empty password);
// one in UTF-16 or UTF-32, whose bytes are not the password's; one that
// holds a zero byte or another control character (a byte below 0x20, or
// 0x7F: a second line end, a lone CR, a tab); one longer than any password
// need be, found as soon as it is (an endless file too). Keeps no state;
// reads the file through a stream it closes, and leaves no copy of the
// password but the one it returns.
#pragma once

#include <cstddef>
#include <cstdio>

#include "files.h"

// Why a password file is refused.
enum class PasswordFileFault : unsigned char {
    none,
    cannotRead,  // it can't be opened or read: `error` says why
    empty,       // no password once a byte-order mark and the line end are gone
    wideText,    // UTF-16 or UTF-32 text
    zeroByte,    // a zero byte
    control,     // another control character: below 0x20, or 0x7F
    onlySpaces,  // spaces alone, which make the field of an empty password
    tooLong,     // more than passwordFileLongest bytes
};

// The longest password a file may hold: far more than the field's 8 bytes.
constexpr std::size_t passwordFileLongest = 1024;

struct PasswordFile {
    PasswordFileFault fault;
    int error;           // for cannotRead: the system's reason (an errno value)
    std::size_t length;  // of the password, in bytes, when there is no fault
    unsigned char bytes[passwordFileLongest + 1];  // the password, then a zero byte
};

// Reads the password kept in the file `name` by the rule above.
PasswordFile readPasswordFile(const NativeChar* name);

// The same of the open `stream`, read to its end and closed.
PasswordFile passwordOfStream(std::FILE* stream);

// What is wrong, `fault`, as a sentence that follows the file's name
// ("holds no password: ..."), ending in a full stop; empty when nothing is.
const char* passwordFileFaultText(PasswordFileFault fault);

// Says on standard error, after `program`'s name and the file's `name`, why
// the password file `file` is refused (with the system's reason where it
// can't be read); nothing where it isn't.
void sayWhyRefused(const char* program, const NativeChar* name, const PasswordFile& file);
