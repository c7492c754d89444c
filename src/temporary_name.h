// The hidden name a new output has while it is written, where it can't have
// none: made from the output's name and random letters, so that nobody can
// guess it and plant something there first.
#pragma once

#include <cstddef>

#include "files.h"

// A dot, at most 128 characters of the output's name (so that the whole
// stays within the 255 a file system allows for one name), korvane's name
// and 16 random letters and digits.
constexpr std::size_t longestKeptName = 128;
struct TemporaryName {
    NativeChar text[1 + longestKeptName + 1 + 9 + 16 + 1];
};

// Makes `made` a fresh temporary name for the output named `name`, with 80
// random bits. A name cut within a UTF-16 surrogate pair keeps neither half.
void makeTemporaryName(const NativeChar* name, TemporaryName& made);
