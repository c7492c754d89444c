// korvane: prepare a file by putting an 8-byte password field and the
// CRC-16/XMODEM of the file's contents in front of them.
//
//   korvane <password> <input_file> <output_file>
//
// This file is the road of a run (main), the CRC (addCrc over crc16Table,
// the lanes that run it a block at a time, and the use of a carry-less fold
// where the processor has one), the two passes and the messages. It is
// korvane-prepare too, the same road with the password kept in a file: the
// command line and where the password comes from are command_line.h's, one
// file for each program. The output's life is output.h's; the system's files
// and folders are files.h's and folders.h's, the password password.h's and
// the signals signals.h's; the change check is change_digest.h's, the folds
// crc16_fold.h's; which writes could reach the input input_identity.h's.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "change_digest.h"
#include "command_line.h"
#include "crc16_fold.h"
#include "crc16_math.h"
#include "files.h"
#include "input_identity.h"
#include "output.h"
#include "password.h"
#include "prepared_file.h"
#include "program.h"
#include "signals.h"

namespace {

// Exit statuses; each failure has its own.
enum Status : unsigned char {
    statusSuccess = 0,
    statusUsage = 1,
    statusSameFile = 2,
    statusCannotOpenInput = 3,
    statusCannotCreateOutput = 4,
    statusReadError = 5,
    statusWriteError = 6,
    statusInputChanged = 7,
};

// The one message of each status, by status.
constexpr const char* statusMessages[] = {
    "File preparation completed with success",
    "ERROR: too few arguments\nUsage: korvane <password> <input_file> <output_file>",
    "ERROR: input and output files must be different",
    "ERROR: can't open the input file",
    "ERROR: can't create the output file",
    "ERROR: can't read the input file",
    "ERROR: can't write the output file",
    "ERROR: the input file changed while it was being prepared",
};
static_assert(sizeof statusMessages / sizeof statusMessages[0] == statusInputChanged + 1,
              "one message for each status");

using PasswordField = std::array<char, passwordFieldSize>;

// One block per read and write, set by the build for the tests' boundary
// cases too: large enough that the cost of each call is lost in the copying,
// small enough that memory stays flat and small (bench/run measures both).
constexpr std::size_t bufferSize = KORVANE_BLOCK_SIZE;
static_assert(bufferSize % digestBlockSize == 0, "both passes must cut the input alike");

// Returns the 256-entry table of CRC-16 with polynomial 0x1021, taken most
// significant bit first; evaluated at compile time.
constexpr std::array<std::uint16_t, 256> makeCrc16Table() {
    std::array<std::uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned reg = i << 8;
        for (int bit = 0; bit < 8; ++bit) {
            reg = (reg & 0x8000U) != 0 ? (reg << 1) ^ crc16Polynomial : reg << 1;
        }
        table[i] = static_cast<std::uint16_t>(reg & 0xFFFFU);
    }
    return table;
}

constexpr std::array<std::uint16_t, 256> crc16Table = makeCrc16Table();

static_assert(crc16Table[0] == 0x0000 && crc16Table[1] == 0x1021 && crc16Table[2] == 0x2042 &&
              crc16Table[3] == 0x3063 && crc16Table[255] == 0x1EF0);

// Returns the running CRC-16 `crc` updated with one more input byte: the table
// entry for the CRC's high byte XOR the input byte, XOR the CRC shifted left by
// eight bits. Pure; no bits above the low 16 survive into the result.
//
// The index is formed as (crc ^ byte << 8) >> 8, which equals
// (crc >> 8) ^ byte: written so, compilers keep it in full-width registers
// instead of emitting byte operations and an extra zero-extension on the
// chain from one byte's lookup to the next, which bounds the whole run's speed.
constexpr std::uint16_t addCrc(std::uint8_t byte, std::uint16_t crc) {
    const std::uint32_t index = (crc ^ (std::uint32_t{byte} << 8)) >> 8;
    return static_cast<std::uint16_t>(crc16Table[index] ^ (std::uint32_t{crc} << 8));
}

// Returns the CRC of `text` from a zero start, one addCrc per byte.
constexpr std::uint16_t crcOfText(std::string_view text) {
    std::uint16_t crc = 0;
    for (char c : text) {
        crc = addCrc(static_cast<std::uint8_t>(c), crc);
    }
    return crc;
}

static_assert(crcOfText("123456789") == 0x31C3);  // the catalogued check value

// The check value again, as two parts folded together.
static_assert((multiplyModPolynomial(crcOfText("1234"), shiftFactor(5)) ^ crcOfText("56789")) ==
              0x31C3);

constexpr std::size_t crcLanes = 8;

// Returns the CRC extended by `size` bytes by the table alone. Cut into
// crcLanes equal lanes, the block's CRC runs as that many chains that the
// core overlaps, instead of one chain at the latency of a table lookup; each
// lane's CRC runs from zero through addCrc, and the lanes are then folded
// into the running CRC in order by shiftFactor. The bytes past the last whole
// lane go through addCrc one at a time. The lanes are full-width integers: in
// 16- or 32-bit ones the compiler packs them into one vector register and
// loses most of the gain.
std::uint16_t addCrcOfLanes(std::uint16_t crc, const unsigned char* bytes, std::size_t size) {
    const std::size_t laneSize = size / crcLanes;
    if (laneSize > 0) {
        std::uint64_t lanes[crcLanes] = {};
        for (std::size_t i = 0; i < laneSize; ++i) {
            for (std::size_t lane = 0; lane < crcLanes; ++lane) {
                lanes[lane] =
                    addCrc(bytes[lane * laneSize + i], static_cast<std::uint16_t>(lanes[lane]));
            }
        }
        const std::uint32_t factor = shiftFactor(laneSize);
        for (const std::uint64_t lane : lanes) {
            crc = static_cast<std::uint16_t>(multiplyModPolynomial(crc, factor) ^ lane);
        }
    }
    for (std::size_t at = crcLanes * laneSize; at < size; ++at) {
        crc = addCrc(bytes[at], crc);
    }
    return crc;
}

// The fold for an input described by `input`: none for a file too short for
// any fold's stride, which then need not ask the processor what it has.
const CrcFold* crcFoldFor(const FileInfo& input) {
    constexpr unsigned long long shortestFolded = 128;
    const bool tooShort = input.kind == FileKind::regular && input.size < shortestFolded;
    return tooShort ? nullptr : fastestCrcFold();
}

// Returns the CRC extended by `size` bytes: the bulk through `fold`, whose
// 16-byte remainder and the bytes past the bulk then go through addCrc.
std::uint16_t addCrcByFold(const CrcFold& fold, std::uint16_t crc, const unsigned char* bytes,
                           std::size_t size) {
    const std::size_t bulk = size - size % fold.stride;
    if (bulk > 0) {
        unsigned char remainder[16];
        fold.fold(bytes, bulk, crc, remainder);
        crc = 0;
        for (const unsigned char byte : remainder) {
            crc = addCrc(byte, crc);
        }
    }
    for (std::size_t at = bulk; at < size; ++at) {
        crc = addCrc(bytes[at], crc);
    }
    return crc;
}

// The one choice between the two: `fold`, or the table lanes where it is null.
std::uint16_t addCrcBy(const CrcFold* fold, std::uint16_t crc, const unsigned char* bytes,
                       std::size_t size) {
    return fold != nullptr ? addCrcByFold(*fold, crc, bytes, size)
                           : addCrcOfLanes(crc, bytes, size);
}

// Prints the message of `status` as one line on `messages`, at once, and
// returns `status`, so that a failure reads `return report(...)`. A console
// that can't be written leaves nothing to report to, so its result is
// deliberately not acted on; null `messages` prints nothing.
Status report(std::FILE* messages, Status status) {
    if (messages != nullptr) {
        (void)std::fputs(statusMessages[status], messages);
        (void)std::fputc('\n', messages);
        (void)std::fflush(messages);
    }
    return status;
}

// Reports a failure once the output exists: abandons the output, then reports.
Status abandonAndReport(std::FILE* messages, Status status) {
    abandonOutput();
    return report(messages, status);
}

void printCrcLine(std::FILE* messages, const NativeChar* inputPath, std::uint16_t crc) {
    if (messages != nullptr) {
        (void)std::fputs("CRC16 of file '", messages);
        printPath(messages, inputPath);
        (void)std::fprintf(messages, "' is 0x%04X\n", static_cast<unsigned>(crc));
        (void)std::fflush(messages);
    }
}

// Which console streams may carry the messages.
struct MessageRoutes {
    bool toStandardOutput;
    bool toStandardError;
};

// True when `written`, what a stream writes to, is the regular file, pipe
// or socket that `file` describes; a shared terminal or null device doesn't
// count.
bool writesTo(const FileInfo& written, const FileInfo& file) {
    return (written.kind == FileKind::regular || written.kind == FileKind::readOnce) &&
           sameFile(written, file);
}

// True when `stream` can be looked at and writes neither to `output` nor,
// as far as can be proven, to the input; `isTheInput` is set where it
// writes to the input itself (korvane pw in out >>in). Before the input is
// open (no path), what its path names is all there is to go by, and
// identity alone decides.
bool mayCarryMessages(std::FILE* stream, const FileInfo& output, const Input& input,
                      bool& isTheInput) {
    const FileInfo written = infoOfStream(stream);
    const InputReach byIdentityAlone =
        writesTo(written, input.info) ? InputReach::reached : InputReach::spared;
    const InputReach reach =
        input.path != nullptr ? streamReach(stream, written, input) : byIdentityAlone;
    isTheInput = isTheInput || reach == InputReach::reached;
    return reach == InputReach::spared && written.kind != FileKind::unknown &&
           !writesTo(written, output);
}

// The streams that may carry the messages, as far as what the output's
// path names (`output`) and the input tell; `streamIsTheInput` set where one
// of them writes to the input.
MessageRoutes routesFor(const FileInfo& output, const Input& input, bool& streamIsTheInput) {
    streamIsTheInput = false;
    const bool toStandardOutput = mayCarryMessages(stdout, output, input, streamIsTheInput);
    const bool toStandardError = mayCarryMessages(stderr, output, input, streamIsTheInput);
    return {toStandardOutput, toStandardError};
}

// The same, once the output is open on `opened`, which no message may reach
// either (`korvane pw in /dev/stdout >file`, `| tool`, `2>&1`, and a link
// made meanwhile to standard output's file); nothing to look at where it is
// a new file, which no stream can write to.
MessageRoutes routesApartFrom(const MessageRoutes& routes, const FileInfo& opened) {
    const auto apart = [&](bool route, std::FILE* stream) {
        return route &&
               (opened.kind == FileKind::absent || !writesTo(infoOfStream(stream), opened));
    };
    return {apart(routes.toStandardOutput, stdout), apart(routes.toStandardError, stderr)};
}

// Standard output where it may carry the messages, else standard error,
// else nowhere.
std::FILE* messagesBy(const MessageRoutes& routes) {
    if (routes.toStandardOutput) {
        return stdout;
    }
    return routes.toStandardError ? stderr : nullptr;
}

// Where the messages of a run that ends before its input is open go, by
// what the two paths name.
std::FILE* messagesBeforeTheInput(const FileInfo& output, const FileInfo& inputPathInfo) {
    bool streamIsTheInput = false;
    return messagesBy(routesFor(output, {inputPathInfo, nullptr}, streamIsTheInput));
}

// Opens the input at `path` and sets `info` to what it is; statusSuccess, or
// the status of why it can't be prepared: it can't be opened, or is a
// directory (which opens for reading on some systems and fails only at the
// first read), or it can't be looked at, and so can't be told from the
// output.
Status openInput(const NativeChar* path, std::FILE*& input, FileInfo& info) {
    input = openForReading(path);
    info = input != nullptr ? infoOfStream(input) : FileInfo{};
    if (input != nullptr && info.kind != FileKind::directory && info.kind != FileKind::unknown) {
        return statusSuccess;
    }
    if (input != nullptr) {
        (void)std::fclose(input);
    }
    return input == nullptr || info.kind == FileKind::directory ? statusCannotOpenInput
                                                                : statusReadError;
}

// Buffer for both passes; static, since it is too large for a small stack.
// Placed on purpose within its page: the kernel's copy slows to a half or a
// third where its destination lies 1 to 64 bytes past its source, modulo
// 4096 (docs/performance.md has the figures). A read copies from the page
// cache's offset 0 into the buffer, a write from the buffer to the output's
// offset 10, past the header: half a page into its page, the buffer is far
// from both.
constexpr std::size_t page = 4096;
constexpr std::size_t bufferOffset = page / 2;
// True when a copy from `source` to `destination`, offsets within a page, is
// not one of the slow ones.
constexpr bool copiesAtFullSpeed(std::size_t source, std::size_t destination) {
    const std::size_t ahead = (destination + page - source) % page;
    return ahead == 0 || ahead > 64;
}
static_assert(copiesAtFullSpeed(0, bufferOffset) && copiesAtFullSpeed(bufferOffset, headerSize),
              "the buffer's place makes the kernel's copies slow");
static_assert(bufferSize % page == 0, "every block starts where the first does");
alignas(page) unsigned char bufferPage[bufferOffset + bufferSize];
unsigned char* const buffer = bufferPage + bufferOffset;

// Each pass reads whole blocks into the buffer: a stream's own buffer would
// only be one more page to fault in and copy through.
void readStraightIntoTheBuffer(std::FILE* input) {
    (void)std::setvbuf(input, nullptr, _IONBF, 0);
}

// The CRC pass: reads `input` to its end into `crc`, by `fold`, and
// `digest`, and closes it. False on a read error.
bool runCrcPass(std::FILE* input, const CrcFold* fold, std::uint16_t& crc, ChangeDigest& digest) {
    readStraightIntoTheBuffer(input);
    for (;;) {
        const std::size_t got = std::fread(buffer, 1, bufferSize, input);
        crc = addCrcBy(fold, crc, buffer, got);
        addToDigest(digest, buffer, got);
        if (got < bufferSize) {
            break;
        }
    }
    const bool failed = std::ferror(input) != 0;
    return std::fclose(input) == 0 && !failed;
}

// The copy pass: copies `input` to the output and closes the input. Returns
// statusSuccess when it read exactly the bytes the CRC pass read (`crcPass`),
// else the status of what went wrong first.
Status runCopyPass(std::FILE* input, const ChangeDigest& crcPass) {
    readStraightIntoTheBuffer(input);
    ChangeDigest digest = startDigest(*crcPass.key);
    for (;;) {
        const std::size_t got = std::fread(buffer, 1, bufferSize, input);
        if (!writeOutput(buffer, got)) {
            (void)std::fclose(input);
            return statusWriteError;
        }
        addToDigest(digest, buffer, got);
        // An input that keeps growing would otherwise be copied without end.
        if (got < bufferSize || digest.size > crcPass.size) {
            break;
        }
    }
    const bool failed = std::ferror(input) != 0;
    if (std::fclose(input) != 0 || failed) {
        return statusReadError;
    }
    return sameDigest(digest, crcPass) ? statusSuccess : statusInputChanged;
}

// Writes the password field and the CRC, high byte first, in one write.
bool writeHeader(const PasswordField& passwordField, std::uint16_t crc) {
    unsigned char header[headerSize];
    std::memcpy(header, passwordField.data(), passwordFieldSize);
    header[passwordFieldSize] = static_cast<unsigned char>(crc >> 8);
    header[passwordFieldSize + 1] = static_cast<unsigned char>(crc & 0xFFU);
    return writeOutput(header, sizeof header);
}

}  // namespace

KORVANE_ENTRY_POINT {
    keepOutOfCoreDumps();
    openClosedStandardStreams();
    PasswordField passwordField;
    int ended = 0;
    switch (readCommandLine(argc, argv, passwordField.data(), passwordField.size(), ended)) {
        case CommandLine::prepare:
            break;
        case CommandLine::tooFewArguments:
            return report(stdout, statusUsage);
        case CommandLine::ended:
            return ended;
    }
    const NativeChar* const inputPath = argv[2];
    const NativeChar* const outputPath = argv[3];
    setSignalsAtStart();

    // Two different strings can still name one file (./in, a link, an
    // absolute path); so can two paths and the open input, which no link or
    // rename made since can swap.
    const FileInfo outputInfo = infoOfPath(outputPath, true);
    const FileInfo inputPathInfo = infoOfPath(inputPath, true);
    if (std::basic_string_view<NativeChar>(inputPath) == outputPath ||
        sameFile(inputPathInfo, outputInfo)) {
        return report(messagesBeforeTheInput(outputInfo, inputPathInfo), statusSameFile);
    }
    std::FILE* inputStream = nullptr;
    FileInfo inputInfo;
    const Status opened = openInput(inputPath, inputStream, inputInfo);
    if (opened != statusSuccess) {
        return report(messagesBeforeTheInput(outputInfo, inputPathInfo), opened);
    }
    const Input input = {inputInfo, inputPath};
    bool streamIsTheInput = false;
    const MessageRoutes routes = routesFor(outputInfo, input, streamIsTheInput);
    std::FILE* messages = messagesBy(routes);
    if (streamIsTheInput || sameFile(inputInfo, outputInfo)) {
        (void)std::fclose(inputStream);
        return report(messages, statusSameFile);
    }
    const CrcFold* const fold = crcFoldFor(inputInfo);
    std::uint16_t crc = 0x0000;
    const DigestKey key = newDigestKey();
    ChangeDigest crcPass = startDigest(key);
    if (!runCrcPass(inputStream, fold, crc, crcPass)) {
        return report(messages, statusReadError);
    }
    printCrcLine(messages, inputPath, crc);
    // A pipe's bytes are gone once read: there is nothing to copy.
    if (inputInfo.kind == FileKind::readOnce) {
        return report(messages, statusInputChanged);
    }

    FileInfo outputFile;
    const OutputOpened output =
        openOutput(outputPath, input, headerSize + crcPass.size, outputFile);
    messages = messagesBy(routesApartFrom(routes, outputFile));
    switch (output) {
        case OutputOpened::ready:
            break;
        case OutputOpened::isTheInput:
            return report(messages, statusSameFile);
        case OutputOpened::cannotCreate:
            return report(messages, statusCannotCreateOutput);
    }
    if (!writeHeader(passwordField, crc)) {
        return abandonAndReport(messages, statusWriteError);
    }
    inputStream = openForReading(inputPath);
    if (inputStream == nullptr) {
        return abandonAndReport(messages, statusReadError);
    }
    const Status copied = runCopyPass(inputStream, crcPass);
    if (copied != statusSuccess) {
        return abandonAndReport(messages, copied);
    }
    return report(messages, commitOutput() ? statusSuccess : statusWriteError);
}
