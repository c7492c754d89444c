// The output's folder as Linux holds it (folders.h's Folder): a descriptor,
// which every name is looked up relative to.
#pragma once

struct Folder {
    int fd = -1;
    int linksLeft = 0;  // symbolic links that may still be followed for the output's path
};
