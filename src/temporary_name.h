// The hidden name a new output has while it is written, where it can't have
// none: made from the output's name and random letters, so that nobody can
// guess it and plant something there first.
#pragma once

#include <cstddef>

#include "files.h"

// A dot, at most 128 characters of the output's name (so that the whole
// stays within the 255 a file system allows for one name), ".korvane-" and
// 16 random letters and digits.
constexpr std::size_t longestKeptName = 128;
constexpr std::size_t temporaryNameMark = sizeof ".korvane-" - 1;
constexpr std::size_t randomLetters = 16;  // 5 bits each
struct TemporaryName {
    NativeChar text[1 + longestKeptName + temporaryNameMark + randomLetters + 1];
};
static_assert(sizeof TemporaryName::text / sizeof(NativeChar) - 1 <= 255, "one name's length");

// Makes `made` a fresh temporary name for the output named `name`, with 80
// random bits. A name cut within a UTF-16 surrogate pair keeps neither half.
// Each call draws new bits.
void makeTemporaryName(const NativeChar* name, TemporaryName& made);
