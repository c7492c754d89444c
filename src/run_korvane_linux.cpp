// korvane found beside this program through /proc/self/exe, and exec'd.

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "run_korvane.h"

KorvaneRun runKorvane(const unsigned char* password, std::size_t, const char* input,
                      const char* output, int&) {
    char path[4096];
    const ssize_t got = readlink("/proc/self/exe", path, sizeof path - 1);
    if (got <= 0) {
        return KorvaneRun::cannotStart;
    }
    path[got] = '\0';
    char* const slash = std::strrchr(path, '/');
    constexpr char name[] = "korvane";
    if (slash == nullptr ||
        static_cast<std::size_t>(slash + 1 - path) + sizeof name > sizeof path) {
        errno = ENAMETOOLONG;
        return KorvaneRun::cannotStart;
    }
    std::memcpy(slash + 1, name, sizeof name);
    char* const arguments[] = {path, const_cast<char*>(reinterpret_cast<const char*>(password)),
                               const_cast<char*>(input), const_cast<char*>(output), nullptr};
    (void)execv(path, arguments);
    return KorvaneRun::cannotStart;
}
