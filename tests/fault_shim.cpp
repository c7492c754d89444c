// Preloaded into korvane by the tests (LD_PRELOAD) to make one chosen call
// fail as a full disk, a quota, an old or foreign file system or a broken
// disk would, without root tricks, or to raise a signal at an exact moment.
// Each fault is an environment variable
//
//   KORVANE_FAULT_<CALL>=ERRNO        every such call fails with ERRNO
//   KORVANE_FAULT_<CALL>=ERRNO@N      only the N-th such call fails
//
// and unset, the call goes through unchanged. The calls:
//
//   TMPFILE    creating an unnamed file (openat with O_TMPFILE)
//   NAMED      creating a file with O_EXCL (openat)
//   FCLOSE     fclose, which closes the stream and then reports the failure
//   RENAME     renameat
//   LINK       linkat
//   ACL        setting an access control list (fsetxattr)
//   FCHMOD     fchmod
//   FCHOWN     fchown
//   SYNC       fsync and fdatasync, counted together
//   SYNCFS     syncfs
//   FREAD      fread: it reads nothing and marks the stream's error, as a
//              read that fails with ERRNO does
//   FALLOCATE  fallocate
//   FDOPEN     fdopen
//   LISTXATTR  listing a file's extended attributes
//   RANDOM     getrandom; an ERRNO of 0 makes it succeed with zero bytes
//
// and two signals at the moments a clean-up must cover:
//
//   KORVANE_RAISE_AFTER_NAMED=SIGNAL  raised once a file is created with O_EXCL
//   KORVANE_RAISE_AFTER_LINK=SIGNAL   raised once linkat has given a file a name
//   KORVANE_RAISE_BEFORE_IN_PLACE=SIGNAL  raised just before a file is opened to be
//                                     written in place (O_CREAT without O_EXCL)

// Both openat and openat64 are defined here, so neither may be renamed.
#undef _FILE_OFFSET_BITS

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Counts the calls of one kind and tells when one of them is to fail.
class Fault {
public:
    explicit Fault(const char* variable) : variable_(variable) {}

    // Counts this call; true, with `error` set, when it is one to fail.
    bool now(int& error) {
        const char* value = std::getenv(variable_);
        ++calls_;
        if (value == nullptr) {
            return false;
        }
        int nth = 0;
        if (std::sscanf(value, "%d@%d", &error, &nth) < 1) {
            return false;
        }
        return nth == 0 || nth == calls_;
    }

private:
    const char* variable_;
    int calls_ = 0;
};

template <typename Function>
Function next(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

int failWith(int error) {
    errno = error;
    return -1;
}

// Raises the signal `variable` names, if it is set.
void raiseIfAsked(const char* variable) {
    if (const char* value = std::getenv(variable); value != nullptr) {
        (void)raise(std::atoi(value));
    }
}

Fault tmpfileFault("KORVANE_FAULT_TMPFILE");
Fault namedFault("KORVANE_FAULT_NAMED");
Fault syncFault("KORVANE_FAULT_SYNC");
Fault listFault("KORVANE_FAULT_LISTXATTR");

int openatFaulty(const char* name, int dirfd, const char* path, int flags, mode_t mode) {
    int error = 0;
    if ((flags & O_TMPFILE) == O_TMPFILE && tmpfileFault.now(error)) {
        return failWith(error);
    }
    if ((flags & O_EXCL) != 0 && namedFault.now(error)) {
        return failWith(error);
    }
    if ((flags & O_CREAT) != 0 && (flags & O_EXCL) == 0 && (flags & O_TMPFILE) != O_TMPFILE) {
        raiseIfAsked("KORVANE_RAISE_BEFORE_IN_PLACE");
    }
    const int fd = next<int (*)(int, const char*, int, ...)>(name)(dirfd, path, flags, mode);
    if (fd >= 0 && (flags & O_EXCL) != 0 && (flags & O_TMPFILE) != O_TMPFILE) {
        raiseIfAsked("KORVANE_RAISE_AFTER_NAMED");
    }
    return fd;
}

int syncFaulty(const char* name, int fd) {
    if (int error = 0; syncFault.now(error)) {
        return failWith(error);
    }
    return next<int (*)(int)>(name)(fd);
}

ssize_t listFaulty(ssize_t result) {
    if (int error = 0; listFault.now(error)) {
        return failWith(error);
    }
    return result;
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
    static Fault fault("KORVANE_FAULT_FCLOSE");
    const int result = next<int (*)(FILE*)>("fclose")(stream);
    if (int error = 0; fault.now(error)) {
        errno = error;
        return EOF;
    }
    return result;
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
    static Fault fault("KORVANE_FAULT_RENAME");
    if (int error = 0; fault.now(error)) {
        return failWith(error);
    }
    return next<int (*)(int, const char*, int, const char*)>("renameat")(fromDir, from, toDir, to);
}

int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
    static Fault fault("KORVANE_FAULT_LINK");
    if (int error = 0; fault.now(error)) {
        return failWith(error);
    }
    const int result = next<int (*)(int, const char*, int, const char*, int)>("linkat")(
        fromDir, from, toDir, to, flags);
    if (result == 0) {
        raiseIfAsked("KORVANE_RAISE_AFTER_LINK");
    }
    return result;
}

// korvane's 64-bit offsets reach fallocate64; both are here for the same
// reason as openat's twins.
int fallocate(int fd, int mode, off_t offset, off_t length) {
    static Fault fault("KORVANE_FAULT_FALLOCATE");
    if (int error = 0; fault.now(error)) {
        return failWith(error);
    }
    return next<int (*)(int, int, off_t, off_t)>("fallocate")(fd, mode, offset, length);
}

int fallocate64(int fd, int mode, off64_t offset, off64_t length) {
    static Fault fault("KORVANE_FAULT_FALLOCATE");
    if (int error = 0; fault.now(error)) {
        return failWith(error);
    }
    return next<int (*)(int, int, off64_t, off64_t)>("fallocate64")(fd, mode, offset, length);
}

int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
    static Fault fault("KORVANE_FAULT_ACL");
    if (int error = 0; std::strcmp(name, "system.posix_acl_access") == 0 && fault.now(error)) {
        return failWith(error);
    }
    return next<int (*)(int, const char*, const void*, size_t, int)>("fsetxattr")(fd, name, value,
                                                                                  size, flags);
}

int fchmod(int fd, mode_t mode) {
    static Fault fault("KORVANE_FAULT_FCHMOD");
    if (int error = 0; fault.now(error)) {
        return failWith(error);
    }
    return next<int (*)(int, mode_t)>("fchmod")(fd, mode);
}

int fchown(int fd, uid_t owner, gid_t group) {
    static Fault fault("KORVANE_FAULT_FCHOWN");
    if (int error = 0; fault.now(error)) {
        return failWith(error);
    }
    return next<int (*)(int, uid_t, gid_t)>("fchown")(fd, owner, group);
}

int fsync(int fd) {
    return syncFaulty("fsync", fd);
}

int syncfs(int fd) {
    static Fault fault("KORVANE_FAULT_SYNCFS");
    if (int error = 0; fault.now(error)) {
        return failWith(error);
    }
    return next<int (*)(int)>("syncfs")(fd);
}

// glibc's fread reads through calls of its own that no preload reaches: the
// failure is made here, the stream marked as a failed read marks it.
size_t fread(void* buffer, size_t size, size_t count, FILE* stream) {
    static Fault fault("KORVANE_FAULT_FREAD");
    if (int error = 0; fault.now(error)) {
        stream->_flags |= _IO_ERR_SEEN;
        errno = error;
        return 0;
    }
    return next<size_t (*)(void*, size_t, size_t, FILE*)>("fread")(buffer, size, count, stream);
}

int fdatasync(int fd) {
    return syncFaulty("fdatasync", fd);
}

FILE* fdopen(int fd, const char* mode) {
    static Fault fault("KORVANE_FAULT_FDOPEN");
    if (int error = 0; fault.now(error)) {
        errno = error;
        return nullptr;
    }
    return next<FILE* (*)(int, const char*)>("fdopen")(fd, mode);
}

ssize_t flistxattr(int fd, char* list, size_t size) {
    return listFaulty(next<ssize_t (*)(int, char*, size_t)>("flistxattr")(fd, list, size));
}

ssize_t llistxattr(const char* path, char* list, size_t size) {
    return listFaulty(
        next<ssize_t (*)(const char*, char*, size_t)>("llistxattr")(path, list, size));
}

ssize_t listxattr(const char* path, char* list, size_t size) {
    return listFaulty(next<ssize_t (*)(const char*, char*, size_t)>("listxattr")(path, list, size));
}

ssize_t getrandom(void* buffer, size_t size, unsigned flags) {
    static Fault fault("KORVANE_FAULT_RANDOM");
    if (int error = 0; fault.now(error)) {
        if (error != 0) {
            return failWith(error);
        }
        std::memset(buffer, 0, size);
        return static_cast<ssize_t>(size);
    }
    return next<ssize_t (*)(void*, size_t, unsigned)>("getrandom")(buffer, size, flags);
}
}
