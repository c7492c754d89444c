// Linux's access control lists and user attributes, read and written as the
// kernel stores them, in extended attributes: no libacl. What a list grants
// is worked out here, so that a copy that fails never leaves anyone more
// access than the old file gave.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "acl.h"
#include "files_linux.h"

namespace {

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

// Turns a folder's default list `acl` into the list a file created with
// `mode` gets, in place: the owner, the mask (the owning group where there is
// no mask) and others limited by mode's bits for each; named entries as they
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

// Room for one attribute's value and for a list of names: static, as the
// largest value the kernel allows is too large for a small stack.
unsigned char attributeValue[65536];
char attributeNames[8192];

// Reads `name` of the folder open on `fd` into attributeValue: its size, -1
// on failure with errno set. An O_PATH descriptor is read through /proc.
ssize_t folderAttribute(int fd, const char* name) {
    const ssize_t size = fgetxattr(fd, name, attributeValue, sizeof attributeValue);
    if (size >= 0 || errno != EBADF) {
        return size;
    }
    return getxattr(procPathOf(fd, "").text, name, attributeValue, sizeof attributeValue);
}

// The old file, for reading its attributes: by a descriptor of its own,
// which needs no /proc, else by its name through /proc and the held folder.
struct OldFile {
    int fd;
    ProcPath path;
};

OldFile openOldFile(int folderFd, const char* name, const FileInfo& old) {
    OldFile file = {
        openat(folderFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC),
        procPathOf(folderFd, name)};
    if (file.fd >= 0 && !sameFile(infoAt(file.fd, "", true), old)) {
        (void)close(file.fd);
        file.fd = -1;
    }
    return file;
}

void closeOldFile(const OldFile& file) {
    if (file.fd >= 0) {
        (void)close(file.fd);
    }
}

ssize_t listAttributes(const OldFile& file, char* names, std::size_t size) {
    return file.fd >= 0 ? flistxattr(file.fd, names, size)
                        : llistxattr(file.path.text, names, size);
}

ssize_t getAttribute(const OldFile& file, const char* name, void* value, std::size_t size) {
    return file.fd >= 0 ? fgetxattr(file.fd, name, value, size)
                        : lgetxattr(file.path.text, name, value, size);
}

// An access control list that can't be copied takes its named users and
// groups with it; then the group bits, which under the list were its mask,
// are cut to what the owning group had, so nobody gains. One that can't
// even be read is taken to have given the group nothing.
bool copyAttributes(int fd, const OldFile& old, mode_t mode, bool groupKept) {
    const ssize_t listed = listAttributes(old, attributeNames, sizeof attributeNames);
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
        const ssize_t got = getAttribute(old, name, attributeValue, sizeof attributeValue);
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

}  // namespace

// Where the folder's list can't be read, the file keeps what its creation
// gave it: the kernel applied that list then, within the 0600 asked.
bool inheritDefaultAcl(int fd, int folderFd, bool& inherited) {
    const ssize_t size = folderAttribute(folderFd, defaultAclName);
    inherited = true;
    if (size < 0 && errno != ENODATA && errno != ENOTSUP && errno != EOPNOTSUPP) {
        return true;
    }
    if (size > 0 && isAcl(attributeValue, static_cast<std::size_t>(size))) {
        const mode_t mode = inheritAcl(attributeValue, static_cast<std::size_t>(size), 0666);
        return fsetxattr(fd, accessAclName, attributeValue, static_cast<std::size_t>(size), 0) ==
                   0 ||
               setMode(fd, mode);
    }
    inherited = false;
    return true;
}

bool dropInheritedAcl(int fd) {
    return fremovexattr(fd, accessAclName) == 0 || errno == ENODATA || errno == ENOTSUP ||
           errno == EOPNOTSUPP;
}

bool copyAclAndAttributes(int fd, int folderFd, const char* name, const FileInfo& old, mode_t mode,
                          bool groupKept) {
    const OldFile file = openOldFile(folderFd, name, old);
    const bool copied = copyAttributes(fd, file, mode, groupKept);
    closeOldFile(file);
    return copied;
}
