// Windows builds under Wine: names in and outside the code page, Ctrl+C, the
// command line other programs read, and the attributes a replace keeps.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "harness.h"

namespace {

class Windows : public Korvane {};

TEST_F(Windows, NamesInAndOutsideTheCodePageOpenAndAreToldApart) {
    if (!testingWindowsBuild()) {
        GTEST_SKIP() << "needs a Windows build";
    }
    struct Case {
        std::string name;       // in UTF-8, as the folder holds it
        std::string otherCase;  // the same name in another letter case, if it has one
    };
    const std::vector<Case> cases = {
        {"caf\xC3\xA9.bin", "CAF\xC3\x89.BIN"},                // café
        {"fw \xE2\x80\x93 v2.bin", "FW \xE2\x80\x93 V2.BIN"},  // an en dash
        {"\xE2\x82\xACuro.bin", "\xE2\x82\xACURO.BIN"},        // €uro
        {"\xCE\xA9\xCE\xBC\xCE\xAD\xCE\xB3\xCE\xB1.bin",
         "\xCE\xA9\xCE\x9C\xCE\x88\xCE\x93\xCE\x91.BIN"},              // Ωμέγα
        {"\xE3\x83\x95\xE3\x82\xA1\xE3\x83\xBC\xE3\x83\xA0.bin", ""},  // ファーム
        {"\xF0\x9F\x93\xA6 fw.bin", "\xF0\x9F\x93\xA6 FW.BIN"},        // an emoji
    };
    const std::string payload = "123456789";
    for (const auto& c : cases) {
        for (const bool absolute : {false, true}) {
            const std::string name = absolute ? windowsPath(at(c.name)) : c.name;
            fs::remove_all(dir);
            fs::create_directory(dir);
            put(c.name, payload);
            const Result asInput = run({"pw", name, "out.bin"});
            EXPECT_TRUE(
                preparedAsExpected(asInput, name, get("out.bin"), "pw      ", 0x31C3, payload))
                << name;
            const std::string first = prepared("pw      ", 0x31C3, payload);

            fs::remove(at(c.name));
            const Result asOutput = run({"pw", "out.bin", name});
            EXPECT_EQ(asOutput.status, statusSuccess) << name;
            EXPECT_EQ(get(c.name), prepared("pw      ", bitwiseCrc(first), first)) << name;
            std::vector<std::string> expected = {c.name, "out.bin"};
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(names(), expected) << name;

            for (const std::string& same : {".\\" + c.name, c.otherCase}) {
                if (same.empty()) {
                    continue;
                }
                const std::string before = get(c.name);
                const Result refused = run({"pw", name, same});
                EXPECT_EQ(refused.status, statusSameFile) << name << " and " << same;
                EXPECT_EQ(get(c.name), before) << name << " and " << same;
            }
        }
    }
}

TEST_F(Windows, NameOutsideTheCodePageIsNotTakenForALookAlike) {
    if (!testingWindowsBuild()) {
        GTEST_SKIP() << "needs a Windows build";
    }
    put("\xCE\xA9mega.bin", "the real input");  // Ωmega.bin
    put("Omega.bin", "a decoy");
    const Result r = run({"pw", "\xCE\xA9mega.bin", "out.bin"});
    EXPECT_TRUE(preparedAsExpected(r, "\xCE\xA9mega.bin", get("out.bin"), "pw      ",
                                   bitwiseCrc("the real input"), "the real input"));

    // Two names that a code page would both turn into ??.bin.
    put("\xE3\x83\x95\xE3\x82\xA1.bin", "123456789");  // ファ.bin
    const Result two = run({"pw", "\xE3\x83\x95\xE3\x82\xA1.bin", "\xE3\x83\xA0\xE3\x83\xBC.bin"});
    EXPECT_EQ(two.status, statusSuccess);
    EXPECT_EQ(get("\xE3\x83\xA0\xE3\x83\xBC.bin"), prepared("pw      ", 0x31C3, "123456789"));
}

TEST_F(Windows, CtrlCDuringTheCopyKeepsTheOldOutputAndLeavesNoFile) {
    if (!testingWindowsBuild()) {
        GTEST_SKIP() << "needs a Windows build";
    }
    // Wine hands a SIGINT to a console program as Ctrl+C.
    put("in.bin", std::string(std::size_t{256} << 20, 'x'));
    put("out.bin", "old prepared file");
    const Result r =
        runStoppedMidCopy(*this, {}, [](pid_t pid) { EXPECT_EQ(kill(pid, SIGINT), 0); });
    EXPECT_EQ(r.out.find(success), std::string::npos);
    EXPECT_EQ(get("out.bin"), "old prepared file");
    EXPECT_EQ(names(), (std::vector<std::string>{"in.bin", "out.bin"}));
    // STATUS_CONTROL_C_EXIT, 0xC000013A, of which a POSIX parent sees the low byte.
    EXPECT_EQ(r.status, 0x3A);
}

TEST_F(Windows, PasswordIsGoneFromTheCommandLineOtherProgramsRead) {
    if (!testingWindowsBuild()) {
        GTEST_SKIP() << "needs a Windows build";
    }
    // The helper the Windows build makes beside korvane.exe starts it with an
    // exact command line and reads that line back from the running process.
    const fs::path reader = fs::path(binaryUnderTest()).parent_path() / "command_line_reader.exe";
    ASSERT_TRUE(fs::exists(reader)) << reader << " is built with the Windows build";
    put("in.bin", std::string(std::size_t{16} << 20, 'x'));
    struct Case {
        std::string what, program, password, field;
    };
    const std::vector<Case> cases = {
        {"plain", "korvane.exe", "hunter2SECRET", "hunter2S"},
        // argv[0] ends at white space, not at its closing quote.
        {"quote glued to the program", "\"korvane.exe\"Glued", "hunter2SECRET", "hunter2S"},
        {"quoted part glued to the rest", "korvane.exe", "\"a b\"SECRET", "a bSECRE"},
        {"escaped quote inside quotes", "korvane.exe", "\"pa\\\"ss SECRET\"", "pa\"ss SE"},
        {"backslashes before a closing quote", "korvane.exe", "\"x\\\\\"SECRET", "x\\SECRET"},
        {"beyond ASCII", "korvane.exe", "\xD0\xBF\xD0\xB0\xD1\x80-SECRET",
         "\xD0\xBF\xD0\xB0\xD1\x80-S"},
    };
    for (const auto& c : cases) {
        const std::string line = c.program + " " + c.password + " in.bin out.bin";
        SpawnOptions options;
        options.binary = reader.string();
        options.environment = {{"KORVANE_COMMAND_LINE", line}, {"KORVANE_SECRET", "SECRET"}};
        const Result r = run({windowsPath(binaryUnderTest())}, options);
        EXPECT_EQ(r.status, statusSuccess) << c.what << ": the password stayed in " << r.out;
        // The line as read: argv[0] as it was, argv[1] starred out, the rest kept.
        const std::size_t read = r.out.find(success) + success.size();
        EXPECT_EQ(r.out.find(c.program + " ", read), read)
            << c.what << ": argv[0] changed: " << r.out;
        EXPECT_EQ(r.out.find("SECRET"), std::string::npos) << c.what;
        EXPECT_NE(r.out.find(" in.bin out.bin\nstatus 0\n", read), std::string::npos)
            << c.what << r.out;
        EXPECT_EQ(get("out.bin").substr(0, 8), c.field.substr(0, 8)) << c.what;
    }
}

TEST_F(Windows, ReplacedOutputKeepsItsHiddenAttribute) {
    if (!testingWindowsBuild()) {
        GTEST_SKIP() << "needs a Windows build";
    }
    // Wine keeps a file's DOS attributes in this extended attribute; 0x2 is hidden.
    put("in.bin", "123456789");
    put("out.bin", "old");
    ASSERT_EQ(setxattr(at("out.bin").c_str(), "user.DOSATTRIB", "0x2", 3, 0), 0);
    EXPECT_EQ(run({"pw", "in.bin", "out.bin"}).status, statusSuccess);
    const std::string attributes = attributeOf(at("out.bin"), "user.DOSATTRIB");
    EXPECT_TRUE((std::strtoul(attributes.c_str(), nullptr, 16) & 0x2) != 0) << attributes;
    EXPECT_EQ(get("out.bin"), prepared("pw      ", 0x31C3, "123456789"));
}

}  // namespace
