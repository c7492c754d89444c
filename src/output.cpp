// The output's life, as git's tempfile.c keeps a temporary file's: one set of
// state, `output` (output_state.h), that the run and the clean-up of an
// ending signal both read; this file writes, commits and abandons it, and
// cleans it up on a signal, output_open.cpp opens it. Its states:
//
//   not open         before openOutput, after a commit or an abandon; a
//                    temporary name may still be held while a new file is
//                    being created or named (`temporaryNamed`)
//   open, inPlace    the path's own file (or device, FIFO, link target) is
//                    being written; `written` describes it; a failure
//                    empties it
//   open, ownDescriptor
//                    the file, pipe or socket of one of this process's own
//                    descriptors (standard output, standard error, /dev/fd/N)
//                    is being written through it, after its first `start`
//                    bytes, which a failure keeps; it cuts the file back to
//                    them, and its position too where it doesn't append,
//                    only when the run began at its end (`own.atEnd`) and
//                    nothing but this run has written since
//   open, unnamed    a new file without a name is being written; the commit
//                    names it
//   open, named      a new file is being written under `temporaryName`; the
//                    commit renames it
//
// `temporaryNamed` is set while `temporaryName` names a file of this run:
// from the creation of a named file, or the link of an unnamed one, to its
// rename or removal; `probeNamed` while `probeName` names the empty file
// that shows, before an unnamed file is written, where the output's folder
// is seen from. All of it changes only while the clean-up is held, so
// that an ending signal finds it whole.

#include "output.h"

#include <atomic>
#include <cstddef>

#include "folders.h"
#include "output_state.h"
#include "permissions.h"
#include "signals.h"
#include "temporary_name.h"

OutputState output = {};  // initialised as the program loads: no start-up code

bool writesInPlace() {
    return output.open && (output.route == Route::inPlace || output.route == Route::ownDescriptor);
}

bool writesNewFile() {
    return output.open && (output.route == Route::unnamed || output.route == Route::named);
}

void startOutput(Route route, std::FILE* stream, unsigned long long start) {
    output.open = true;
    output.route = route;
    output.stream = stream;
    output.handle = handleOf(stream);
    output.start = start;
    output.bytesWritten = 0;
    output.bytesInFlight = 0;
}

namespace {

// Removes the file under the temporary name, if this run holds one. Safe in
// a signal handler.
void removeTemporary() {
    if (output.temporaryNamed) {
        (void)removeOpenFile(output.temporaryHandle, output.folder, output.temporaryName.text);
        output.temporaryNamed = false;
    }
}

// Undoes what was written in place through `handle`. A regular file is
// emptied and, when the path still names it alone, removed; an own
// descriptor's file is cut back to where the run began, and its position
// with it (shared with whoever handed the descriptor over, whose next write
// then leaves no hole), but only when that was its end and nothing but this
// run has written since: bytes that another program appended, or that this
// run wrote over, are not this run's to take. Safe in a signal handler.
void undoWrittenInPlace(FileHandle handle) {
    if (output.written.kind != FileKind::regular) {
        return;  // a device or a pipe is left as it is
    }
    if (output.route == Route::ownDescriptor) {
        // Nothing after this run's last byte (where its handle stands, which
        // only its own writes move), and nothing between its first and last
        // but its own: a signal finds a write either not begun or returned.
        const unsigned long long start = output.own.start;
        unsigned long long size = 0, end = 0;
        if (output.own.atEnd && sizeOfFile(handle, size) && positionOf(handle, end) &&
            size == end && end >= start + output.bytesWritten &&
            end <= start + output.bytesWritten + output.bytesInFlight &&
            truncateTo(handle, start) && !output.own.appends) {
            (void)moveTo(handle, start);
        }
        return;
    }
    (void)truncateTo(handle, 0);
    const FileInfo now = infoInFolder(output.folder, output.name, false);
    if (now.kind == FileKind::regular && now.links == 1 && sameFile(now, output.written)) {
        (void)removeInFolder(output.folder, output.name);
    }
}

// Runs in a signal handler (or on Windows' console thread).
void undoOutputOnSignal() {
    removeCheckNames();
    if (output.probeNamed) {
        (void)removeInFolder(output.folder, output.probeName.text);
    }
    removeTemporary();
    if (writesInPlace()) {
        undoWrittenInPlace(output.handle);
    }
}

// Gives the new file, closed but still open on `kept`, the output's name:
// an unnamed file for a new output in one step, else under a temporary name
// renamed over the output, if the output's name still holds nothing or a
// regular file. Then makes the name durable. Runs with the clean-up held.
bool nameNewFile(FileHandle kept) {
    CreateError error = CreateError::none;
    const bool unnamed = output.route == Route::unnamed;
    if (unnamed && output.replaced.kind == FileKind::absent) {
        if (linkInFolder(kept, output.folder, output.name, error)) {
            return syncFolder(output.folder, kept);
        }
        if (error != CreateError::taken || infoOfFolder(output.folder).appendOnly) {
            return false;
        }
        // Something took the name meanwhile: replace it as any other output.
    }
    // What the name holds is looked at first, so that an unnamed file's
    // temporary name, which SIGKILL could leave behind, lives for the link
    // and the rename alone. A name taken since it was found empty is
    // replaced as any output, unless another user may have planted it.
    const FileInfo now = infoInFolder(output.folder, output.name, false);
    if (now.kind != FileKind::absent && now.kind != FileKind::regular) {
        removeTemporary();
        return false;
    }
    if (now.kind == FileKind::regular && plantedByAnotherUser(output.folder, now)) {
        removeTemporary();
        return false;
    }
    if (unnamed && !takeATemporaryName(output.temporaryName, error, [&] {
            output.temporaryNamed =
                linkInFolder(kept, output.folder, output.temporaryName.text, error);
            return output.temporaryNamed;
        })) {
        return false;
    }
    const bool renamed =
        renameOpenFile(kept, output.folder, output.temporaryName.text, output.name);
    if (renamed) {
        output.temporaryNamed = false;
    }
    removeTemporary();
    return renamed && syncFolder(output.folder, kept);
}

}  // namespace

bool setCleanUp() {
    if (!output.cleanUpSet) {
        output.cleanUpSet = catchEndingSignals(undoOutputOnSignal);
    }
    return output.cleanUpSet;
}

// The bytes are in flight from before the write to after it, so that a
// clean-up finds them counted however far it got. A write smaller than a
// page is left to the sync: sent on its own, its page would go to the disk
// twice.
bool writeOutput(const void* bytes, std::size_t size) {
    constexpr std::size_t page = 4096;
    if (!output.open) {
        return false;
    }
    const unsigned long long at = output.start + output.bytesWritten;
    output.bytesInFlight = size;
    if (!writeBytes(output.stream, bytes, size)) {
        return false;  // still in flight: some of it may be in the file
    }
    output.bytesWritten += size;
    std::atomic_signal_fence(std::memory_order_seq_cst);  // counted before no longer in flight
    output.bytesInFlight = 0;
    if (size >= page) {
        startWriteBack(output.stream, at, size);
    }
    return true;
}

bool commitOutput() {
    if (!output.open) {
        return false;
    }
    const bool newFile = writesNewFile();
    unsigned long long size = 0;
    const bool sized =
        !newFile ||
        (sizeOfFile(output.handle, size) &&
         (size == output.bytesWritten || truncateTo(output.handle, output.bytesWritten)));
    // A new output's unnamed file has had what a new file gets since it was
    // made; anything else takes it now.
    const bool givenAtCreation =
        output.route == Route::unnamed && output.replaced.kind == FileKind::absent;
    if (!sized ||
        (newFile && !givenAtCreation &&
         !carryOver(output.stream, output.replaced, output.folder, output.name)) ||
        !syncToDisk(output.stream)) {
        abandonOutput();
        return false;
    }
    // A second handle keeps the file while the stream's close is checked: to
    // name a new file, or to empty one written in place whose close failed.
    const FileHandle kept = duplicateHandle(output.handle);
    if (!isValidHandle(kept)) {
        abandonOutput();
        return false;
    }
    // From the close on, the clean-up is held; once the file is complete and
    // named it stays held, so that no signal can make the run end otherwise
    // than as it has succeeded.
    holdCleanUp();
    output.temporaryHandle = kept;
    bool done = std::fclose(output.stream) == 0;
    output.stream = nullptr;
    if (newFile) {
        done = done && nameNewFile(kept);
        removeTemporary();  // a named file whose close failed
    } else if (!done) {
        undoWrittenInPlace(kept);
    }
    output.open = false;
    closeHandle(kept);
    if (!done) {
        releaseCleanUp();
    }
    return done;
}

// The temporary file goes through its handle, before the close ends it.
void abandonOutput() {
    holdCleanUp();
    if (writesInPlace()) {
        undoWrittenInPlace(output.handle);
    }
    removeTemporary();
    if (output.open) {
        (void)std::fclose(output.stream);
        output.stream = nullptr;
        output.open = false;
    }
    releaseCleanUp();
}
