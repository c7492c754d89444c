// The programs' command-line scaffolding.

#include "program.h"

#include <cstdio>

bool argumentIs(const NativeChar* argument, std::string_view option) {
    std::size_t i = 0;
    for (; argument[i] != 0 && i < option.size(); ++i) {
        if (argument[i] != static_cast<NativeChar>(option[i])) {
            return false;
        }
    }
    return argument[i] == 0 && i == option.size();
}

bool answeredHelpOrVersion(int argc, NativeChar* argv[], const char* usage, const char* version) {
    if (argc == 2 && (argumentIs(argv[1], "-h") || argumentIs(argv[1], "--help"))) {
        (void)std::fputs(usage, stdout);
        return true;
    }
    if (argc == 2 && argumentIs(argv[1], "--version")) {
        (void)std::puts(version);
        return true;
    }
    return false;
}

void complain(const char* program, const NativeChar* name, const char* what) {
    (void)std::fputs(program, stderr);
    (void)std::fputs(": ", stderr);
    if (name == nullptr) {
        (void)std::fputs("(standard input)", stderr);
    } else {
        printPath(stderr, name);
    }
    (void)std::fputs(what, stderr);
}
