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

// At most this many symbolic links for one path, as the kernel follows.
constexpr int mostLinks = 40;
// Linux's PATH_MAX: the longest path, and the longest link's target.
constexpr std::size_t longestPath = 4096;

// True when `existing`, a name in the folder `folder` describes, may have
// been put there by another user (plantedByAnotherUser's rule). A folder
// that can't be looked at counts as shared and sticky.
bool plantedIn(const FileInfo& folder, const FileInfo& existing) {
    if (existing.kind == FileKind::absent) {
        return false;
    }
    const unsigned long long me = geteuid();
    if (folder.kind == FileKind::unknown || existing.kind == FileKind::unknown) {
        return existing.kind == FileKind::unknown || existing.owner != me;
    }
    const bool sharedSticky =
        (folder.mode & S_ISVTX) != 0 && (folder.mode & (S_IWGRP | S_IWOTH)) != 0;
    return sharedSticky && existing.owner != me && existing.owner != folder.owner;
}

// What stepping through one symbolic link found.
enum class LinkStep : unsigned char {
    target,  // its target, read
    proc,    // one of /proc's links to an open file, the kernel's to follow
    cannot,  // no links left, another user's in a shared sticky folder, a folder
             // that can't be asked whether it is /proc's, a target that can't be read
};

// Steps through the link `link` describes, `name` in the folder open on
// `folder`, as the kernel would, but looking at it first: counts it off
// `linksLeft`, refuses one another user planted in a shared sticky folder
// (plantedIn), and reads its target, `size` bytes, into `target` (a zero
// after them), or reports one of /proc's.
LinkStep stepThroughLink(int folder, const char* name, const FileInfo& link, int& linksLeft,
                         char (&target)[longestPath], std::size_t& size) {
    bool proc = false;
    if (linksLeft == 0 || plantedIn(infoAt(folder, "", true), link) || !onProc(folder, proc)) {
        return LinkStep::cannot;
    }
    --linksLeft;
    if (proc) {
        return LinkStep::proc;
    }
    const ssize_t got = readlinkat(folder, name, target, sizeof target);
    size = static_cast<std::size_t>(got);
    if (got <= 0 || size >= sizeof target) {
        return LinkStep::cannot;
    }
    target[size] = '\0';
    return LinkStep::target;
}

// Follows the first `length` bytes of `path`, a path of folders, from the
// folder open on `start` (AT_FDCWD: the working folder) or from the root,
// one name at a time as the kernel would, but looking at each symbolic link
// before it is followed: none that another user planted in a shared sticky
// folder (plantedIn), and no more than `linksLeft`, counted down, in all;
// /proc's links to open files are the kernel's to follow. Returns an O_PATH
// descriptor of the folder reached, or -1.
int walkTo(int start, const char* path, std::size_t length, int& linksLeft) {
    char pending[2 * longestPath];  // what is left to walk, a link's target in front
    if (length >= sizeof pending) {
        return -1;
    }
    std::memcpy(pending, path, length);
    std::size_t at = 0;
    std::size_t end = length;
    constexpr int asFolder = O_PATH | O_DIRECTORY | O_CLOEXEC;
    int folder = openat(length > 0 && path[0] == '/' ? AT_FDCWD : start,
                        length > 0 && path[0] == '/' ? "/" : ".", asFolder);
    while (folder >= 0) {
        while (at < end && pending[at] == '/') {
            ++at;
        }
        if (at == end) {
            return folder;
        }
        std::size_t nameEnd = at;
        while (nameEnd < end && pending[nameEnd] != '/') {
            ++nameEnd;
        }
        char name[256];
        if (nameEnd - at >= sizeof name) {
            break;
        }
        std::memcpy(name, pending + at, nameEnd - at);
        name[nameEnd - at] = '\0';
        at = nameEnd;
        if (std::strcmp(name, ".") == 0) {
            continue;
        }
        const FileInfo found = infoAt(folder, name, false);
        int next = -1;
        if (found.kind == FileKind::directory) {  // ".." too: the kernel's own
            next = openat(folder, name, asFolder | O_NOFOLLOW);
        } else if (found.kind == FileKind::link) {
            char target[longestPath];
            std::size_t size = 0;
            const LinkStep step = stepThroughLink(folder, name, found, linksLeft, target, size);
            if (step == LinkStep::cannot || size + 1 + (end - at) > sizeof pending) {
                break;
            }
            if (step == LinkStep::proc) {
                next = openat(folder, name, asFolder);
            } else {
                // The target, then what was left after the link's name.
                std::memmove(pending + size + 1, pending + at, end - at);
                std::memcpy(pending, target, size);
                pending[size] = '/';
                end = size + 1 + (end - at);
                at = 0;
                next = target[0] == '/' ? openat(AT_FDCWD, "/", asFolder) : dup(folder);
            }
        }
        (void)close(folder);
        folder = next;
    }
    if (folder >= 0) {
        (void)close(folder);
    }
    return -1;
}

// The folder reached at `reached` (an O_PATH descriptor, closed here), held
// open for reading where the folder gives that, so that it can be synced; a
// folder this user may only search is held by its path alone.
int held(int reached) {
    if (reached < 0) {
        return -1;
    }
    const int readable = openat(reached, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (readable < 0) {
        return reached;
    }
    (void)close(reached);
    return readable;
}

// Where the last name of `path` (its first `length` bytes) begins.
std::size_t nameStartOf(const char* path, std::size_t length) {
    std::size_t nameStart = 0;
    for (std::size_t at = 0; at < length; ++at) {
        nameStart = path[at] == '/' ? at + 1 : nameStart;
    }
    return nameStart;
}

}  // namespace

bool openFolderOf(const char* path, Folder& folder, const char*& name) {
    const std::size_t length = std::strlen(path);
    const std::size_t nameStart = nameStartOf(path, length);
    name = path + nameStart;
    folder.linksLeft = mostLinks;
    if (nameStart == length || nameStart + 2 > longestPath) {
        return false;  // no name, or a folder part longer than any path
    }
    folder.fd = held(walkTo(AT_FDCWD, path, nameStart, folder.linksLeft));
    return folder.fd >= 0;
}

// /proc's link to a descriptor reads as the path of the name the file was
// reached by, however it was opened ("/dev/stdin", a link).
bool openFolderOfStream(std::FILE* stream, Folder& folder, const char*& name,
                        char (&finalName)[256]) {
    char path[longestPath];
    const ssize_t got = readlink(procPathOf(fileno(stream), "").text, path, sizeof path);
    const auto length = static_cast<std::size_t>(got);
    if (got <= 0 || length >= sizeof path || path[0] != '/') {
        return false;
    }
    path[length] = '\0';
    const char* last = nullptr;
    if (!openFolderOf(path, folder, last)) {
        return false;
    }
    const std::size_t lastLength = length - static_cast<std::size_t>(last - path);
    if (lastLength >= sizeof finalName) {
        (void)close(folder.fd);
        folder.fd = -1;
        return false;
    }
    std::memcpy(finalName, last, lastLength + 1);
    name = finalName;
    return true;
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

// Looked at through an O_PATH descriptor of its own, which needs no right to
// read it: a name that reaches nothing (a link to nowhere, or in a loop) is
// absent.
FileInfo targetInFolder(const Folder& folder, const char* name) {
    const int fd = openat(folder.fd, name, O_PATH | O_CLOEXEC);
    if (fd < 0) {
        FileInfo nothing;
        nothing.kind = errno == ENOENT || errno == ELOOP || errno == ENOTDIR ? FileKind::absent
                                                                             : FileKind::unknown;
        return nothing;
    }
    FileInfo info = infoAt(fd, "", true);
    if (info.kind == FileKind::regular) {
        info.place = placeOf(fd);
    }
    (void)close(fd);
    return info;
}

// A folder that can't be looked at may be.
bool sharedWithOthers(const Folder& folder) {
    const FileInfo info = infoOfFolder(folder);
    return info.kind == FileKind::unknown || (info.mode & (S_IWGRP | S_IWOTH)) != 0;
}

// As the kernel follows links for an open, every link looked at first (see
// walkTo), the count going on from the output's own path.
LinkFollowed followLinks(Folder& folder, const char*& name, char (&finalName)[256]) {
    for (;;) {
        const FileInfo link = infoAt(folder.fd, name, false);
        if (link.kind == FileKind::unknown) {
            return LinkFollowed::cannot;
        }
        if (link.kind != FileKind::link) {
            return LinkFollowed::followed;
        }
        char target[longestPath];
        std::size_t length = 0;
        switch (stepThroughLink(folder.fd, name, link, folder.linksLeft, target, length)) {
            case LinkStep::cannot:
                return LinkFollowed::cannot;
            case LinkStep::proc:
                return LinkFollowed::notHere;
            case LinkStep::target:
                break;
        }
        const std::size_t nameStart = nameStartOf(target, length);
        const char* const last = target + nameStart;
        const std::size_t lastLength = length - nameStart;
        if (lastLength == 0 || lastLength >= sizeof finalName || std::strcmp(last, ".") == 0 ||
            std::strcmp(last, "..") == 0) {
            return LinkFollowed::cannot;
        }
        const int next = held(walkTo(folder.fd, target, nameStart, folder.linksLeft));
        if (next < 0) {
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
    return existing.kind != FileKind::absent && plantedIn(infoOfFolder(folder), existing);
}

// The descriptor's name, as /proc shows it, must still name its file: a file
// removed since, or one reached otherwise, counts as not found.
bool ownFilePlantedByAnotherUser(std::FILE* stream, const FileInfo& file) {
    if (file.owner == geteuid()) {
        return false;
    }
    Folder folder;
    const char* name = nullptr;
    char finalName[256];
    if (!openFolderOfStream(stream, folder, name, finalName)) {
        return true;
    }
    const FileInfo named = infoAt(folder.fd, name, false);
    const bool planted = !sameFile(named, file) || plantedByAnotherUser(folder, named);
    (void)close(folder.fd);
    return planted;
}

// In a sticky folder the kernel lets a name be replaced or removed only by
// the owner of the file or of the folder, or by a process that may override
// file ownership (root, here; another such process is refused too early
// rather than too late).
bool mayRenameOver(const Folder& folder, const FileInfo& existing) {
    const FileInfo info = infoOfFolder(folder);
    if (info.kind == FileKind::unknown) {
        return false;
    }
    const unsigned long long me = geteuid();
    return (info.mode & S_ISVTX) == 0 || me == 0 || existing.owner == me || info.owner == me;
}

// /proc/self/fd, and /proc/thread-self/fd, are folders of this process's
// own descriptors by name: 1 there is standard output, whatever it is.
bool namesOwnDescriptor(const Folder& folder, const char* name, int& descriptor) {
    int number = 0;
    std::size_t at = 0;
    for (; name[at] >= '0' && name[at] <= '9' && at < 9; ++at) {
        number = 10 * number + (name[at] - '0');
    }
    if (at == 0 || name[at] != '\0' || fcntl(number, F_GETFD) < 0) {
        return false;
    }
    const FileInfo here = infoOfFolder(folder);
    constexpr const char* ownFolders[] = {"/proc/self/fd", "/proc/thread-self/fd"};
    for (const char* own : ownFolders) {
        if (sameFile(here, infoAt(AT_FDCWD, own, true))) {
            descriptor = number;
            return true;
        }
    }
    return false;
}

// Where the file system has them (ext4, tmpfs, xfs, btrfs): a file that no
// kill can leave behind, since it has no name until the run commits it. It
// gets its name through /proc; without /proc it never could.
std::FILE* createUnnamedFile(const Folder& folder, bool newOutput, CreateError& error) {
    const int fd =
        openat(folder.fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, newOutput ? 0666 : 0600);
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

// By the descriptor itself where the kernel lets this user (root, or any
// user from Linux 6.10 on), else through /proc, which createUnnamedFile
// made sure of.
bool linkInFolder(int file, const Folder& folder, const char* name, CreateError& error) {
    bool linked = linkat(file, "", folder.fd, name, AT_EMPTY_PATH) == 0;
    if (!linked && errno != EEXIST) {
        linked =
            linkat(AT_FDCWD, procPathOf(file, "").text, folder.fd, name, AT_SYMLINK_FOLLOW) == 0;
    }
    error = linked ? CreateError::none : createErrorOf(errno);
    return linked;
}

std::FILE* openInPlace(const Folder& folder, const char* name) {
    return streamOfDescriptor(openat(folder.fd, name, O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
}

// As the system checks a write: by the effective user, not the real one.
bool mayReplace(const Folder& folder, const char* name, bool (*)()) {
    return faccessat(folder.fd, name, W_OK, AT_EACCESS) == 0;
}

// mayReplace makes no names here.
void removeCheckNames() {}

void removeLeftoversOf(const Folder&, const char*) {}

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

// Points `file` at the null device: its file is closed, the descriptor
// stays valid, so that whoever closes it later closes the null device.
// Safe in a signal handler.
bool letGoOf(int file) {
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null < 0) {
        return false;
    }
    const bool moved = dup3(null, file, O_CLOEXEC) == file;
    (void)close(null);
    return moved;
}

// Some file systems (SMB through a FUSE client) refuse with EBUSY to remove
// or rename a file that is still open: they get it closed first.
bool removeOpenFile(int file, const Folder& folder, const char* name) {
    if (removeInFolder(folder, name)) {
        return true;
    }
    return errno == EBUSY && file >= 0 && letGoOf(file) && removeInFolder(folder, name);
}

bool renameOpenFile(int file, const Folder& folder, const char* from, const char* to) {
    if (renameat(folder.fd, from, folder.fd, to) == 0) {
        return true;
    }
    return errno == EBUSY && file >= 0 && letGoOf(file) &&
           renameat(folder.fd, from, folder.fd, to) == 0;
}
