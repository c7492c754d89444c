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
//   FCLOSE     fclose, which closes the stream and then reports the failure;
//              ERRNO[@N]:read or :written counts the closes of streams open
//              for reading alone, or for writing, alone
//   RENAME     renameat
//   LINK       linkat
//   ACL        setting an access control list (fsetxattr)
//   FCHMOD     fchmod
//   FCHOWN     fchown
//   SYNC       fsync and fdatasync, counted together; ERRNO[@N]:folder or
//              :written counts those of folders, or of files open for
//              writing, alone
//   SYNCFS     syncfs
//   FREAD      fread: it reads nothing and marks the stream's error, as a
//              read that fails with ERRNO does
//   FALLOCATE  fallocate
//   FDOPEN     fdopen
//   LISTXATTR  listing a file's extended attributes
//   RANDOM     getrandom; an ERRNO of 0 makes it succeed with zero bytes
//   REMOVEXATTR  fremovexattr
//   SIGACTION  sigaction
//   FSTATFS    fstatfs
//
// Looking files up fails for the files that WHICH chooses:
//
//   KORVANE_FAULT_STATX=ERRNO[@N][:WHICH]   statx alone fails
//   KORVANE_FAULT_LOOKUP=ERRNO[@N][:WHICH]  statx, fstatat and fstat fail
//
// where WHICH is name=NAME (a path whose last name is NAME), folder (a
// folder looked at through its descriptor), fd=N (descriptor N), written (a
// regular file open for writing, through its descriptor), or left out:
// every look-up. And the answers change:
//
//   KORVANE_FAULT_STATX_MASK=BITS    statx leaves the bits BITS out of the
//                                    fields it says it filled
//   KORVANE_FAULT_FSTATFS_TYPE=TYPE  fstatfs says every file is on the
//                                    file system of type TYPE (hexadecimal)
//
//   KORVANE_FAULT_STATX_EMULATED=1   statx answers as glibc's own does
//                                    where the kernel has none: from
//                                    fstatat, knowing no attribute
//   KORVANE_FAULT_BUSY_WHILE_OPEN=1  renameat and unlinkat refuse with
//                                    EBUSY a file this process holds open,
//                                    as some SMB clients do
//
// and signals at the moments a clean-up, or a case, must catch:
//
//   KORVANE_RAISE_AFTER_NAMED=SIGNAL  raised once a file is created with O_EXCL
//   KORVANE_RAISE_AFTER_LINK=SIGNAL   raised once linkat has given a file a name
//   KORVANE_RAISE_AFTER_FIRST_READ=SIGNAL  raised once, after the first fread
//   KORVANE_RAISE_BEFORE_IN_PLACE=SIGNAL  raised just before a file is opened to be
//                                     written in place (O_CREAT without O_EXCL)

// Both openat and openat64 are defined here, so neither may be renamed.
#undef _FILE_OFFSET_BITS

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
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

// True when the look-up of `path` (or of `dirfd` itself, with AT_EMPTY_PATH)
// is one the fault `variable` chooses, read as ERRNO[@N][:WHICH]. The
// descriptor's kind is asked of the kernel directly, past the wrappers here.
bool chosen(const char* variable, int dirfd, const char* path, int flags) {
    const char* value = std::getenv(variable);
    const char* which = value != nullptr ? std::strchr(value, ':') : nullptr;
    if (which == nullptr) {
        return true;
    }
    ++which;
    const bool itself = (flags & AT_EMPTY_PATH) != 0 && (path == nullptr || *path == '\0');
    if (std::strncmp(which, "name=", 5) == 0) {
        const char* last = path != nullptr ? std::strrchr(path, '/') : nullptr;
        const char* name = last != nullptr ? last + 1 : path;
        return name != nullptr && std::strcmp(name, which + 5) == 0;
    }
    if (std::strncmp(which, "fd=", 3) == 0) {
        return itself && dirfd == std::atoi(which + 3);
    }
    struct stat st = {};
    if (!itself || syscall(SYS_newfstatat, dirfd, "", &st, AT_EMPTY_PATH) != 0) {
        return false;
    }
    if (std::strcmp(which, "folder") == 0) {
        return S_ISDIR(st.st_mode);
    }
    const int mode = static_cast<int>(syscall(SYS_fcntl, dirfd, F_GETFL)) & O_ACCMODE;
    return std::strcmp(which, "written") == 0 && S_ISREG(st.st_mode) && mode != O_RDONLY;
}

// True, with KORVANE_FAULT_BUSY_WHILE_OPEN set, when one of this process's
// descriptors is open on the file `path` in `dirfd` names. Asked of the
// kernel directly, as a signal handler may.
bool heldOpen(int dirfd, const char* path) {
    struct stat named = {};
    if (std::getenv("KORVANE_FAULT_BUSY_WHILE_OPEN") == nullptr ||
        syscall(SYS_newfstatat, dirfd, path, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(named.st_mode)) {
        return false;
    }
    constexpr int mostDescriptors = 1024;
    for (int fd = 0; fd < mostDescriptors; ++fd) {
        struct stat open = {};
        if (syscall(SYS_newfstatat, fd, "", &open, AT_EMPTY_PATH) == 0 &&
            open.st_dev == named.st_dev && open.st_ino == named.st_ino) {
            return true;
        }
    }
    return false;
}

Fault tmpfileFault("KORVANE_FAULT_TMPFILE");
Fault namedFault("KORVANE_FAULT_NAMED");
Fault syncFault("KORVANE_FAULT_SYNC");
Fault listFault("KORVANE_FAULT_LISTXATTR");
Fault statxFault("KORVANE_FAULT_STATX");
Fault lookupFault("KORVANE_FAULT_LOOKUP");
Fault fstatfsFault("KORVANE_FAULT_FSTATFS");

// True, with errno set, when a look-up of `path` in `dirfd` is to fail: by
// statx alone (`byStatx`), or by any call.
bool lookUpFails(bool byStatx, int dirfd, const char* path, int flags) {
    int error = 0;
    if (byStatx && chosen("KORVANE_FAULT_STATX", dirfd, path, flags) && statxFault.now(error)) {
        errno = error;
        return true;
    }
    if (chosen("KORVANE_FAULT_LOOKUP", dirfd, path, flags) && lookupFault.now(error)) {
        errno = error;
        return true;
    }
    return false;
}

// Gives `fs` the file system type that KORVANE_FAULT_FSTATFS_TYPE names.
template <typename Statfs>
void relabelled(Statfs* fs) {
    if (const char* type = std::getenv("KORVANE_FAULT_FSTATFS_TYPE"); type != nullptr) {
        fs->f_type = static_cast<decltype(fs->f_type)>(std::strtoul(type, nullptr, 16));
    }
}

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
    if (int error = 0;
        chosen("KORVANE_FAULT_SYNC", fd, "", AT_EMPTY_PATH) && syncFault.now(error)) {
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
    const char* value = std::getenv("KORVANE_FAULT_FCLOSE");
    const char* which = value != nullptr ? std::strchr(value, ':') : nullptr;
    const int mode = static_cast<int>(syscall(SYS_fcntl, fileno(stream), F_GETFL)) & O_ACCMODE;
    const bool kind = which == nullptr || (std::strcmp(which, ":read") == 0) == (mode == O_RDONLY);
    const int result = next<int (*)(FILE*)>("fclose")(stream);
    if (int error = 0; kind && fault.now(error)) {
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
    if (heldOpen(fromDir, from)) {
        return failWith(EBUSY);
    }
    return next<int (*)(int, const char*, int, const char*)>("renameat")(fromDir, from, toDir, to);
}

int unlinkat(int dirfd, const char* path, int flags) {
    if (heldOpen(dirfd, path)) {
        return failWith(EBUSY);
    }
    return next<int (*)(int, const char*, int)>("unlinkat")(dirfd, path, flags);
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
    const size_t got =
        next<size_t (*)(void*, size_t, size_t, FILE*)>("fread")(buffer, size, count, stream);
    static bool raised = false;
    if (!raised) {
        raised = true;
        raiseIfAsked("KORVANE_RAISE_AFTER_FIRST_READ");
    }
    return got;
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

int statx(int dirfd, const char* path, int flags, unsigned mask, struct statx* result) {
    if (lookUpFails(true, dirfd, path, flags)) {
        return -1;
    }
    if (std::getenv("KORVANE_FAULT_STATX_EMULATED") != nullptr) {
        struct stat st = {};
        const int asked = flags & (AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH | AT_NO_AUTOMOUNT);
        if (syscall(SYS_newfstatat, dirfd, path, &st, asked) != 0) {
            return -1;
        }
        *result = {};
        result->stx_mask = STATX_BASIC_STATS;
        result->stx_mode = static_cast<__u16>(st.st_mode);
        result->stx_nlink = static_cast<__u32>(st.st_nlink);
        result->stx_uid = st.st_uid;
        result->stx_gid = st.st_gid;
        result->stx_ino = st.st_ino;
        result->stx_size = static_cast<__u64>(st.st_size);
        result->stx_dev_major = major(st.st_dev);
        result->stx_dev_minor = minor(st.st_dev);
        return 0;
    }
    const int done = next<int (*)(int, const char*, int, unsigned, struct statx*)>("statx")(
        dirfd, path, flags, mask, result);
    if (const char* cleared = std::getenv("KORVANE_FAULT_STATX_MASK"); done == 0 && cleared) {
        result->stx_mask &= ~static_cast<unsigned>(std::strtoul(cleared, nullptr, 0));
    }
    return done;
}

int fstatat(int dirfd, const char* path, struct stat* result, int flags) {
    if (lookUpFails(false, dirfd, path, flags)) {
        return -1;
    }
    return next<int (*)(int, const char*, struct stat*, int)>("fstatat")(dirfd, path, result,
                                                                         flags);
}

int fstatat64(int dirfd, const char* path, struct stat64* result, int flags) {
    if (lookUpFails(false, dirfd, path, flags)) {
        return -1;
    }
    return next<int (*)(int, const char*, struct stat64*, int)>("fstatat64")(dirfd, path, result,
                                                                             flags);
}

int fstat(int fd, struct stat* result) {
    if (lookUpFails(false, fd, "", AT_EMPTY_PATH)) {
        return -1;
    }
    return next<int (*)(int, struct stat*)>("fstat")(fd, result);
}

int fstat64(int fd, struct stat64* result) {
    if (lookUpFails(false, fd, "", AT_EMPTY_PATH)) {
        return -1;
    }
    return next<int (*)(int, struct stat64*)>("fstat64")(fd, result);
}

// glibc before 2.33 (Debian 11's) reaches fstatat and fstat through these.
// NOLINTNEXTLINE(bugprone-reserved-identifier,readability-identifier-naming): glibc's name
int __fxstatat(int version, int dirfd, const char* path, struct stat* result, int flags) {
    if (lookUpFails(false, dirfd, path, flags)) {
        return -1;
    }
    return next<int (*)(int, int, const char*, struct stat*, int)>("__fxstatat")(
        version, dirfd, path, result, flags);
}

// NOLINTNEXTLINE(bugprone-reserved-identifier,readability-identifier-naming): glibc's name
int __fxstatat64(int version, int dirfd, const char* path, struct stat64* result, int flags) {
    if (lookUpFails(false, dirfd, path, flags)) {
        return -1;
    }
    return next<int (*)(int, int, const char*, struct stat64*, int)>("__fxstatat64")(
        version, dirfd, path, result, flags);
}

// NOLINTNEXTLINE(bugprone-reserved-identifier,readability-identifier-naming): glibc's name
int __fxstat(int version, int fd, struct stat* result) {
    if (lookUpFails(false, fd, "", AT_EMPTY_PATH)) {
        return -1;
    }
    return next<int (*)(int, int, struct stat*)>("__fxstat")(version, fd, result);
}

// NOLINTNEXTLINE(bugprone-reserved-identifier,readability-identifier-naming): glibc's name
int __fxstat64(int version, int fd, struct stat64* result) {
    if (lookUpFails(false, fd, "", AT_EMPTY_PATH)) {
        return -1;
    }
    return next<int (*)(int, int, struct stat64*)>("__fxstat64")(version, fd, result);
}

int fstatfs(int fd, struct statfs* result) {
    if (int error = 0; fstatfsFault.now(error)) {
        return failWith(error);
    }
    const int done = next<int (*)(int, struct statfs*)>("fstatfs")(fd, result);
    relabelled(result);
    return done;
}

int fstatfs64(int fd, struct statfs64* result) {
    if (int error = 0; fstatfsFault.now(error)) {
        return failWith(error);
    }
    const int done = next<int (*)(int, struct statfs64*)>("fstatfs64")(fd, result);
    relabelled(result);
    return done;
}

int fremovexattr(int fd, const char* name) {
    static Fault fault("KORVANE_FAULT_REMOVEXATTR");
    if (int error = 0; fault.now(error)) {
        return failWith(error);
    }
    return next<int (*)(int, const char*)>("fremovexattr")(fd, name);
}

int sigaction(int number, const struct sigaction* action, struct sigaction* old) {
    static Fault fault("KORVANE_FAULT_SIGACTION");
    if (int error = 0; action != nullptr && fault.now(error)) {
        return failWith(error);
    }
    return next<int (*)(int, const struct sigaction*, struct sigaction*)>("sigaction")(number,
                                                                                       action, old);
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
