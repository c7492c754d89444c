// Random bytes on Linux: getrandom, then /dev/urandom, then the clocks.

#include <fcntl.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "random.h"

namespace {

// Mixes `value` into a 64-bit state (splitmix64's finaliser).
std::uint64_t mixed(std::uint64_t state, std::uint64_t value) {
    state += value + 0x9E3779B97F4A7C15ULL;
    state = (state ^ (state >> 30)) * 0xBF58476D1CE4E5B9ULL;
    state = (state ^ (state >> 27)) * 0x94D049BB133111EBULL;
    return state ^ (state >> 31);
}

// Reads what getrandom gives into `bytes`; returns how many it gave.
std::size_t readSystemRandom(unsigned char* bytes, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t more = getrandom(bytes + got, size - got, 0);
        if (more > 0) {
            got += static_cast<std::size_t>(more);
        } else if (errno != EINTR) {
            break;
        }
    }
    return got;
}

// Reads what /dev/urandom has into `bytes`; returns how many it read.
std::size_t readDeviceRandom(unsigned char* bytes, std::size_t size) {
    const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC | O_NOCTTY);
    std::size_t got = 0;
    while (fd >= 0 && got < size) {
        const ssize_t more = read(fd, bytes + got, size - got);
        if (more > 0) {
            got += static_cast<std::size_t>(more);
        } else if (more == 0 || errno != EINTR) {
            break;
        }
    }
    if (fd >= 0) {
        (void)close(fd);
    }
    return got;
}

// Fills `bytes` from the clocks, the process and where it was loaded.
void fillFromTheClocks(unsigned char* bytes, std::size_t size) {
    timespec now = {};
    timespec running = {};
    (void)clock_gettime(CLOCK_REALTIME, &now);
    (void)clock_gettime(CLOCK_MONOTONIC, &running);
    std::uint64_t state =
        mixed(static_cast<std::uint64_t>(now.tv_sec), static_cast<std::uint64_t>(now.tv_nsec));
    state = mixed(state, static_cast<std::uint64_t>(running.tv_nsec) ^
                             (static_cast<std::uint64_t>(getpid()) << 32));
    state = mixed(state, reinterpret_cast<std::uintptr_t>(&now) ^
                             reinterpret_cast<std::uintptr_t>(&randomBytes));
    for (std::size_t at = 0; at < size; ++at) {
        state = mixed(state, at);
        bytes[at] = static_cast<unsigned char>(state >> 56);
    }
}

}  // namespace

void randomBytes(unsigned char* bytes, std::size_t size) {
    std::size_t got = readSystemRandom(bytes, size);
    if (got < size) {  // no such call, or a filter that forbids it
        got += readDeviceRandom(bytes + got, size - got);
    }
    if (got < size) {
        fillFromTheClocks(bytes + got, size - got);
    }
}
