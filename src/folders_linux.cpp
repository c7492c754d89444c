// The output's folder on Linux: held by a descriptor, every name looked up,
// created, linked, renamed and removed relative to it (the *at calls), new
// files unnamed (O_TMPFILE) where the file system has them. Owns nothing but
// what each call opens and returns.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "files_linux.h"
#include "folders.h"

namespace {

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

// Opens the folder part of `path`, relative to `dirfd` (AT_FDCWD for the
// working folder) unless absolute, and sets `nameStart` to where the last
// name begins; -1 when that can't be done or there is no last name. Read
// access, where the folder gives it, lets the folder be synced; a folder this
// user may only search is held by its path alone.
int openFolderPart(int dirfd, const char* path, std::size_t& nameStart) {
    nameStart = 0;
    std::size_t length = 0;
    for (; path[length] != '\0'; ++length) {
        nameStart = path[length] == '/' ? length + 1 : nameStart;
    }
    char folderPath[4096];  // Linux's PATH_MAX: a longer path can't be opened
    if (nameStart == length || nameStart + 2 > sizeof folderPath) {
        return -1;
    }
    if (nameStart == 0) {
        folderPath[0] = '.';
        folderPath[1] = '\0';
    } else {
        std::memcpy(folderPath, path, nameStart);
        folderPath[nameStart] = '\0';
    }
    int fd = openat(dirfd, folderPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno == EACCES) {
        fd = openat(dirfd, folderPath, O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    return fd;
}

}  // namespace

bool openFolderOf(const char* path, Folder& folder, const char*& name) {
    std::size_t nameStart = 0;
    folder.fd = openFolderPart(AT_FDCWD, path, nameStart);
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

bool sharedWithOthers(const Folder& folder) {
    return (infoOfFolder(folder).mode & (S_IWGRP | S_IWOTH)) != 0;
}

bool identityMayBeHiddenIn(const Folder& folder) {
    return identityMayBeHiddenOn(folder.fd);
}

// As the kernel follows links for an open: at most 40 in a row, each
// relative to the folder of the link that names it unless absolute, and
// none that protected_symlinks would refuse to follow (another user's link
// in a shared sticky folder).
LinkFollowed followLinks(Folder& folder, const char*& name, char (&finalName)[256]) {
    constexpr int mostLinks = 40;
    for (int links = 0;; ++links) {
        const FileInfo link = infoAt(folder.fd, name, false);
        if (link.kind != FileKind::link) {
            return LinkFollowed::followed;
        }
        if (links == mostLinks || plantedByAnotherUser(folder, link)) {
            return LinkFollowed::cannot;
        }
        if (onProc(folder.fd)) {
            return LinkFollowed::notHere;
        }
        char target[4096];
        const ssize_t length = readlinkat(folder.fd, name, target, sizeof target - 1);
        if (length <= 0) {
            return LinkFollowed::cannot;
        }
        target[length] = '\0';
        std::size_t nameStart = 0;
        const int next = openFolderPart(folder.fd, target, nameStart);
        const char* const last = target + nameStart;
        const std::size_t lastLength = static_cast<std::size_t>(length) - nameStart;
        if (next < 0 || lastLength >= sizeof finalName || std::strcmp(last, ".") == 0 ||
            std::strcmp(last, "..") == 0) {
            if (next >= 0) {
                (void)close(next);
            }
            return LinkFollowed::cannot;
        }
        (void)close(folder.fd);
        folder.fd = next;
        std::memcpy(finalName, last, lastLength + 1);
        name = finalName;
    }
}

std::FILE* openForReadingInFolder(const Folder& folder, const char* name) {
    const int fd = openat(folder.fd, name, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    std::FILE* stream = fd >= 0 ? fdopen(fd, "rb") : nullptr;
    if (fd >= 0 && stream == nullptr) {
        (void)close(fd);
    }
    return stream;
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
// kill can leave behind, since it has no name until the run commits it. It
// gets its name through /proc; without /proc it never could.
std::FILE* createUnnamedFile(const Folder& folder, CreateError& error) {
    const int fd = openat(folder.fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = createErrorOf(errno);
        return nullptr;
    }
    if (access(procPathOf(fd, "").text, F_OK) != 0) {
        (void)close(fd);
        error = CreateError::unsupported;
        return nullptr;
    }
    std::FILE* stream = streamOfDescriptor(fd);
    error = stream != nullptr ? CreateError::none : CreateError::other;
    return stream;
}

std::FILE* createNamedFile(const Folder& folder, const char* name, bool, CreateError& error) {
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
    const bool linked =
        linkat(AT_FDCWD, procPathOf(file, "").text, folder.fd, name, AT_SYMLINK_FOLLOW) == 0;
    error = linked ? CreateError::none : createErrorOf(errno);
    return linked;
}

std::FILE* openInPlace(const Folder& folder, const char* name) {
    return streamOfDescriptor(openat(folder.fd, name, O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
}

// As the system checks a write: by the effective user, not the real one.
bool mayReplace(const Folder& folder, const char* name) {
    return faccessat(folder.fd, name, W_OK, AT_EACCESS) == 0;
}

// A folder held by its path alone can't be synced itself: its whole file
// system is, through the file.
bool syncFolder(const Folder& folder, int file) {
    if (fsync(folder.fd) == 0) {
        return true;
    }
    if (errno == EBADF) {
        return syncfs(file) == 0;
    }
    return cannotBeSynced(errno);
}

bool removeInFolder(const Folder& folder, const char* name) {
    return unlinkat(folder.fd, name, 0) == 0;
}

bool renameInFolder(const Folder& folder, const char* from, const char* to) {
    return renameat(folder.fd, from, folder.fd, to) == 0;
}
