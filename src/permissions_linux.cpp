// Permissions on Linux: owner, group and mode bits carried over by the new
// file's descriptor, before it has a name; access control lists and
// attributes through acl.h.

#include <sys/stat.h>
#include <unistd.h>

#include "acl.h"
#include "files_linux.h"
#include "permissions.h"

namespace {

mode_t currentUmask() {
    const mode_t mask = umask(0);
    (void)umask(mask);
    return mask;
}

}  // namespace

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
    return dropInheritedAcl(fd) && setMode(fd, mode) &&
           copyAclAndAttributes(fd, folder.fd, name, old, mode, groupKept);
}
