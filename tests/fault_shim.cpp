// Preloaded into korvane by the tests (LD_PRELOAD) to make one chosen call
// fail as a full disk, a quota, an old file system or a broken network file
// system would, without root tricks. Each fault is set by an environment
// variable holding an errno value; unset, the call goes through unchanged.
//
//   KORVANE_FAULT_TMPFILE=N   creating an unnamed file (O_TMPFILE) fails
//   KORVANE_FAULT_NAMED=N     creating a file with O_EXCL fails
//   KORVANE_FAULT_FCLOSE=K:N  the K-th fclose closes, then reports failure
//   KORVANE_FAULT_RENAME=N    renameat fails
//   KORVANE_FAULT_ACL=N       setting an access control list fails
//   KORVANE_FAULT_RANDOM=K    the first K getrandom calls give zeros

// Both openat and openat64 are defined here, so neither may be renamed.
#undef _FILE_OFFSET_BITS

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The errno value a fault variable asks for, or 0 when it is unset.
int faultOf(const char* variable) {
    const char* value = std::getenv(variable);
    return value != nullptr ? std::atoi(value) : 0;
}

template <typename Function>
Function next(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

int failWith(int error) {
    errno = error;
    return -1;
}

int openatFaulty(const char* name, int dirfd, const char* path, int flags, mode_t mode) {
    if (const int error = faultOf("KORVANE_FAULT_TMPFILE");
        error != 0 && (flags & O_TMPFILE) == O_TMPFILE) {
        return failWith(error);
    }
    if (const int error = faultOf("KORVANE_FAULT_NAMED"); error != 0 && (flags & O_EXCL) != 0) {
        return failWith(error);
    }
    return next<int (*)(int, const char*, int, ...)>(name)(dirfd, path, flags, mode);
}

}  // namespace

extern "C" {

int openat(int dirfd, const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const auto mode = static_cast<mode_t>(va_arg(arguments, int));
    va_end(arguments);
    return openatFaulty("openat", dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const auto mode = static_cast<mode_t>(va_arg(arguments, int));
    va_end(arguments);
    return openatFaulty("openat64", dirfd, path, flags, mode);
}

int fclose(FILE* stream) {
    static int calls = 0;
    const int result = next<int (*)(FILE*)>("fclose")(stream);
    const char* value = std::getenv("KORVANE_FAULT_FCLOSE");
    int call = 0;
    int error = 0;
    if (value != nullptr && std::sscanf(value, "%d:%d", &call, &error) == 2 && ++calls == call) {
        errno = error;
        return EOF;
    }
    return result;
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
    if (const int error = faultOf("KORVANE_FAULT_RENAME"); error != 0) {
        return failWith(error);
    }
    return next<int (*)(int, const char*, int, const char*)>("renameat")(fromDir, from, toDir, to);
}

int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
    if (const int error = faultOf("KORVANE_FAULT_ACL");
        error != 0 && std::strcmp(name, "system.posix_acl_access") == 0) {
        return failWith(error);
    }
    return next<int (*)(int, const char*, const void*, size_t, int)>("fsetxattr")(fd, name, value,
                                                                                  size, flags);
}

ssize_t getrandom(void* buffer, size_t size, unsigned flags) {
    static int calls = 0;
    if (++calls <= faultOf("KORVANE_FAULT_RANDOM")) {
        std::memset(buffer, 0, size);
        return static_cast<ssize_t>(size);
    }
    return next<ssize_t (*)(void*, size_t, unsigned)>("getrandom")(buffer, size, flags);
}
}
