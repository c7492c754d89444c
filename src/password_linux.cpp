// The password on Linux: arguments are bytes, passed on as they are; the
// argument vector is what others read as the command line.

#include <sys/prctl.h>

#include <cstring>

#include "password.h"

void copyPasswordBytes(const char* password, char* field, std::size_t size) {
    for (std::size_t i = 0; i < size && password[i] != '\0'; ++i) {
        field[i] = password[i];
    }
}

void hidePassword(char* argv[]) {
    std::memset(argv[1], 0, std::strlen(argv[1]));
}

void keepOutOfCoreDumps() {
    (void)prctl(PR_SET_DUMPABLE, 0);
}
