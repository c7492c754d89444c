// The output's folder as Windows holds it (folders.h's Folder): its part of
// the path, names joined to it, and handles of it and of the folders above
// it, which keep them where they are.
#pragma once

#include <cstddef>

struct Folder {
    wchar_t path[32768] = {};  // the folder's part of the path, separator included
    std::size_t length = 0;
    wchar_t name[256] = {};  // the last name, as the system takes it, where that differs
    void* handle = nullptr;  // held without delete sharing: nobody renames or moves it
    void* above[256] = {};   // the folders above it, held the same way, nearest the root first
    std::size_t heldAbove = 0;
};
