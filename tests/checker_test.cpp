// The checker, korvane-check: what it says of intact, damaged, unreadable and
// short files, its options and file names that look like options, and its
// statuses, which scripts rely on.

#include <string>
#include <vector>

#include "harness.h"

namespace {

class Checker : public Korvane {};

TEST_F(Checker, TellsIntactFromDamagedAndEachFailureApart) {
    // Files made by korvane itself: a small one, one past a block, and a
    // copy of the small one with a payload byte changed.
    put("fw.bin", "123456789");
    put("large.bin", randomBytes(block + 333, 20));
    ASSERT_EQ(run({"factory", "fw.bin", "fw.prepared"}).status, statusSuccess);
    ASSERT_EQ(run({"factory", "large.bin", "large.prepared"}).status, statusSuccess);
    std::string damaged = get("fw.prepared");
    damaged[12] = 'X';
    put("damaged.prepared", damaged);
    put("-odd.prepared", get("fw.prepared"));
    put("--help", get("fw.prepared"));
    put("short.bin", "short");
    const std::string intact = "fw.prepared: CRC 0x31C3 matches its payload\n";
    const std::string broken = "damaged.prepared: stored CRC 0x31C3, payload's CRC " +
                               hexOf(bitwiseCrc(damaged.substr(10))) + ": the file is damaged\n";
    struct Case {
        std::string what;
        std::vector<std::string> args;
        int status;
        std::string out, errStart;
    };
    const std::vector<Case> cases = {
        {"intact", {"fw.prepared"}, 0, intact, ""},
        {"past a block",
         {"large.prepared"},
         0,
         "large.prepared: CRC " + hexOf(bitwiseCrc(get("large.bin"))) + " matches its payload\n",
         ""},
        {"damaged", {"damaged.prepared"}, 1, broken, ""},
        {"no file", {}, 2, "", "usage: korvane-check"},
        {"an unknown option", {"-x"}, 2, "", "korvane-check: unknown option"},
        {"help", {"--help"}, 0, "", ""},
        {"version", {"--version"}, 0, "", ""},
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
         "korvane-check: can't read missing.prepared"},
        {"too short",
         {"short.bin"},
         5,
         "",
         "korvane-check: short.bin is 5 bytes, too short for a prepared file"},
        {"several: the first that is not intact",
         {"fw.prepared", "damaged.prepared", "short.bin"},
         1,
         intact + broken,
         "korvane-check: short.bin is 5 bytes"},
    };
    SpawnOptions options;
    options.binary = checkerUnderTest();
    for (const auto& c : cases) {
        const Result r = run(c.args, options);
        EXPECT_EQ(r.status, c.status) << c.what;
        if (c.what == "help") {
            EXPECT_EQ(r.out.rfind("usage: korvane-check [--] FILE...\n", 0), 0U) << r.out;
        } else if (c.what == "version") {
            EXPECT_EQ(r.out.rfind("korvane-check ", 0), 0U) << r.out;
        } else {
            EXPECT_EQ(r.out, c.out) << c.what;
        }
        EXPECT_EQ(r.err.substr(0, c.errStart.size()), c.errStart) << c.what << ": " << r.err;
        EXPECT_EQ(r.out.find("factory"), std::string::npos) << "the password field is printed";
    }

    options.stdinFile = "fw.prepared";
    const Result fromInput = run({"-"}, options);
    EXPECT_EQ(fromInput.status, 0);
    EXPECT_EQ(fromInput.out, "(standard input): CRC 0x31C3 matches its payload\n");
}

}  // namespace
