// Systems whose access control lists korvane doesn't know: the mode bits,
// owner and group that permissions_posix.cpp carries over are all there is.

#include "acl.h"

bool inheritDefaultAcl(int, int, bool& inherited) {
    inherited = false;
    return true;
}

void dropInheritedAcl(int) {}

bool copyAclAndAttributes(int, int, const char*, const FileInfo&, mode_t, bool) {
    return true;
}
