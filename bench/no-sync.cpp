// Preloaded into korvane by bench/run to measure what durability costs.
// With KORVANE_BENCH_SKIP=sync, fsync, fdatasync and syncfs return at once,
// as if the bytes were on the disk; with KORVANE_BENCH_SKIP=writeback,
// sync_file_range does, so that the sync at the commit finds every block
// still to be written; with sync,writeback, both.

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

// True when KORVANE_BENCH_SKIP names `what` (both may be given: sync,writeback).
bool skipping(const char* what) {
    const char* skip = std::getenv("KORVANE_BENCH_SKIP");
    return skip != nullptr && std::strstr(skip, what) != nullptr;
}

template <typename Function>
Function next(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int fsync(int fd) {
    return skipping("sync") ? 0 : next<int (*)(int)>("fsync")(fd);
}

int fdatasync(int fd) {
    return skipping("sync") ? 0 : next<int (*)(int)>("fdatasync")(fd);
}

int syncfs(int fd) {
    return skipping("sync") ? 0 : next<int (*)(int)>("syncfs")(fd);
}

int sync_file_range(int fd, off_t offset, off_t size, unsigned flags) {
    return skipping("writeback") ? 0
                                 : next<int (*)(int, off_t, off_t, unsigned)>("sync_file_range")(
                                       fd, offset, size, flags);
}
}
