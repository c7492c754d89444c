// Files on Linux: told apart by device and inode, looked up by statx where
// the kernel has it (which also tells a mount point and an append-only
// folder), written and synced through their descriptors. Owns nothing that
// outlives a call.

#include "files_linux.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "files.h"

namespace {

// File systems that show each file under one device and inode however it
// is reached, so that identity alone tells two files apart: the local disk
// and memory ones, and what the standard streams and devices live on
// (pipes, sockets, terminals, /proc's links to open files). Not here, so
// views: FUSE (bindfs, sshfs, exfat-fuse), aufs, eCryptfs, the network ones
// (NFS, CIFS, 9p, Ceph), and any other. overlayfs is a place of its own.
constexpr unsigned long zfsSuperMagic = 0x2FC12FC1, jfsSuperMagic = 0x3153464A,
                        ntfs3SuperMagic = 0x7366746E, bcachefsSuperMagic = 0xCA451A4E,
                        exfatSuperMagic = 0x2011BAB0;  // older kernel headers lack it
constexpr unsigned long trustedFileSystems[] = {
    EXT4_SUPER_MAGIC, XFS_SUPER_MAGIC, BTRFS_SUPER_MAGIC,  F2FS_SUPER_MAGIC,     zfsSuperMagic,
    jfsSuperMagic,    ntfs3SuperMagic, bcachefsSuperMagic, REISERFS_SUPER_MAGIC, MSDOS_SUPER_MAGIC,
    exfatSuperMagic,  TMPFS_MAGIC,     RAMFS_MAGIC,        SQUASHFS_MAGIC,       ISOFS_SUPER_MAGIC,
    UDF_SUPER_MAGIC,  PIPEFS_MAGIC,    SOCKFS_MAGIC,       DEVPTS_SUPER_MAGIC,   PROC_SUPER_MAGIC,
    SYSFS_MAGIC,
};

// Sets `type` to the type of the file system the file open on `fd` is on;
// false when that can't be asked.
bool fileSystemOf(int fd, unsigned long& type) {
    struct statfs fs = {};
    if (fstatfs(fd, &fs) != 0) {
        return false;
    }
    type = static_cast<unsigned long>(fs.f_type);
    return true;
}

// Whether the folder open on `fd` takes new names but no rename or removal,
// asked by its flags where statx can't say: true also when that can't be
// asked, since a run there must leave no name it couldn't remove.
bool appendOnlyByFlags(int fd) {
    int flags = 0;
    int readable = -1;
    int result = ioctl(fd, FS_IOC_GETFLAGS, &flags);
    if (result != 0 && errno == EBADF) {  // held by O_PATH alone
        readable = open(procPathOf(fd, "").text, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        result = readable >= 0 ? ioctl(readable, FS_IOC_GETFLAGS, &flags) : -1;
    }
    const int error = errno;
    if (readable >= 0) {
        (void)close(readable);
    }
    if (result == 0) {
        return (flags & FS_APPEND_FL) != 0;
    }
    // A file system without such flags has no append-only folders either.
    return !(error == ENOTTY || error == ENOTSUP || error == EOPNOTSUPP || error == EINVAL);
}

// Whether `name`, a name in the folder open on `dirfd` and described by
// `st`, is a mount point, where statx can't say: it is when its device is
// not its folder's. (A file bound from the same file system shows its
// folder's device; a rename over it then fails at the commit, which keeps
// the old output.) A path of several names is not asked.
bool mountPointByDevice(int dirfd, const char* name, const struct stat& st) {
    struct stat folder = {};
    return *name != '\0' && std::strchr(name, '/') == nullptr &&
           fstatat(dirfd, "", &folder, AT_EMPTY_PATH) == 0 && folder.st_dev != st.st_dev;
}

// What a failed look-up of `name` (empty: the descriptor itself) with
// `error` tells: nothing there (no such name, or a descriptor that is not
// open), or nothing known. An open descriptor's file is there, whatever an
// error says.
FileInfo infoOfError(const char* name, int error) {
    FileInfo info;
    const bool absent = *name != '\0' ? error == ENOENT : error == EBADF;
    info.kind = absent ? FileKind::absent : FileKind::unknown;
    return info;
}

FileInfo infoOfStat(const struct stat& st) {
    FileInfo info;
    if (S_ISREG(st.st_mode)) {
        info.kind = FileKind::regular;
    } else if (S_ISDIR(st.st_mode)) {
        info.kind = FileKind::directory;
    } else if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
        info.kind = FileKind::readOnce;
    } else if (S_ISLNK(st.st_mode)) {
        info.kind = FileKind::link;
    } else {
        info.kind = FileKind::other;
    }
    info.identified = true;
    info.links = static_cast<unsigned long long>(st.st_nlink);
    info.device = static_cast<unsigned long long>(st.st_dev);
    info.inode = static_cast<unsigned long long>(st.st_ino);
    info.owner = static_cast<unsigned long long>(st.st_uid);
    info.group = static_cast<unsigned long long>(st.st_gid);
    info.size = st.st_size > 0 ? static_cast<unsigned long long>(st.st_size) : 0;
    info.mode = static_cast<unsigned>(st.st_mode & 07777);
    return info;
}

}  // namespace

// statx also tells a mount point and an append-only folder, where it says
// it knows them (glibc, where the kernel has no statx, answers from fstatat
// and knows neither). Where statx fails for any reason (an old kernel, a
// filter that refuses it, fields it didn't fill, a name it says isn't there)
// fstatat is asked instead, and the folder's flags and devices for the
// rest: only both saying so makes a name absent; both failing otherwise is
// unknown.
FileInfo infoAt(int dirfd, const char* name, bool followLinks) {
    const int follow = followLinks ? 0 : AT_SYMLINK_NOFOLLOW;
    const int empty = *name == '\0' ? AT_EMPTY_PATH : 0;
    constexpr unsigned needed =
        STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_UID | STATX_GID | STATX_INO | STATX_SIZE;
    struct statx sx = {};
    struct stat st = {};
    const bool byStatx =
        statx(dirfd, name, follow | empty | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS, &sx) == 0 &&
        (sx.stx_mask & needed) == needed;
    if (byStatx) {
        st.st_mode = sx.stx_mode;
        st.st_nlink = sx.stx_nlink;
        st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
        st.st_ino = sx.stx_ino;
        st.st_uid = sx.stx_uid;
        st.st_gid = sx.stx_gid;
        st.st_size = static_cast<off_t>(sx.stx_size);
    } else if (fstatat(dirfd, name, &st, follow | empty) != 0) {
        return infoOfError(name, errno);
    }
    FileInfo info = infoOfStat(st);
    const auto known = byStatx ? sx.stx_attributes_mask : 0;
    info.mountPoint = (known & STATX_ATTR_MOUNT_ROOT) != 0
                          ? (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0
                          : mountPointByDevice(dirfd, name, st);
    if ((known & STATX_ATTR_APPEND) != 0) {
        info.appendOnly = (sx.stx_attributes & STATX_ATTR_APPEND) != 0;
    } else {
        info.appendOnly =
            info.kind == FileKind::directory && *name == '\0' && appendOnlyByFlags(dirfd);
    }
    return info;
}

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

bool cannotBeSynced(int error) {
    return error == EINVAL || error == EROFS || error == ENOTSUP || error == EOPNOTSUPP;
}

Place placeOf(int fd) {
    unsigned long type = 0;
    if (!fileSystemOf(fd, type)) {
        return Place::view;  // what can't be asked is not trusted
    }
    if (type == OVERLAYFS_SUPER_MAGIC) {
        return Place::overlay;
    }
    for (const unsigned long trusted : trustedFileSystems) {
        if (type == trusted) {
            return Place::ownIdentity;
        }
    }
    return Place::view;
}

bool onProc(int fd, bool& proc) {
    unsigned long type = 0;
    const bool asked = fileSystemOf(fd, type);
    proc = asked && type == PROC_SUPER_MAGIC;
    return asked;
}

// Execute bits, which a FAT mount shows on every file, don't count.
bool setMode(int fd, mode_t mode) {
    if (fchmod(fd, mode) == 0) {
        return true;
    }
    struct stat now = {};
    return noPermissionsHere(errno) && fstat(fd, &now) == 0 && (now.st_mode & 0666 & ~mode) == 0;
}

bool noPermissionsHere(int error) {
    return error == EPERM || error == ENOSYS || error == ENOTSUP || error == EOPNOTSUPP;
}

ProcPath procPathOf(int fd, const char* name) {
    ProcPath path;
    if (*name != '\0') {
        (void)std::snprintf(path.text, sizeof path.text, "/proc/self/fd/%d/%s", fd, name);
    } else {
        (void)std::snprintf(path.text, sizeof path.text, "/proc/self/fd/%d", fd);
    }
    return path;
}

void printPath(std::FILE* stream, const char* path) {
    (void)std::fputs(path, stream);
}

// A path longer than the system looks up whole is looked up a stretch of
// folders at a time, each short enough, the last name in the folder reached.
FileInfo infoOfPath(const char* path, bool followLinks) {
    constexpr std::size_t longest = 4096;  // Linux's PATH_MAX
    const std::size_t length = std::strlen(path);
    if (length < longest) {
        return infoAt(AT_FDCWD, path, followLinks);
    }
    int folder = AT_FDCWD;
    std::size_t at = 0;
    char stretch[longest];
    for (;;) {
        std::size_t end = at;  // the last separator within reach
        for (std::size_t i = at; i < length && i - at < longest - 1; ++i) {
            end = path[i] == '/' ? i + 1 : end;
        }
        if (end == at || length - at < longest) {
            break;
        }
        std::memcpy(stretch, path + at, end - at);
        stretch[end - at] = '\0';
        const int next = openat(folder, stretch, O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (folder != AT_FDCWD) {
            (void)close(folder);
        }
        if (next < 0) {
            return infoOfError(stretch, errno);
        }
        folder = next;
        at = end;
    }
    const FileInfo info = length - at < longest ? infoAt(folder, path + at, followLinks)
                                                : infoOfError(path, ENAMETOOLONG);
    if (folder != AT_FDCWD) {
        (void)close(folder);
    }
    return info;
}

FileInfo infoOfStream(std::FILE* stream) {
    FileInfo info = infoAt(fileno(stream), "", true);
    if (info.kind == FileKind::regular) {
        info.place = placeOf(fileno(stream));
    }
    return info;
}

// Through /proc's link to the descriptor, which opens the file itself.
std::FILE* reopenForReading(std::FILE* stream) {
    return std::fopen(procPathOf(fileno(stream), "").text, "rb");
}

// The lowest free descriptor is the one an open takes.
void openClosedStandardStreams() {
    for (int standard = 0; standard <= 2; ++standard) {
        if (fcntl(standard, F_GETFD) < 0 && errno == EBADF &&
            open("/dev/null", O_RDWR | O_NOCTTY) != standard) {
            return;
        }
    }
}

ChangeStamp changeStampOf(const char* path) {
    struct stat st = {};
    if (stat(path, &st) != 0) {
        return {};
    }
    return {true,
            static_cast<unsigned long long>(st.st_dev),
            static_cast<unsigned long long>(st.st_ino),
            static_cast<unsigned long long>(st.st_size),
            static_cast<long long>(st.st_mtim.tv_sec),
            static_cast<long long>(st.st_mtim.tv_nsec),
            static_cast<long long>(st.st_ctim.tv_sec),
            static_cast<long long>(st.st_ctim.tv_nsec)};
}

std::FILE* createForWriting(const char* path) {
    return std::fopen(path, "wb");
}

std::FILE* openForReading(const char* path) {
    return std::fopen(path, "rb");
}

std::FILE* standardInputForReading() {
    return stdin;
}

// A descriptor of its own shares the position and append mode of the one
// it copies.
std::FILE* openOwnDescriptor(int descriptor, OwnFile& where) {
    where = {0, false, false};
    const int flags = fcntl(descriptor, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) {
        return nullptr;
    }
    const int fd = fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    struct stat st = {};
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        where.appends = (flags & O_APPEND) != 0;
        const off_t at = where.appends ? st.st_size : lseek(fd, 0, SEEK_CUR);
        where.start = at > 0 ? static_cast<unsigned long long>(at) : 0;
        where.atEnd = where.appends || at == st.st_size;
    }
    return streamOfDescriptor(fd);
}

bool writeBytes(std::FILE* stream, const void* bytes, std::size_t size) {
    return std::fwrite(bytes, 1, size, stream) == size;
}

void startWriteBack(std::FILE* stream, unsigned long long offset, std::size_t size) {
    (void)sync_file_range(fileno(stream), static_cast<off_t>(offset), static_cast<off_t>(size),
                          SYNC_FILE_RANGE_WRITE);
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

// fallocate itself, not posix_fallocate, which where the file system can't
// reserve room writes zeros instead: twice the writing for nothing.
// A file-size limit is the write's to meet, as a write error: korvane(1)
// says so.
bool reserveSpace(int file, unsigned long long size) {
    return size == 0 || fallocate(file, 0, 0, static_cast<off_t>(size)) == 0 ||
           !(errno == ENOSPC || errno == EDQUOT);
}

bool sizeOfFile(int file, unsigned long long& size) {
    struct stat st = {};
    if (fstat(file, &st) != 0) {
        return false;
    }
    size = st.st_size > 0 ? static_cast<unsigned long long>(st.st_size) : 0;
    return true;
}

bool positionOf(int file, unsigned long long& position) {
    const off_t at = lseek(file, 0, SEEK_CUR);
    position = at > 0 ? static_cast<unsigned long long>(at) : 0;
    return at >= 0;
}

bool truncateTo(int file, unsigned long long length) {
    return ftruncate(file, static_cast<off_t>(length)) == 0;
}

bool moveTo(int file, unsigned long long position) {
    return lseek(file, static_cast<off_t>(position), SEEK_SET) >= 0;
}

bool syncToDisk(std::FILE* stream) {
    return std::fflush(stream) == 0 && (fsync(fileno(stream)) == 0 || cannotBeSynced(errno));
}
