// What korvane's programs share on their command lines: the entry point that
// takes the arguments as the system hands them over, an argument's test
// against an option, the answers to -h, --help and --version, and the line
// that says on standard error what went wrong with a file.
#pragma once

#include <string_view>

#include "files.h"

// Each program's entry point, KORVANE_ENTRY_POINT { ... }, with argc and argv:
// Windows hands the command line over in UTF-16 only through the wide entry
// point; through main it arrives in the ANSI code page, where names and
// passwords outside it turn into '?' or into other characters.
#ifdef _WIN32
#define KORVANE_ENTRY_POINT int wmain(int argc, wchar_t* argv[])
#else
#define KORVANE_ENTRY_POINT int main(int argc, char* argv[])
#endif

// True when `argument` is `option`, character for character.
bool argumentIs(const NativeChar* argument, std::string_view option);

// Where the only argument is -h or --help, prints `usage` on standard
// output; where it is --version, `version` and a line end; true then, and
// the program ends with status 0.
bool answeredHelpOrVersion(int argc, NativeChar* argv[], const char* usage, const char* version);

// Says on standard error "PROGRAM: NAME" (standard input's, for a null
// name), then `what`.
void complain(const char* program, const NativeChar* name, const char* what);
