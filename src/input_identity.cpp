// The input told apart from what a run writes: identity where the place
// shows it, lengths where they are true, the entries for a rename, and the
// bytes where nothing else decides.

#include "input_identity.h"

#include <cstdio>
#include <cstring>

namespace {

// What identity shows of writing to `file`, against the input's `input`:
// the input, another file (or nothing at all), undecided, or nothing known.
enum class ByIdentity : unsigned char { same, other, undecided, unknown };

ByIdentity byIdentity(const FileInfo& file, const FileInfo& input) {
    if (file.kind == FileKind::unknown || input.kind == FileKind::unknown) {
        return ByIdentity::unknown;
    }
    if (file.kind == FileKind::absent) {
        return ByIdentity::other;
    }
    if (sameFile(file, input)) {
        return ByIdentity::same;
    }
    // A view shows a regular file as a regular file: anything else is
    // another file, whatever the places.
    if (file.kind != FileKind::regular || input.kind != FileKind::regular) {
        return ByIdentity::other;
    }
    const bool ownIdentities =
        file.place == Place::ownIdentity && input.place == Place::ownIdentity;
    const bool oneOverlay = file.place == Place::overlay && input.place == Place::overlay &&
                            file.device == input.device;
    return file.identified && input.identified && (ownIdentities || oneOverlay)
               ? ByIdentity::other
               : ByIdentity::undecided;
}

// The reach that identity decides: unproven where it doesn't.
InputReach reachOf(ByIdentity found) {
    switch (found) {
        case ByIdentity::same:
            return InputReach::reached;
        case ByIdentity::other:
            return InputReach::spared;
        case ByIdentity::undecided:
        case ByIdentity::unknown:
            break;
    }
    return InputReach::unproven;
}

// True when `file`'s place shows the input's own inode number under another
// device: overlayfs shows a file of a layer so, bindfs its source's.
bool viewOfTheInput(const FileInfo& file, const FileInfo& input) {
    return file.identified && input.identified && file.inode == input.inode &&
           file.device != input.device;
}

// What the bytes show.
enum class ByBytes : unsigned char { differ, same, unproven };

// The two files' bytes, a block at a time; static, as too large for a small
// stack.
constexpr std::size_t blockSize = std::size_t{64} << 10;
unsigned char candidateBlock[blockSize];
unsigned char inputBlock[blockSize];

// Reads `candidate` and `input` side by side, each to its end: differ at the
// first byte that differs, or where one ends first and both lengths are true
// (`lengthsTrue`); same when both end together; unproven on a read error, or
// where a view's length may be stale and one ends first.
ByBytes compareBytes(std::FILE* candidate, std::FILE* input, bool lengthsTrue) {
    for (;;) {
        const std::size_t fromCandidate = std::fread(candidateBlock, 1, blockSize, candidate);
        const std::size_t fromInput = std::fread(inputBlock, 1, blockSize, input);
        if (std::ferror(candidate) != 0 || std::ferror(input) != 0) {
            return ByBytes::unproven;
        }
        const std::size_t both = fromCandidate < fromInput ? fromCandidate : fromInput;
        if (std::memcmp(candidateBlock, inputBlock, both) != 0) {
            return ByBytes::differ;
        }
        if (fromCandidate != fromInput) {
            return lengthsTrue ? ByBytes::differ : ByBytes::unproven;
        }
        if (fromCandidate < blockSize) {
            return ByBytes::same;
        }
    }
}

// The bytes of `candidate` (closed here; null: it couldn't be opened)
// against the input's, read again through its path, which must still reach
// the input. Lengths decide first where both are true.
ByBytes bytesOf(std::FILE* candidate, const Input& input) {
    if (candidate == nullptr) {
        return ByBytes::unproven;
    }
    std::FILE* const again = input.path != nullptr ? openForReading(input.path) : nullptr;
    ByBytes found = ByBytes::unproven;
    if (again != nullptr) {
        const FileInfo now = infoOfStream(again);
        const FileInfo file = infoOfStream(candidate);
        const bool lengthsTrue = file.place != Place::view && file.place != Place::notAsked &&
                                 now.place != Place::view && now.place != Place::notAsked;
        if (!sameFile(now, input.info) || file.kind != FileKind::regular) {
            found = ByBytes::unproven;
        } else if (lengthsTrue && file.size != now.size) {
            found = ByBytes::differ;
        } else {
            found = compareBytes(candidate, again, lengthsTrue);
        }
        (void)std::fclose(again);
    }
    (void)std::fclose(candidate);
    return found;
}

// Where identity can't decide: a byte that differs proves another file; the
// same bytes behind the input's inode number are a view of it.
InputReach reachByBytes(std::FILE* candidate, const FileInfo& file, const Input& input) {
    switch (bytesOf(candidate, input)) {
        case ByBytes::differ:
            return InputReach::spared;
        case ByBytes::same:
            return viewOfTheInput(file, input.info) ? InputReach::reached : InputReach::unproven;
        case ByBytes::unproven:
            break;
    }
    return InputReach::unproven;
}

// The input's own entry: the folder that holds the name it was reached by,
// links followed, and that name, as the system names the input opened again
// by its path (which must still reach it). Found once for the run.
enum class EntryState : unsigned char { notLooked, found, unknown };
EntryState entryState = EntryState::notLooked;
Folder inputFolder;
const NativeChar* inputName = nullptr;
NativeChar inputFinalName[256];

// Finds the input's entry; false where it can't be known.
bool findInputsEntry(const Input& input) {
    if (entryState == EntryState::notLooked) {
        entryState = EntryState::unknown;
        std::FILE* const again = input.path != nullptr ? openForReading(input.path) : nullptr;
        if (again != nullptr && sameFile(infoOfStream(again), input.info) &&
            openFolderOfStream(again, inputFolder, inputName, inputFinalName)) {
            entryState = EntryState::found;
        }
        if (again != nullptr) {
            (void)std::fclose(again);
        }
    }
    return entryState == EntryState::found;
}

constexpr NativeChar asciiFolded(NativeChar c) {
    return c >= 'A' && c <= 'Z' ? static_cast<NativeChar>(c - 'A' + 'a') : c;
}

// `name` with the case of each ASCII letter turned, into `out`; false when
// it doesn't fit.
template <std::size_t size>
bool caseTurned(const NativeChar* name, NativeChar (&out)[size]) {
    std::size_t at = 0;
    for (; name[at] != 0; ++at) {
        if (at + 1 >= size) {
            return false;
        }
        const NativeChar c = name[at];
        const NativeChar folded = asciiFolded(c);
        out[at] = folded != c            ? folded
                  : c >= 'a' && c <= 'z' ? static_cast<NativeChar>(c - 'a' + 'A')
                                         : c;
    }
    out[at] = 0;
    return true;
}

bool sameName(const NativeChar* a, const NativeChar* b, bool caseBlind) {
    for (; *a != 0 && *b != 0; ++a, ++b) {
        if (*a != *b && (!caseBlind || asciiFolded(*a) != asciiFolded(*b))) {
            return false;
        }
    }
    return *a == *b;
}

// True when a case-blind folder may still take `name` for another spelling
// of a name that differs from it in ASCII case-folding: one with a letter
// outside ASCII, whose folding this can't know, or a short name's tilde
// (FAT's FIRMWA~1.BIN).
bool mayAliasOtherwise(const NativeChar* name) {
    for (; *name != 0; ++name) {
        if (*name == '~' || static_cast<unsigned long>(*name) >= 0x80) {
            return true;
        }
    }
    return false;
}

// What the entries show of a rename over `name` in `folder`, `fresh` being
// the run's own new name there.
InputReach reachByEntries(const NativeChar* name, const NativeChar* fresh, const Input& input) {
    if (!findInputsEntry(input)) {
        return InputReach::unproven;
    }
    const FileInfo there = infoInFolder(inputFolder, fresh, false);
    if (there.kind == FileKind::absent) {
        return InputReach::spared;  // another folder
    }
    if (there.kind != FileKind::regular) {
        return InputReach::unproven;
    }
    // One folder, however each was reached: its case rule decides.
    if (sameName(name, inputName, false)) {
        return InputReach::reached;
    }
    NativeChar turned[256];
    const FileInfo otherCase = caseTurned(fresh, turned) ? infoInFolder(inputFolder, turned, false)
                                                         : FileInfo{FileKind::unknown};
    if (otherCase.kind == FileKind::absent) {
        return InputReach::spared;  // case counts: two names, two entries
    }
    if (otherCase.kind != FileKind::regular) {
        return InputReach::unproven;
    }
    if (sameName(name, inputName, true)) {
        return InputReach::reached;
    }
    return mayAliasOtherwise(name) || mayAliasOtherwise(inputName) ? InputReach::unproven
                                                                   : InputReach::spared;
}

}  // namespace

InputReach streamReach(std::FILE* stream, const FileInfo& file, const Input& input) {
    const ByIdentity found = byIdentity(file, input.info);
    if (found != ByIdentity::undecided || input.path == nullptr) {
        return reachOf(found);
    }
    return reachByBytes(reopenForReading(stream), file, input);
}

InputReach inPlaceReach(const Folder& folder, const NativeChar* name, const FileInfo& target,
                        const Input& input) {
    const ByIdentity found = byIdentity(target, input.info);
    if (found != ByIdentity::undecided) {
        return reachOf(found);
    }
    return reachByBytes(openForReadingInFolder(folder, name), target, input);
}

InputReach renameReachByIdentity(const FileInfo& target, const Input& input) {
    return reachOf(byIdentity(target, input.info));
}

// A view of the input in another folder is left as the input is: its bytes
// are read only where its place shows the input's inode number.
InputReach renameReach(const Folder& folder, const NativeChar* name, const FileInfo& target,
                       const NativeChar* fresh, const Input& input) {
    const InputReach byEntries = reachByEntries(name, fresh, input);
    if (byEntries == InputReach::reached) {
        return InputReach::reached;
    }
    if (byEntries == InputReach::spared && !viewOfTheInput(target, input.info)) {
        return InputReach::spared;
    }
    const InputReach byBytes = reachByBytes(openForReadingInFolder(folder, name), target, input);
    return byEntries == InputReach::spared && byBytes != InputReach::reached ? InputReach::spared
                                                                             : byBytes;
}
