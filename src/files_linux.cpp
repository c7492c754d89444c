// Files on Linux: told apart by device and inode, looked up by statx where
// the kernel has it (which also tells a mount point and an append-only
// folder), written and synced through their descriptors. Owns nothing that
// outlives a call.

#include "files_linux.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "files.h"

namespace {

// aufs, which the kernel's own headers don't name.
constexpr unsigned long aufsSuperMagic = 0x61756673;

// What a failed look-up with `error` tells.
FileInfo infoOfError(int error) {
    FileInfo info;
    info.kind = error == ENOENT ? FileKind::absent : FileKind::unknown;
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

FileInfo infoAt(int dirfd, const char* name, bool followLinks) {
    const int follow = followLinks ? 0 : AT_SYMLINK_NOFOLLOW;
    const int empty = *name == '\0' ? AT_EMPTY_PATH : 0;
    struct statx sx = {};
    if (statx(dirfd, name, follow | empty | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS, &sx) == 0) {
        struct stat st = {};
        st.st_mode = sx.stx_mode;
        st.st_nlink = sx.stx_nlink;
        st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
        st.st_ino = sx.stx_ino;
        st.st_uid = sx.stx_uid;
        st.st_gid = sx.stx_gid;
        st.st_size = static_cast<off_t>(sx.stx_size);
        FileInfo info = infoOfStat(st);
        info.mountPoint = (sx.stx_attributes & sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0;
        info.appendOnly = (sx.stx_attributes & sx.stx_attributes_mask & STATX_ATTR_APPEND) != 0;
        return info;
    }
    // An old kernel, or a filter that knows no statx.
    if (errno != ENOSYS && errno != EINVAL && errno != EPERM) {
        return infoOfError(errno);
    }
    struct stat st = {};
    if (fstatat(dirfd, name, &st, follow | empty) != 0) {
        return infoOfError(errno);
    }
    return infoOfStat(st);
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

// overlayfs, FUSE (bindfs, sshfs...), and the older stacking ones: aufs,
// eCryptfs.
bool identityMayBeHiddenOn(int fd) {
    struct statfs fs = {};
    if (fstatfs(fd, &fs) != 0) {
        return true;  // what can't be asked is not trusted
    }
    const auto type = static_cast<unsigned long>(fs.f_type);
    return type == OVERLAYFS_SUPER_MAGIC || type == FUSE_SUPER_MAGIC || type == aufsSuperMagic ||
           type == ECRYPTFS_SUPER_MAGIC;
}

bool onProc(int fd) {
    struct statfs fs = {};
    return fstatfs(fd, &fs) == 0 && static_cast<unsigned long>(fs.f_type) == PROC_SUPER_MAGIC;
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

FileInfo infoOfPath(const char* path, bool followLinks) {
    return infoAt(AT_FDCWD, path, followLinks);
}

FileInfo infoOfStream(std::FILE* stream) {
    FileInfo info = infoAt(fileno(stream), "", true);
    info.identityHidden = info.kind == FileKind::regular && identityMayBeHiddenOn(fileno(stream));
    return info;
}

std::FILE* openForReading(const char* path) {
    return std::fopen(path, "rb");
}

std::FILE* standardInputForReading() {
    return stdin;
}

// A descriptor of its own shares standard output's position and append mode.
std::FILE* openStandardOutput(unsigned long long& start, bool& atEnd) {
    const int fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    struct stat st = {};
    start = 0;
    atEnd = false;
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        const bool appends = (fcntl(fd, F_GETFL) & O_APPEND) != 0;
        const off_t at = appends ? st.st_size : lseek(fd, 0, SEEK_CUR);
        start = at > 0 ? static_cast<unsigned long long>(at) : 0;
        atEnd = appends || at == st.st_size;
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
SpaceReserved reserveSpace(int file, unsigned long long size) {
    if (size == 0 || fallocate(file, 0, 0, static_cast<off_t>(size)) == 0) {
        return SpaceReserved::done;
    }
    return errno == ENOSPC || errno == EDQUOT || errno == EFBIG ? SpaceReserved::noRoom
                                                                : SpaceReserved::unsupported;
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

bool syncToDisk(std::FILE* stream) {
    return std::fflush(stream) == 0 && (fsync(fileno(stream)) == 0 || cannotBeSynced(errno));
}
