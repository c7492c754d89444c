// The checker, korvane-check: what it says of intact, damaged, unreadable and
// short files, its options and file names that look like options, and its
// statuses, which scripts rely on.

#include <cstdint>
#include <string>
#include <vector>

#include "harness.h"

namespace {

// Prepares files with korvane itself, spoils a copy, and runs korvane-check over a table of
// command lines. A prepared file is 8 bytes of password, 2 of CRC with the high byte first, then
// the payload; the expected texts are worked out from that layout. The rows share the files made
// at the start, so a change to one file can affect several rows. Status 0 means intact, 1 damaged,
// 2 a usage or password file error, 3 another password, 4 unreadable and 5 too short.
class Checker : public Korvane {};

// True when `actual` is `expected`, or, for an `expected` ending in "...",
// starts with what comes before that.
bool matches(const std::string& actual, const std::string& expected) {
    const std::string ellipsis = "...";
    const bool prefix =
        expected.size() >= ellipsis.size() &&
        expected.compare(expected.size() - ellipsis.size(), ellipsis.size(), ellipsis) == 0;
    return prefix ? actual.rfind(expected.substr(0, expected.size() - ellipsis.size()), 0) == 0
                  : actual == expected;
}

TEST_F(Checker, TellsIntactFromDamagedAndEachFailureApart) {
    // Files made by korvane itself: a small one, one past a block, one past
    // two, an empty input's (the header alone), and a copy of the small one
    // with a payload byte changed; password files with and without line ends.
    put("fw.bin", "123456789");
    put("large.bin", randomBytes(block + 333, 20));
    put("larger.bin", randomBytes(2 * block + 4097, 21));
    put("empty.bin", "");
    for (const auto* name : {"fw", "large", "larger", "empty"}) {
        ASSERT_EQ(
            run({"factory", std::string(name) + ".bin", std::string(name) + ".prepared"}).status,
            statusSuccess);
    }
    // A firmware image as a linker writes it: a vector table first.
    const std::string raw =
        std::string("\x00\x20\x00\x20\xC1\x01\x00\x08", 8) + randomBytes(500, 22);
    put("raw.bin", raw);
    const auto rawStored = static_cast<std::uint16_t>(static_cast<unsigned char>(raw[8]) << 8 |
                                                      static_cast<unsigned char>(raw[9]));
    put("password.lf", "factory\n");
    put("password.crlf", "factory\r\n");
    put("password.none", "factory");
    put("password.other", "factorx\n");
    put("password.eighth", "factoryX\n");
    fs::create_directory(at("adir"));
    std::string damaged = get("fw.prepared");
    damaged[12] = 'X';
    put("damaged.prepared", damaged);
    put("-odd.prepared", get("fw.prepared"));
    put("--help", get("fw.prepared"));
    put("short.bin", "short");
    const std::string intact = "fw.prepared: CRC 0x31C3 matches its payload\n";
    const std::string broken = "damaged.prepared: stored CRC 0x31C3, payload's CRC " +
                               hexOf(bitwiseCrc(damaged.substr(10))) + ": the file is damaged\n";
    // Each row's standard output and standard error, whole; one that ends in
    // "..." only as far as that, for what the system words (strerror) and
    // the help and version texts.
    struct Case {
        std::string what;
        std::vector<std::string> args;
        int status;
        std::string out, err;
    };
    const std::string usageStart =
        "usage: korvane-check [-q] [--password-file FILE] [--payload FILE] [--] FILE...\n...";
    // What each prepared file's payload is held against with --payload: its
    // own input, and inputs a stale image would not be.
    put("fw.other", "123456780");
    put("fw.shorter", "12345678");
    put("fw.longer", "1234567890");
    put("large.other", get("large.bin").substr(0, block + 332) + "X");
    const std::string otherPayload =
        "fw.prepared: CRC 0x31C3 matches its payload, but that is not the bytes of ";
    const std::vector<Case> cases = {
        {"intact", {"fw.prepared"}, 0, intact, ""},
        {"past a block",
         {"large.prepared"},
         0,
         "large.prepared: CRC " + hexOf(bitwiseCrc(get("large.bin"))) + " matches its payload\n",
         ""},
        {"past two blocks",
         {"larger.prepared"},
         0,
         "larger.prepared: CRC " + hexOf(bitwiseCrc(get("larger.bin"))) + " matches its payload\n",
         ""},
        {"an empty input's",
         {"empty.prepared"},
         0,
         "empty.prepared: CRC 0x0000 matches its payload\n",
         ""},
        {"an empty input's, its password as expected",
         {"--password-file", "password.lf", "empty.prepared"},
         0,
         "empty.prepared: CRC 0x0000 matches its payload\n",
         ""},
        {"damaged", {"damaged.prepared"}, 1, broken, ""},
        {"never prepared",
         {"raw.bin"},
         1,
         "raw.bin: stored CRC " + hexOf(rawStored) + ", payload's CRC " +
             hexOf(bitwiseCrc(raw.substr(10))) + ": the file is damaged\n",
         "korvane-check: raw.bin: its first 8 bytes are no password: was it prepared at all?\n"},
        {"the password expected, LF",
         {"--password-file", "password.lf", "fw.prepared"},
         0,
         intact,
         ""},
        {"the password expected, CR LF",
         {"--password-file", "password.crlf", "fw.prepared"},
         0,
         intact,
         ""},
        {"the password expected, no line end",
         {"--password-file", "password.none", "fw.prepared"},
         0,
         intact,
         ""},
        {"another password",
         {"--password-file", "password.other", "fw.prepared"},
         3,
         "fw.prepared: CRC 0x31C3 matches its payload, but not the password given\n",
         ""},
        {"another password in the field's eighth byte",
         {"--password-file", "password.eighth", "fw.prepared"},
         3,
         "fw.prepared: CRC 0x31C3 matches its payload, but not the password given\n",
         ""},
        {"a password file that can't be read",
         {"--password-file", "missing.txt", "fw.prepared"},
         2,
         "",
         "korvane-check: missing.txt: can't read the password file: No such file..."},
        {"the payload expected", {"--payload", "fw.bin", "fw.prepared"}, 0, intact, ""},
        {"the payload expected, past a block",
         {"--payload", "large.bin", "large.prepared"},
         0,
         "large.prepared: CRC ...",
         ""},
        {"the payload expected, empty",
         {"--payload", "empty.bin", "empty.prepared"},
         0,
         "empty.prepared: CRC 0x0000 matches its payload\n",
         ""},
        {"the payload and the password expected",
         {"--payload", "fw.bin", "--password-file", "password.lf", "fw.prepared"},
         0,
         intact,
         ""},
        {"another payload, one byte different",
         {"--payload", "fw.other", "fw.prepared"},
         6,
         otherPayload + "fw.other\n",
         ""},
        {"another payload, its last byte past a block",
         {"--payload", "large.other", "large.prepared"},
         6,
         "large.prepared: CRC ...",
         ""},
        {"another payload, shorter",
         {"--payload", "fw.shorter", "fw.prepared"},
         6,
         otherPayload + "fw.shorter\n",
         ""},
        {"another payload, longer",
         {"--payload", "fw.longer", "fw.prepared"},
         6,
         otherPayload + "fw.longer\n",
         ""},
        {"another payload, empty",
         {"--payload", "empty.bin", "fw.prepared"},
         6,
         otherPayload + "empty.bin\n",
         ""},
        {"a payload that can't be read",
         {"--payload", "missing.bin", "fw.prepared"},
         4,
         "",
         "korvane-check: missing.bin: can't read it: No such file..."},
        {"quiet", {"-q", "fw.prepared", "damaged.prepared"}, 1, "", ""},
        {"no file", {}, 2, "", usageStart},
        {"an unknown option",
         {"-x"},
         2,
         "",
         "korvane-check: unknown option; a file whose name starts with - goes after --\n" +
             usageStart},
        {"help", {"--help"}, 0, usageStart, ""},
        {"version", {"--version"}, 0, "korvane-check ...", ""},
        {"a name like an option, after --",
         {"--", "-odd.prepared"},
         0,
         "-odd.prepared: CRC 0x31C3 matches its payload\n",
         ""},
        {"a name like help, after --",
         {"--", "--help"},
         0,
         "--help: CRC 0x31C3 matches its payload\n",
         ""},
        {"can't be read",
         {"missing.prepared"},
         4,
         "",
         "korvane-check: missing.prepared: can't read it: No such file or directory\n"},
        // Windows refuses to open a folder at all; the reason is its runtime's.
        {"a folder",
         {"adir"},
         4,
         "",
         testingWindowsBuild() ? "korvane-check: adir: can't read it: ..."
                               : "korvane-check: adir: can't read it: Is a directory\n"},
        {"too short",
         {"short.bin"},
         5,
         "",
         "korvane-check: short.bin is 5 bytes, too short for a prepared file (its header is 10)\n"},
        {"several: the highest status",
         {"fw.prepared", "damaged.prepared", "short.bin"},
         5,
         intact + broken,
         "korvane-check: short.bin is 5 bytes..."},
        {"several, in another order: the same",
         {"short.bin", "damaged.prepared", "fw.prepared"},
         5,
         broken + intact,
         "korvane-check: short.bin is 5 bytes..."},
    };
    SpawnOptions options;
    options.binary = checkerUnderTest();
    for (const auto& c : cases) {
        const Result r = run(c.args, options);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_TRUE(matches(r.out, c.out)) << c.what << ": printed " << r.out;
        EXPECT_TRUE(matches(r.err, c.err)) << c.what << ": said " << r.err;
        EXPECT_EQ(r.out.find("factory"), std::string::npos) << "the password field is printed";
    }

    if (testingNativeBuild()) {
        // A read that fails past the first block is a read error, never a
        // damaged file.
        SpawnOptions failing = withFaults({fault("FREAD", EIO, 2)}, options);
        const Result r = run({"large.prepared"}, failing);
        EXPECT_EQ(r.status, 4);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "korvane-check: large.prepared: can't read it: Input/output error\n");
    }

    options.stdinFile = "fw.prepared";
    const Result fromInput = run({"-"}, options);
    EXPECT_EQ(fromInput.status, 0);
    EXPECT_EQ(fromInput.out, "(standard input): CRC 0x31C3 matches its payload\n");
}

}  // namespace
