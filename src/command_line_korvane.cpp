// korvane's command line: the password is the first argument, wiped from
// what others read once its bytes are in the field; arguments after the
// third are ignored.

#include "command_line.h"
#include "password.h"

CommandLine readCommandLine(int argc, NativeChar* argv[], char* field, std::size_t size, int&) {
    if (argc < 4) {
        return CommandLine::tooFewArguments;
    }
    for (std::size_t at = 0; at < size; ++at) {
        field[at] = ' ';
    }
    copyPasswordBytes(argv[1], field, size);
    hidePassword(argv);
    return CommandLine::prepare;
}
