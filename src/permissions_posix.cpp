// Permissions on POSIX systems: owner, group and mode bits carried over by
// the new file's descriptor, before it has a name; access control lists and
// attributes through acl.h.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "acl.h"
#include "permissions.h"

namespace {

// True for the errors with which a file system says it keeps no permissions
// per file, or none that this user may set (FAT, exFAT, many FUSE mounts).
bool noPermissionsHere(int error) {
    return error == EPERM || error == ENOSYS || error == ENOTSUP || error == EOPNOTSUPP;
}

mode_t currentUmask() {
    const mode_t mask = umask(0);
    (void)umask(mask);
    return mask;
}

}  // namespace

// Execute bits, which a FAT mount shows on every file, don't count.
bool setMode(int fd, mode_t mode) {
    if (fchmod(fd, mode) == 0) {
        return true;
    }
    struct stat now = {};
    return noPermissionsHere(errno) && fstat(fd, &now) == 0 && (now.st_mode & 0666 & ~mode) == 0;
}

// Owner and group first, both together, else the group alone, since a change
// of owner clears the set-ID bits; then the mode, then the attributes.
bool carryOver(std::FILE* stream, const FileInfo& old, const Folder& folder, const char* name) {
    const int fd = fileno(stream);
    if (old.kind == FileKind::absent) {
        bool inherited = false;
        const bool given = inheritDefaultAcl(fd, folder.fd, inherited);
        return inherited ? given : setMode(fd, 0666 & ~currentUmask());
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
    const bool groupKept = now.st_gid == group;
    if (!groupKept) {
        mode &= static_cast<mode_t>(~S_IRWXG);
    }
    // A list inherited from the folder's default one, which old did not
    // have, goes: the file gets old's, or none.
    dropInheritedAcl(fd);
    return setMode(fd, mode) && copyAclAndAttributes(fd, folder.fd, name, old, mode, groupKept);
}
