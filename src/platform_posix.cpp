// The platform layer on Linux and other POSIX systems: arguments and names
// are bytes, files are told apart by device and inode, names are looked up
// relative to a folder held open, and a run ends on any signal whose default
// ends a process.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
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

// Writes "/proc/self/fd/N" for descriptor `fd` into `link`: the name by which
// an open file without a name of its own can be linked into a folder.
void procLinkOf(int fd, char (&link)[32]) {
    (void)std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
}

#ifdef __linux__
constexpr const char* accessAclName = "system.posix_acl_access";

// The bits that the owning group had under the access control list `acl`
// (its group entry as the mask limits it), in the position of the group bits
// of a mode; 0 when the list can't be read.
unsigned groupBitsUnder(const unsigned char* acl, std::size_t size) {
    // A version word, then entries of a 16-bit tag, 16-bit permissions and a
    // 32-bit ID, little-endian.
    constexpr std::size_t entrySize = 8;
    constexpr unsigned groupObject = 0x04, mask = 0x10;
    if (size < 4 || (size - 4) % entrySize != 0 || acl[0] != 2) {
        return 0;
    }
    unsigned group = 0, limit = 7;
    for (std::size_t at = 4; at < size; at += entrySize) {
        const unsigned tag = acl[at] | (unsigned{acl[at + 1]} << 8);
        const unsigned permissions = (acl[at + 2] | (unsigned{acl[at + 3]} << 8)) & 7U;
        group = tag == groupObject ? permissions : group;
        limit = tag == mask ? permissions : limit;
    }
    return (group & limit) << 3;
}

// Copies old's access control list and user attributes to `fd`, which has
// old's mode already. An access control list that can't be copied takes its
// named users and groups with it; then the group bits, which under the list
// were its mask, are cut to what the owning group had, so nobody gains.
bool copyAttributes(int fd, const char* oldPath, unsigned mode) {
    static char names[8192];
    static unsigned char value[65536];
    const ssize_t listed = llistxattr(oldPath, names, sizeof names);
    bool aclCopied = true;
    bool aclSeen = false;
    for (ssize_t at = 0; at < listed; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
        const char* name = names + at;
        const bool isAcl = std::strcmp(name, accessAclName) == 0;
        if (!isAcl && std::strncmp(name, "user.", 5) != 0) {
            continue;
        }
        const ssize_t size = lgetxattr(oldPath, name, value, sizeof value);
        const bool copied =
            size >= 0 && fsetxattr(fd, name, value, static_cast<std::size_t>(size), 0) == 0;
        if (isAcl) {
            aclSeen = true;
            aclCopied = copied;
            if (!copied) {
                const unsigned group =
                    size >= 0 ? groupBitsUnder(value, static_cast<std::size_t>(size)) : 0;
                mode = (mode & ~070U) | group;
            }
        }
    }
    // A list too long to read may hold an access control list: assume it does.
    if (listed < 0 && errno == ERANGE) {
        aclSeen = true;
        aclCopied = false;
        mode &= ~070U;
    }
    return !aclSeen || aclCopied || fchmod(fd, static_cast<mode_t>(mode)) == 0;
}
#endif

// Every signal whose default ends the process and that can be caught, bar
// SIGXFSZ, which a file-size limit sends and which becomes a write error.
constexpr int endingSignals[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT,   SIGPIPE, SIGALRM,
                                 SIGUSR1, SIGUSR2, SIGXCPU, SIGVTALRM, SIGPROF};

void (*cleanUpOnSignal)() = nullptr;

void onEndingSignal(int number) {
    cleanUpOnSignal();
    // The handler was reset on entry: once it returns, the process ends by
    // the same signal, as the shell that started it expects.
    (void)raise(number);
}

void changeSignalMask(int how) {
    sigset_t set;
    sigemptyset(&set);
    for (const int number : endingSignals) {
        sigaddset(&set, number);
    }
    (void)sigprocmask(how, &set, nullptr);
}

}  // namespace

void copyPasswordBytes(const char* password, char* field, std::size_t size) {
    for (std::size_t i = 0; i < size && password[i] != '\0'; ++i) {
        field[i] = password[i];
    }
}

// The argument vector is what other programs read as the command line.
void hidePassword(char* password) {
    std::memset(password, 0, std::strlen(password));
}

// A core dump would hold the password field; so would a debugger's view.
void keepOutOfCoreDumps() {
#ifdef __linux__
    (void)prctl(PR_SET_DUMPABLE, 0);
#endif
}

void printPath(std::FILE* stream, const char* path) {
    (void)std::fputs(path, stream);
}

FileInfo infoOfPath(const char* path, bool followLinks) {
    struct stat st = {};
    const int result = followLinks ? stat(path, &st) : lstat(path, &st);
    return infoOfStat(result, st);
}

FileInfo infoOfStream(std::FILE* stream) {
    struct stat st = {};
    const int result = fstat(fileno(stream), &st);
    return infoOfStat(result, st);
}

std::FILE* openForReading(const char* path) {
    return std::fopen(path, "rb");
}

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
#ifdef O_PATH
    folder.fd = open(folderPath, O_PATH | O_DIRECTORY | O_CLOEXEC);
#else
    folder.fd = open(folderPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#endif
    name = path + nameStart;
    return folder.fd >= 0;
}

bool replaceableByRename(const char*) {
    return true;
}

FileInfo infoInFolder(const Folder& folder, const char* name) {
    struct stat st = {};
    const int result = fstatat(folder.fd, name, &st, AT_SYMLINK_NOFOLLOW);
    return infoOfStat(result, st);
}

FileInfo infoOfFolder(const Folder& folder) {
    struct stat st = {};
    const int result = fstat(folder.fd, &st);
    return infoOfStat(result, st);
}

unsigned long long effectiveUser() {
    return geteuid();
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
    error = CreateError::none;
    return streamOfDescriptor(fd);
#else
    (void)folder;
    error = CreateError::unsupported;
    return nullptr;
#endif
}

std::FILE* createNamedFile(const Folder& folder, const char* name, CreateError& error) {
    const int fd =
        openat(folder.fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    error = fd < 0 ? createErrorOf(errno) : CreateError::none;
    return streamOfDescriptor(fd);
}

// A second descriptor keeps the file while the stream's close is checked.
bool closeAndName(std::FILE* stream, const Folder& folder, const char* name) {
    const int kept = fcntl(fileno(stream), F_DUPFD_CLOEXEC, 0);
    bool done = std::fclose(stream) == 0 && kept >= 0;
    if (done) {
        char link[32];
        procLinkOf(kept, link);
        done = linkat(AT_FDCWD, link, folder.fd, name, AT_SYMLINK_FOLLOW) == 0;
    }
    if (kept >= 0) {
        (void)close(kept);
    }
    return done;
}

std::FILE* openInPlace(const Folder& folder, const char* name) {
    return streamOfDescriptor(openat(folder.fd, name, O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
}

bool mayWrite(const Folder& folder, const char* name) {
    return faccessat(folder.fd, name, W_OK, 0) == 0;
}

bool truncateToEmpty(std::FILE* stream) {
    return ftruncate(fileno(stream), 0) == 0;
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
    if (old.kind == FileKind::absent) {
        const mode_t mask = umask(0);
        (void)umask(mask);
        return fchmod(fd, 0666 & ~mask) == 0;
    }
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
    if (now.st_gid != group) {
        mode &= static_cast<mode_t>(~S_IRWXG);
    }
    if (fchmod(fd, mode) != 0) {
        return false;
    }
#ifdef __linux__
    char oldPath[32 + 256];
    (void)std::snprintf(oldPath, sizeof oldPath, "/proc/self/fd/%d/%s", folder.fd, name);
    return copyAttributes(fd, oldPath, mode);
#else
    (void)folder;
    (void)name;
    return true;
#endif
}

void randomBytes(unsigned char* bytes, std::size_t size) {
#ifdef __linux__
    for (std::size_t got = 0; got < size;) {
        const ssize_t more = getrandom(bytes + got, size - got, 0);
        if (more > 0) {
            got += static_cast<std::size_t>(more);
        } else if (errno != EINTR) {
            break;
        }
    }
#else
    arc4random_buf(bytes, size);
#endif
}

// A signal ignored at start (nohup, a background job) stays ignored.
void catchEndingSignals(void (*cleanUp)()) {
    cleanUpOnSignal = cleanUp;
    for (const int number : endingSignals) {
        struct sigaction old = {};
        if (sigaction(number, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) {
            struct sigaction action = {};
            action.sa_handler = onEndingSignal;
            action.sa_flags = static_cast<int>(SA_RESETHAND);
            sigemptyset(&action.sa_mask);
            (void)sigaction(number, &action, nullptr);
        }
    }
}

void holdCleanUp() {
    changeSignalMask(SIG_BLOCK);
}

void releaseCleanUp() {
    changeSignalMask(SIG_UNBLOCK);
}

void treatFileSizeLimitAsWriteError() {
    (void)std::signal(SIGXFSZ, SIG_IGN);
}
