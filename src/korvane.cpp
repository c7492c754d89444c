// korvane: prepare a file by putting an 8-byte password field and the
// CRC-16/XMODEM of the file's contents in front of them.
//
//   korvane <password> <input_file> <output_file>
//
// The input is read twice (once for the CRC the header carries, once for the
// copy) and never held in memory; the output is written front to back.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace {

// Exit statuses; each failure has its own.
enum Status : int {
    statusSuccess = 0,
    statusUsage = 1,
    statusSameFile = 2,
    statusCannotOpenInput = 3,
    statusCannotCreateOutput = 4,
    statusReadError = 5,
    statusWriteError = 6,
    statusInputChanged = 7,
};

constexpr std::size_t passwordFieldSize = 8;

// One block per read and write: large enough that the cost of each call is lost
// in the copying, small enough that the block stays in the CPU's cache between
// the read and the CRC loop over it.
constexpr std::size_t bufferSize = std::size_t{1} << 18;

// The digest that tells whether both passes read the same bytes takes them in
// chunks this small, so that the CRC pass can fold each chunk in while the
// CRC, which waits on a table lookup for every byte, is still in flight.
constexpr std::size_t digestChunkSize = 64;

// Returns the 256-entry table of CRC-16 with polynomial 0x1021, taken most
// significant bit first; evaluated at compile time.
constexpr std::array<std::uint16_t, 256> makeCrc16Table() {
    std::array<std::uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned reg = i << 8;
        for (int bit = 0; bit < 8; ++bit) {
            reg = (reg & 0x8000U) != 0 ? (reg << 1) ^ 0x1021U : reg << 1;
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

// Returns the CRC of the nine ASCII digits, the catalogued check value.
constexpr std::uint16_t crcOfCheckString() {
    std::uint16_t crc = 0;
    for (char c : std::string_view("123456789")) {
        crc = addCrc(static_cast<std::uint8_t>(c), crc);
    }
    return crc;
}

static_assert(crcOfCheckString() == 0x31C3);

// Returns `digest` extended by one chunk of at most digestChunkSize bytes. The
// weights are odd, so each product is a one-to-one function of its word and a
// change to any one word always changes the digest; other changes escape it
// with a chance of about 2^-64. It is no defence against a crafted input.
std::uint64_t addChunkDigest(std::uint64_t digest, const unsigned char* chunk, std::size_t size) {
    constexpr std::uint64_t weights[digestChunkSize / 8] = {
        0x9E3779B97F4A7C15ULL, 0xC2B2AE3D27D4EB4FULL, 0x165667B19E3779F9ULL, 0xD6E8FEB86659FD93ULL,
        0xFF51AFD7ED558CCDULL, 0xC4CEB9FE1A85EC53ULL, 0x94D049BB133111EBULL, 0xBF58476D1CE4E5B9ULL};
    unsigned char padded[digestChunkSize];
    if (size < digestChunkSize) {  // only the input's last chunk
        std::memset(padded, 0, sizeof padded);
        std::memcpy(padded, chunk, size);
        chunk = padded;
    }
    std::uint64_t sum = size;
    for (std::size_t i = 0; i < digestChunkSize / 8; ++i) {
        std::uint64_t word;
        std::memcpy(&word, chunk + 8 * i, sizeof word);
        sum += word * weights[i];
    }
    digest = (digest ^ sum) * weights[0];
    return digest ^ (digest >> 29);
}

// Returns `digest` extended by a block, chunk by chunk as the CRC pass takes it.
std::uint64_t addBlockDigest(std::uint64_t digest, const unsigned char* block, std::size_t size) {
    for (std::size_t at = 0; at < size; at += digestChunkSize) {
        digest = addChunkDigest(digest, block + at, std::min(digestChunkSize, size - at));
    }
    return digest;
}

// Prints one line on standard output and returns `status`, so that a failure
// reads `return report(...)`. A console that can't be written leaves nothing
// to report to, so its result is deliberately not acted on.
int report(const char* message, int status) {
    (void)std::puts(message);
    return status;
}

// Removes a half-made output after a failed run, but only when the path is
// itself a regular file: a device, pipe or link the user named stays.
void removeIncompleteOutput(const char* path) {
    std::error_code ec;
    if (std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::regular) {
        (void)std::remove(path);
    }
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc < 4) {
        (void)report("ERROR: too few arguments", statusUsage);
        return report("Usage: korvane <password> <input_file> <output_file>", statusUsage);
    }
    char* const password = argv[1];
    const char* const inputPath = argv[2];
    const char* const outputPath = argv[3];

    // Two different strings can still name one file (./in, a link, an absolute
    // path); writing the output would then empty the input before it is copied.
    std::error_code ec;
    if (std::strcmp(inputPath, outputPath) == 0 ||
        std::filesystem::equivalent(inputPath, outputPath, ec)) {
        return report("ERROR: input and output files must be different", statusSameFile);
    }

    std::array<char, passwordFieldSize> passwordField;
    passwordField.fill(' ');
    for (std::size_t i = 0; i < passwordFieldSize && password[i] != '\0'; ++i) {
        passwordField[i] = password[i];
    }
    // Anyone on the machine can read a running program's arguments; hide the
    // password for the rest of the run.
    std::memset(password, 0, std::strlen(password));

    // A directory opens for reading on some systems and fails only at the first
    // read, so it is refused here, as an input that can't be opened.
    if (std::filesystem::is_directory(inputPath, ec)) {
        return report("ERROR: can't open the input file", statusCannotOpenInput);
    }
    std::FILE* input = std::fopen(inputPath, "rb");
    if (input == nullptr) {
        return report("ERROR: can't open the input file", statusCannotOpenInput);
    }

    unsigned char buffer[bufferSize];
    std::uint16_t crc = 0x0000;
    std::uint64_t crcPassSize = 0;
    std::uint64_t crcPassDigest = 0;
    for (;;) {
        const std::size_t got = std::fread(buffer, 1, bufferSize, input);
        for (std::size_t at = 0; at < got; at += digestChunkSize) {
            const std::size_t end = std::min(got, at + digestChunkSize);
            for (std::size_t i = at; i < end; ++i) {
                crc = addCrc(buffer[i], crc);
            }
            crcPassDigest = addChunkDigest(crcPassDigest, buffer + at, end - at);
        }
        crcPassSize += got;
        if (got < bufferSize) {
            break;
        }
    }
    const bool crcPassFailed = std::ferror(input) != 0;
    if (std::fclose(input) != 0 || crcPassFailed) {
        return report("ERROR: can't read the input file", statusReadError);
    }

    (void)std::printf("CRC16 of file '%s' is 0x%04X\n", inputPath, static_cast<unsigned>(crc));

    std::FILE* output = std::fopen(outputPath, "wb");
    if (output == nullptr) {
        return report("ERROR: can't create the output file", statusCannotCreateOutput);
    }
    // Ends a run that has already created the output: closes what is open and
    // removes the half-made file.
    auto abandon = [&](std::FILE* openInput, const char* message, int status) {
        if (openInput != nullptr) {
            (void)std::fclose(openInput);
        }
        (void)std::fclose(output);
        removeIncompleteOutput(outputPath);
        return report(message, status);
    };

    const unsigned char crcField[2] = {static_cast<unsigned char>(crc >> 8),
                                       static_cast<unsigned char>(crc & 0xFFU)};
    if (std::fwrite(passwordField.data(), 1, passwordField.size(), output) !=
            passwordField.size() ||
        std::fwrite(crcField, 1, sizeof crcField, output) != sizeof crcField) {
        return abandon(nullptr, "ERROR: can't write the output file", statusWriteError);
    }

    input = std::fopen(inputPath, "rb");
    if (input == nullptr) {
        return abandon(nullptr, "ERROR: can't read the input file", statusReadError);
    }
    std::uint64_t copyPassSize = 0;
    std::uint64_t copyPassDigest = 0;
    for (;;) {
        const std::size_t got = std::fread(buffer, 1, bufferSize, input);
        if (std::fwrite(buffer, 1, got, output) != got) {
            return abandon(input, "ERROR: can't write the output file", statusWriteError);
        }
        copyPassSize += got;
        copyPassDigest = addBlockDigest(copyPassDigest, buffer, got);
        // An input that keeps growing would otherwise be copied without end.
        if (got < bufferSize || copyPassSize > crcPassSize) {
            break;
        }
    }
    const bool copyPassFailed = std::ferror(input) != 0;
    if (std::fclose(input) != 0 || copyPassFailed) {
        return abandon(nullptr, "ERROR: can't read the input file", statusReadError);
    }
    if (copyPassSize != crcPassSize || copyPassDigest != crcPassDigest) {
        return abandon(nullptr, "ERROR: the input file changed while it was being prepared",
                       statusInputChanged);
    }
    // Buffered bytes reach the file only now; a full disk shows here.
    if (std::fclose(output) != 0) {
        removeIncompleteOutput(outputPath);
        return report("ERROR: can't write the output file", statusWriteError);
    }

    return report("File preparation completed with success", statusSuccess);
}
