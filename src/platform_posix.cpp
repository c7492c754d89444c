// The platform layer on Linux and other POSIX systems: arguments and names
// are bytes, files are told apart by device and inode, names are looked up
// relative to a folder held open, and a run ends on any signal whose default
// ends a process.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/xattr.h>
#endif

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>

#include "platform.h"

namespace {

FileInfo infoOfStat(int result, const struct stat& st) {
    FileInfo info;
    if (result != 0) {
        info.kind = errno == ENOENT ? FileKind::absent : FileKind::unknown;
        return info;
    }
    if (S_ISREG(st.st_mode)) {
        info.kind = FileKind::regular;
    } else if (S_ISDIR(st.st_mode)) {
        info.kind = FileKind::directory;
    } else if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
        info.kind = FileKind::readOnce;
    } else {
        info.kind = FileKind::other;
    }
    info.identified = true;
    info.links = static_cast<unsigned long long>(st.st_nlink);
    info.device = static_cast<unsigned long long>(st.st_dev);
    info.inode = static_cast<unsigned long long>(st.st_ino);
    info.owner = static_cast<unsigned long long>(st.st_uid);
    info.group = static_cast<unsigned long long>(st.st_gid);
    info.mode = static_cast<unsigned>(st.st_mode & 07777);
    return info;
}

// Describes `name` in the folder open on `dirfd` (or the folder itself for
// an empty name): by statx where the system has it, which also tells a mount
// point and an append-only folder, else by fstatat.
FileInfo infoAt(int dirfd, const char* name, bool followLinks) {
    const int follow = followLinks ? 0 : AT_SYMLINK_NOFOLLOW;
    const int empty = *name == '\0' ? AT_EMPTY_PATH : 0;
#ifdef STATX_ATTR_MOUNT_ROOT
    struct statx sx = {};
    if (statx(dirfd, name, follow | empty | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS, &sx) == 0) {
        struct stat st = {};
        st.st_mode = sx.stx_mode;
        st.st_nlink = sx.stx_nlink;
        st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
        st.st_ino = sx.stx_ino;
        st.st_uid = sx.stx_uid;
        st.st_gid = sx.stx_gid;
        FileInfo info = infoOfStat(0, st);
        info.mountPoint = (sx.stx_attributes & sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0;
        info.appendOnly = (sx.stx_attributes & sx.stx_attributes_mask & STATX_ATTR_APPEND) != 0;
        return info;
    }
    if (errno != ENOSYS && errno != EINVAL && errno != EPERM) {
        return infoOfStat(-1, {});
    }
#endif
    struct stat st = {};
    const int result = fstatat(dirfd, name, &st, follow | empty);
    return infoOfStat(result, st);
}

// Wraps a descriptor opened for writing in a stream; closes it on failure.
std::FILE* streamOfDescriptor(int fd) {
    if (fd < 0) {
        return nullptr;
    }
    std::FILE* stream = fdopen(fd, "wb");
    if (stream == nullptr) {
        (void)close(fd);
    }
    return stream;
}

CreateError createErrorOf(int error) {
    switch (error) {
        case EEXIST:
            return CreateError::taken;
        case EACCES:
        case EPERM:
            return CreateError::refused;
        case EOPNOTSUPP:
        case EISDIR:  // kernels before 3.11 take O_TMPFILE's O_DIRECTORY alone
        case EINVAL:
            return CreateError::unsupported;
        default:
            return CreateError::other;
    }
}

// True for the errors with which a system says a file, or its file system,
// has nothing it can sync or no way to: a pipe, a terminal, a device.
bool cannotBeSynced(int error) {
    return error == EINVAL || error == EROFS || error == ENOTSUP || error == EOPNOTSUPP;
}

// True for the errors with which a file system says it keeps no permissions
// per file, or none that this user may set (FAT, exFAT, many FUSE mounts).
bool noPermissionsHere(int error) {
    return error == EPERM || error == ENOSYS || error == ENOTSUP || error == EOPNOTSUPP;
}

// Writes "/proc/self/fd/N" for descriptor `fd` into `link`: the name by which
// an open file without a name of its own can be linked into a folder.
void procLinkOf(int fd, char (&link)[32]) {
    (void)std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
}

// Gives `fd` the permission bits `mode`. Where the file system keeps none of
// its own, what it gives serves, if its read and write bits are no more open
// than `mode`'s (execute bits, which a FAT mount shows on every file, don't
// count).
bool setMode(int fd, mode_t mode) {
    if (fchmod(fd, mode) == 0) {
        return true;
    }
    struct stat now = {};
    return noPermissionsHere(errno) && fstat(fd, &now) == 0 && (now.st_mode & 0666 & ~mode) == 0;
}

#ifdef __linux__
constexpr const char* accessAclName = "system.posix_acl_access";
constexpr const char* defaultAclName = "system.posix_acl_default";

// An access control list as the kernel stores it in an attribute: a version
// word, then entries of a 16-bit tag, 16-bit permissions and a 32-bit ID,
// little-endian.
constexpr std::size_t aclHeaderSize = 4, aclEntrySize = 8;
constexpr unsigned aclUserObject = 0x01, aclGroupObject = 0x04, aclMask = 0x10, aclOther = 0x20;

bool isAcl(const unsigned char* acl, std::size_t size) {
    return size >= aclHeaderSize && (size - aclHeaderSize) % aclEntrySize == 0 && acl[0] == 2;
}

unsigned aclTag(const unsigned char* entry) {
    return entry[0] | (unsigned{entry[1]} << 8);
}

unsigned aclPermissions(const unsigned char* entry) {
    return (entry[2] | (unsigned{entry[3]} << 8)) & 7U;
}

void setAclPermissions(unsigned char* entry, unsigned permissions) {
    entry[2] = static_cast<unsigned char>(permissions);
    entry[3] = 0;
}

// The bits that the owning group had under the list `acl` (its group entry
// as the mask limits it), in the position of the group bits of a mode; 0
// when the list can't be read.
unsigned groupBitsUnder(const unsigned char* acl, std::size_t size) {
    if (!isAcl(acl, size)) {
        return 0;
    }
    unsigned group = 0, limit = 7;
    for (std::size_t at = aclHeaderSize; at < size; at += aclEntrySize) {
        group = aclTag(acl + at) == aclGroupObject ? aclPermissions(acl + at) : group;
        limit = aclTag(acl + at) == aclMask ? aclPermissions(acl + at) : limit;
    }
    return (group & limit) << 3;
}

// The list a file created with `mode` gets from a folder's default list
// `acl`, in place: the owner, the mask (the owning group where there is no
// mask) and others limited by mode's bits for each; named entries as they
// are. Returns the permission bits that list stands for.
mode_t inheritAcl(unsigned char* acl, std::size_t size, mode_t mode) {
    bool hasMask = false;
    for (std::size_t at = aclHeaderSize; at < size; at += aclEntrySize) {
        hasMask = hasMask || aclTag(acl + at) == aclMask;
    }
    mode_t inherited = 0;
    for (std::size_t at = aclHeaderSize; at < size; at += aclEntrySize) {
        unsigned char* entry = acl + at;
        const unsigned tag = aclTag(entry);
        const int shift = tag == aclUserObject                ? 6
                          : tag == aclMask                    ? 3
                          : tag == aclGroupObject && !hasMask ? 3
                          : tag == aclOther                   ? 0
                                                              : -1;
        if (shift >= 0) {
            const unsigned permissions = aclPermissions(entry) & ((mode >> shift) & 7U);
            setAclPermissions(entry, permissions);
            inherited |= static_cast<mode_t>(permissions << shift);
        }
    }
    return inherited;
}

// Room for one attribute's value and for a list of names.
unsigned char attributeValue[65536];
char attributeNames[8192];

// Reads `name` of the folder open on `fd` into attributeValue: its size, -1
// on failure with errno set. An O_PATH descriptor is read through /proc.
ssize_t folderAttribute(int fd, const char* name) {
    const ssize_t size = fgetxattr(fd, name, attributeValue, sizeof attributeValue);
    if (size >= 0 || errno != EBADF) {
        return size;
    }
    char link[32];
    procLinkOf(fd, link);
    return getxattr(link, name, attributeValue, sizeof attributeValue);
}

// What a file created there with open(O_CREAT, 0666) gets: the folder's
// default access control list limited by 0666 where it has one, else
// 0666 & ~umask. Where the folder's list can't be read, the file keeps what
// its creation gave it, which the same list limited further.
bool giveNewFilePermissions(int fd, const Folder& folder) {
    const ssize_t size = folderAttribute(folder.fd, defaultAclName);
    if (size < 0 && errno != ENODATA && errno != ENOTSUP && errno != EOPNOTSUPP) {
        return true;
    }
    if (size > 0 && isAcl(attributeValue, static_cast<std::size_t>(size))) {
        const mode_t mode = inheritAcl(attributeValue, static_cast<std::size_t>(size), 0666);
        return fsetxattr(fd, accessAclName, attributeValue, static_cast<std::size_t>(size), 0) ==
                   0 ||
               setMode(fd, mode);
    }
    const mode_t mask = umask(0);
    (void)umask(mask);
    return setMode(fd, 0666 & ~mask);
}

// Reading the old file's attributes: through a descriptor of its own, which
// needs no /proc, else through /proc by the folder held open.
class OldFile {
public:
    OldFile(const Folder& folder, const char* name, const FileInfo& old) {
        fd_ = openat(folder.fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        struct stat st = {};
        if (fd_ >= 0 && !(fstat(fd_, &st) == 0 && infoOfStat(0, st).sameFile(old))) {
            (void)close(fd_);
            fd_ = -1;
        }
        (void)std::snprintf(path_, sizeof path_, "/proc/self/fd/%d/%s", folder.fd, name);
    }
    ~OldFile() {
        if (fd_ >= 0) {
            (void)close(fd_);
        }
    }
    OldFile(const OldFile&) = delete;
    OldFile& operator=(const OldFile&) = delete;

    ssize_t list(char* names, std::size_t size) const {
        return fd_ >= 0 ? flistxattr(fd_, names, size) : llistxattr(path_, names, size);
    }
    ssize_t get(const char* name, void* value, std::size_t size) const {
        return fd_ >= 0 ? fgetxattr(fd_, name, value, size) : lgetxattr(path_, name, value, size);
    }

private:
    int fd_ = -1;
    char path_[32 + 256];
};

// Copies old's access control list and user attributes to `fd`, which has
// old's mode already; `groupKept` tells whether it has old's group too. An
// access control list that can't be copied takes its named users and groups
// with it; then the group bits, which under the list were its mask, are cut
// to what the owning group had, so nobody gains. One that can't even be
// read is taken to have given the group nothing.
bool copyAttributes(int fd, const OldFile& old, mode_t mode, bool groupKept) {
    const ssize_t listed = old.list(attributeNames, sizeof attributeNames);
    if (listed < 0) {
        return (errno == ENOTSUP || errno == EOPNOTSUPP) || setMode(fd, mode & ~070U);
    }
    for (ssize_t at = 0; at < listed;
         at += static_cast<ssize_t>(std::strlen(attributeNames + at)) + 1) {
        const char* name = attributeNames + at;
        const bool acl = std::strcmp(name, accessAclName) == 0;
        if (!acl && std::strncmp(name, "user.", 5) != 0) {
            continue;
        }
        const ssize_t got = old.get(name, attributeValue, sizeof attributeValue);
        const auto size = static_cast<std::size_t>(got < 0 ? 0 : got);
        if (acl && got >= 0 && !groupKept && isAcl(attributeValue, size)) {
            // Its owning-group entry was for old's group: the new one gets nothing.
            for (std::size_t entry = aclHeaderSize; entry < size; entry += aclEntrySize) {
                if (aclTag(attributeValue + entry) == aclGroupObject) {
                    setAclPermissions(attributeValue + entry, 0);
                }
            }
        }
        const bool copied = got >= 0 && fsetxattr(fd, name, attributeValue, size, 0) == 0;
        if (acl && !copied) {
            const unsigned group = got >= 0 && groupKept ? groupBitsUnder(attributeValue, size) : 0;
            if (!setMode(fd, static_cast<mode_t>((mode & ~070U) | group))) {
                return false;
            }
        }
    }
    return true;
}
#endif

// Every signal whose default ends the process and that can be caught, bar
// SIGXFSZ and SIGPIPE, which turnWriteSignalsIntoErrors makes write errors;
// the real-time signals come on top.
constexpr int endingSignals[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT,   SIGBUS,  SIGFPE, SIGUSR1,
    SIGSEGV,   SIGUSR2, SIGALRM, SIGTERM, SIGXCPU, SIGVTALRM, SIGPROF, SIGSYS,
#ifdef __linux__  // elsewhere these are not signals, or ignored by default
    SIGSTKFLT, SIGIO,   SIGPWR,
#endif
};

sigset_t endingSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    for (const int number : endingSignals) {
        sigaddset(&set, number);
    }
#ifdef SIGRTMIN
    for (int number = SIGRTMIN; number <= SIGRTMAX; ++number) {
        sigaddset(&set, number);
    }
#endif
    return set;
}

void (*cleanUpOnSignal)() = nullptr;

void onEndingSignal(int number) {
    cleanUpOnSignal();
    // The handler was reset on entry: once it returns, the process ends by
    // the same signal, as the shell that started it expects.
    (void)raise(number);
}

void catchSignal(int number, const sigset_t& blocked) {
    struct sigaction old = {};
    if (sigaction(number, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) {
        struct sigaction action = {};
        action.sa_handler = onEndingSignal;
        action.sa_flags = static_cast<int>(SA_RESETHAND);
        action.sa_mask = blocked;  // one clean-up at a time
        (void)sigaction(number, &action, nullptr);
    }
}

void changeSignalMask(int how) {
    const sigset_t set = endingSignalSet();
    (void)sigprocmask(how, &set, nullptr);
}

// Mixes `value` into a 64-bit state (splitmix64's finaliser).
std::uint64_t mixed(std::uint64_t state, std::uint64_t value) {
    state += value + 0x9E3779B97F4A7C15ULL;
    state = (state ^ (state >> 30)) * 0xBF58476D1CE4E5B9ULL;
    state = (state ^ (state >> 27)) * 0x94D049BB133111EBULL;
    return state ^ (state >> 31);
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

}  // namespace

void copyPasswordBytes(const char* password, char* field, std::size_t size) {
    for (std::size_t i = 0; i < size && password[i] != '\0'; ++i) {
        field[i] = password[i];
    }
}

// The argument vector is what other programs read as the command line.
void hidePassword(char* argv[]) {
    std::memset(argv[1], 0, std::strlen(argv[1]));
}

// A core dump would hold the password field; so would a debugger's view.
void keepOutOfCoreDumps() {
#ifdef __linux__
    (void)prctl(PR_SET_DUMPABLE, 0);
#endif
}

// A closed message pipe then never changes the outcome either: messages are
// written on a best-effort basis.
void turnWriteSignalsIntoErrors() {
    (void)std::signal(SIGXFSZ, SIG_IGN);
    (void)std::signal(SIGPIPE, SIG_IGN);
}

void printPath(std::FILE* stream, const char* path) {
    (void)std::fputs(path, stream);
}

FileInfo infoOfPath(const char* path, bool followLinks) {
    return infoAt(AT_FDCWD, path, followLinks);
}

FileInfo infoOfStream(std::FILE* stream) {
    return infoAt(fileno(stream), "", true);
}

std::FILE* openForReading(const char* path) {
    return std::fopen(path, "rb");
}

std::FILE* standardInputForReading() {
    return stdin;
}

// Read access, where the folder gives it, lets the folder be synced; a
// folder this user may only search is held by its path alone.
bool openFolderOf(const char* path, Folder& folder, const char*& name) {
    std::size_t nameStart = 0;
    std::size_t length = 0;
    for (; path[length] != '\0'; ++length) {
        nameStart = path[length] == '/' ? length + 1 : nameStart;
    }
    char folderPath[4096];  // Linux's PATH_MAX: a longer path can't be opened
    if (nameStart == length || nameStart + 2 > sizeof folderPath) {
        return false;
    }
    if (nameStart == 0) {
        folderPath[0] = '.';
        folderPath[1] = '\0';
    } else {
        std::memcpy(folderPath, path, nameStart);
        folderPath[nameStart] = '\0';
    }
    folder.fd = open(folderPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#ifdef O_PATH
    if (folder.fd < 0 && errno == EACCES) {
        folder.fd = open(folderPath, O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
#endif
    name = path + nameStart;
    return folder.fd >= 0;
}

bool replaceableByRename(const char*) {
    return true;
}

FileInfo infoInFolder(const Folder& folder, const char* name, bool followLinks) {
    return infoAt(folder.fd, name, followLinks);
}

FileInfo infoOfFolder(const Folder& folder) {
    return infoAt(folder.fd, "", true);
}

bool plantedByAnotherUser(const Folder& folder, const FileInfo& existing) {
    if (existing.kind == FileKind::absent) {
        return false;
    }
    const FileInfo shared = infoOfFolder(folder);
    const bool sharedSticky =
        (shared.mode & S_ISVTX) != 0 && (shared.mode & (S_IWGRP | S_IWOTH)) != 0;
    const unsigned long long me = geteuid();
    return sharedSticky && existing.owner != me && existing.owner != shared.owner;
}

// Where the file system has them (ext4, tmpfs, xfs, btrfs): a file that no
// kill can leave behind, since it has no name until the run commits it.
std::FILE* createUnnamedFile(const Folder& folder, CreateError& error) {
#ifdef O_TMPFILE
    const int fd = openat(folder.fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = createErrorOf(errno);
        return nullptr;
    }
    // It gets its name through /proc; without /proc it never could.
    char link[32];
    procLinkOf(fd, link);
    if (access(link, F_OK) != 0) {
        (void)close(fd);
        error = CreateError::unsupported;
        return nullptr;
    }
    std::FILE* stream = streamOfDescriptor(fd);
    error = stream != nullptr ? CreateError::none : CreateError::other;
    return stream;
#else
    (void)folder;
    error = CreateError::unsupported;
    return nullptr;
#endif
}

std::FILE* createNamedFile(const Folder& folder, const char* name, CreateError& error) {
    const int fd =
        openat(folder.fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = createErrorOf(errno);
        return nullptr;
    }
    std::FILE* stream = streamOfDescriptor(fd);
    if (stream == nullptr) {
        (void)unlinkat(folder.fd, name, 0);
        error = CreateError::other;
        return nullptr;
    }
    error = CreateError::none;
    return stream;
}

bool linkInFolder(int file, const Folder& folder, const char* name, CreateError& error) {
    char link[32];
    procLinkOf(file, link);
    const bool linked = linkat(AT_FDCWD, link, folder.fd, name, AT_SYMLINK_FOLLOW) == 0;
    error = linked ? CreateError::none : createErrorOf(errno);
    return linked;
}

std::FILE* openInPlace(const Folder& folder, const char* name) {
    return streamOfDescriptor(openat(folder.fd, name, O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
}

// A descriptor of its own shares standard output's position and append mode.
std::FILE* openStandardOutput(unsigned long long& start) {
    const int fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    struct stat st = {};
    start = 0;
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        const off_t at = (fcntl(fd, F_GETFL) & O_APPEND) != 0 ? st.st_size : lseek(fd, 0, SEEK_CUR);
        start = at > 0 ? static_cast<unsigned long long>(at) : 0;
    }
    return streamOfDescriptor(fd);
}

// As the system checks a write: by the effective user, not the real one.
bool mayWrite(const Folder& folder, const char* name) {
    return faccessat(folder.fd, name, W_OK, AT_EACCESS) == 0;
}

bool writeBytes(std::FILE* stream, const void* bytes, std::size_t size) {
    return std::fwrite(bytes, 1, size, stream) == size;
}

void startWriteBack(std::FILE* stream, unsigned long long offset, std::size_t size) {
#ifdef __linux__
    (void)sync_file_range(fileno(stream), static_cast<off_t>(offset), static_cast<off_t>(size),
                          SYNC_FILE_RANGE_WRITE);
#else
    (void)stream;
    (void)offset;
    (void)size;
#endif
}

int handleOf(std::FILE* stream) {
    return fileno(stream);
}

int duplicateHandle(int file) {
    return fcntl(file, F_DUPFD_CLOEXEC, 0);
}

bool isValidHandle(int file) {
    return file >= 0;
}

void closeHandle(int file) {
    (void)close(file);
}

bool truncateTo(int file, unsigned long long length) {
    return ftruncate(file, static_cast<off_t>(length)) == 0;
}

bool syncToDisk(std::FILE* stream) {
    return std::fflush(stream) == 0 && (fsync(fileno(stream)) == 0 || cannotBeSynced(errno));
}

// A folder held by its path alone can't be synced itself: its whole file
// system is, through the file.
bool syncFolder(const Folder& folder, int file) {
    if (fsync(folder.fd) == 0) {
        return true;
    }
#ifdef __linux__
    if (errno == EBADF) {
        return syncfs(file) == 0;
    }
#else
    (void)file;
#endif
    return cannotBeSynced(errno);
}

bool removeInFolder(const Folder& folder, const char* name) {
    return unlinkat(folder.fd, name, 0) == 0;
}

bool renameInFolder(const Folder& folder, const char* from, const char* to) {
    return renameat(folder.fd, from, folder.fd, to) == 0;
}

// Owner and group first, both together, else the group alone, since a change
// of owner clears the set-ID bits; then the mode, then the attributes.
bool carryOver(std::FILE* stream, const FileInfo& old, const Folder& folder, const char* name) {
    const int fd = fileno(stream);
#ifdef __linux__
    if (old.kind == FileKind::absent) {
        return giveNewFilePermissions(fd, folder);
    }
#else
    if (old.kind == FileKind::absent) {
        const mode_t mask = umask(0);
        (void)umask(mask);
        return setMode(fd, 0666 & ~mask);
    }
#endif
    const auto owner = static_cast<uid_t>(old.owner);
    const auto group = static_cast<gid_t>(old.group);
    if (fchown(fd, owner, group) != 0) {
        (void)!fchown(fd, static_cast<uid_t>(-1), group);
    }
    struct stat now = {};
    if (fstat(fd, &now) != 0) {
        return false;
    }
    auto mode = static_cast<mode_t>(old.mode);
    if (now.st_uid != owner || now.st_gid != group) {
        mode &= static_cast<mode_t>(~(S_ISUID | S_ISGID));
    }
    // The group bits were for old's group: another group gets none of them.
    const bool groupKept = now.st_gid == group;
    if (!groupKept) {
        mode &= static_cast<mode_t>(~S_IRWXG);
    }
#ifdef __linux__
    // The new file may have inherited a list from the folder's default one
    // that old did not have: it gets old's, or none.
    (void)fremovexattr(fd, accessAclName);
    if (!setMode(fd, mode)) {
        return false;
    }
    const OldFile oldFile(folder, name, old);
    return copyAttributes(fd, oldFile, mode, groupKept);
#else
    (void)folder;
    (void)name;
    return setMode(fd, mode);
#endif
}

void randomBytes(unsigned char* bytes, std::size_t size) {
    std::size_t got = 0;
#ifdef __linux__
    while (got < size) {
        const ssize_t more = getrandom(bytes + got, size - got, 0);
        if (more > 0) {
            got += static_cast<std::size_t>(more);
        } else if (errno != EINTR) {
            break;
        }
    }
#else
    arc4random_buf(bytes, size);
    got = size;
#endif
    if (got < size) {  // no such call, or a filter that forbids it
        got += readDeviceRandom(bytes + got, size - got);
    }
    if (got < size) {  // no /dev either: the clocks, the process and where it was loaded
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
        for (; got < size; ++got) {
            state = mixed(state, got);
            bytes[got] = static_cast<unsigned char>(state >> 56);
        }
    }
}

// A signal ignored at start (nohup, a background job) stays ignored.
void catchEndingSignals(void (*cleanUp)()) {
    cleanUpOnSignal = cleanUp;
    const sigset_t blocked = endingSignalSet();
    for (const int number : endingSignals) {
        catchSignal(number, blocked);
    }
#ifdef SIGRTMIN
    for (int number = SIGRTMIN; number <= SIGRTMAX; ++number) {
        catchSignal(number, blocked);
    }
#endif
}

void holdCleanUp() {
    changeSignalMask(SIG_BLOCK);
}

void releaseCleanUp() {
    changeSignalMask(SIG_UNBLOCK);
}
