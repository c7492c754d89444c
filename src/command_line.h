// The command line of the program this is, and where its password comes
// from: korvane takes the password itself (command_line_korvane.cpp),
// korvane-prepare the name of a file that keeps it (command_line_prepare.cpp),
// so that no process's command line ever holds it. Both programs are the one
// road of src/korvane.cpp; the build gives each its file.
//
//   korvane <password> <input_file> <output_file>
//   korvane-prepare PASSWORD_FILE INPUT OUTPUT
//   korvane-prepare --stamp PASSWORD_FILE STAMP_FILE
//   korvane-prepare -h | --help | --version
//
// Calling sequence: readCommandLine once, first thing.
#pragma once

#include <cstddef>

#include "files.h"

// What the command line asks.
enum class CommandLine : unsigned char {
    prepare,          // `field` holds the password field; argv[2] is the input, argv[3] the output
    tooFewArguments,  // fewer than three arguments for korvane, which reports that itself
    ended,            // the run ends here with `status`, what it had to say said: korvane-
                      // prepare's help, version and usage, a password file refused, a stamp
};

// Reads the command line `argv`, `argc` words, into the password field
// `field` of `size` bytes, the password's first bytes filled with spaces.
// korvane's password is wiped from what other programs read as its command
// line at once; korvane-prepare's is read from the file by password_file.h's
// rule, refused with status 9 (the file and the cause said on standard
// error), and wiped from memory once in the field. korvane-prepare's usage
// is status 8, with exactly three arguments wanted; with --stamp it writes
// the stamp a build rule depends on, and the run ends.
CommandLine readCommandLine(int argc, NativeChar* argv[], char* field, std::size_t size,
                            int& status);
