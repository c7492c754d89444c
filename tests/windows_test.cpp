// Windows builds under Wine: names in and outside the code page, Ctrl+C, the
// command line other programs read, and the attributes a replace keeps.

#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "harness.h"

namespace {

class Windows : public Korvane {};

TEST_F(Windows, NamesInAndOutsideTheCodePageOpenAndAreToldApart) {
    SKIP_IF_MISSING(needsWindowsBuild());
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
        // Where UTF-8 turns from two bytes to three: U+07FF, U+0800.
        {"\xDF\xBF\xE0\xA0\x80.bin", "\xDF\xBF\xE0\xA0\x80.BIN"},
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
    SKIP_IF_MISSING(needsWindowsBuild());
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

// Waits up to ten seconds for `ready`; false if it never came.
bool awaitCondition(const std::function<bool()>& ready) {
    for (int tries = 0; tries < 10000; ++tries) {
        if (ready()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

TEST_F(Windows, CtrlCAtAnyMomentEndsTheRunAndLeavesNoPartOfAFile) {
    SKIP_IF_MISSING(needsWindowsBuild());
    // Wine hands a SIGINT to a console program as Ctrl+C.
    const std::string old = "old prepared file";
    {
        SCOPED_TRACE("during the CRC pass: no output is made");
        put("in.bin", "");
        fs::resize_file(at("in.bin"), std::uintmax_t{4} << 30);
        const FolderWatch watch(dir);
        const Child child = spawn({"pw", "in.bin", "out.bin"});
        ASSERT_TRUE(watch.await(IN_OPEN, "in.bin"));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_EQ(kill(child.pid, SIGINT), 0);
        const Result r = finish(child);
        // STATUS_CONTROL_C_EXIT, 0xC000013A, of which a POSIX parent sees the low byte.
        EXPECT_EQ(r.status, 0x3A);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(names(), std::vector<std::string>{"in.bin"});
    }
    put("in.bin", std::string(std::size_t{256} << 20, 'x'));
    {
        SCOPED_TRACE("during the copy into a new file: the old output stays");
        put("out.bin", old);
        const Result r =
            runStoppedMidCopy(*this, {}, [](pid_t pid) { EXPECT_EQ(kill(pid, SIGINT), 0); });
        EXPECT_EQ(r.status, 0x3A);
        EXPECT_EQ(r.out.find(success), std::string::npos);
        EXPECT_EQ(get("out.bin"), old);
        EXPECT_EQ(names(), (std::vector<std::string>{"in.bin", "out.bin"}));
    }
    {
        SCOPED_TRACE("during a copy in place: the output, under both its names, is emptied");
        put("out.bin", old);
        fs::create_hard_link(at("out.bin"), at("other.bin"));
        const Child child = spawn({"pw", "in.bin", "out.bin"});
        ASSERT_TRUE(awaitCondition([&] { return fs::file_size(at("out.bin")) > block; }));
        ASSERT_EQ(kill(child.pid, SIGINT), 0);
        const Result r = finish(child);
        EXPECT_EQ(r.status, 0x3A);
        EXPECT_EQ(get("other.bin"), "");
        EXPECT_TRUE(fs::equivalent(at("out.bin"), at("other.bin")));
        EXPECT_EQ(names(), (std::vector<std::string>{"in.bin", "other.bin", "out.bin"}));
    }
}

TEST_F(Windows, OutputsFolderAndThoseAboveItCannotBeMovedDuringTheRun) {
    SKIP_IF_MISSING(needsWindowsBuild());
    // Another Windows program tries to rename the output's folder, or one
    // above it, once the temporary file is there: korvane holds them, so
    // they stay and the output lands where it was named.
    const fs::path helper = fs::path(binaryUnderTest()).parent_path() / "other_program.exe";
    const std::string payload = randomBytes(std::size_t{64} << 20, 21);
    put("in.bin", payload);
    fs::create_directories(at("p/sub"));
    for (const std::string moved : {"p\\sub", "p"}) {
        SCOPED_TRACE("renaming " + moved);
        put("p/sub/out.bin", "old prepared file");
        SpawnOptions options;
        options.binary = helper.string();
        const Result r = run({"move-folder", "p\\sub", moved, "moved",
                              windowsPath(binaryUnderTest()), "pw", "in.bin", "p\\sub\\out.bin"},
                             options);
        EXPECT_NE(r.out.find("folder kept\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("status 0\n"), std::string::npos) << r.out;
        EXPECT_EQ(names(), (std::vector<std::string>{"in.bin", "p"}));
        EXPECT_EQ(fs::directory_iterator(at("p/sub"))->path().filename(), "out.bin");
        EXPECT_TRUE(get("p/sub/out.bin") == prepared("pw      ", bitwiseCrc(payload), payload));
    }
    // 258 folders down, the nearest held too; and the folder reached through
    // a link, the folders of the path it leads to held as well.
    std::string deep = "d";
    fs::path deepFolder = at("d");
    for (int i = 1; i < 258; ++i) {
        deep += "\\d";
        deepFolder /= "d";
    }
    fs::create_directories(deepFolder);
    fs::create_directories(at("real/deep"));
    fs::create_symlink(at("real/deep"), at("j"));
    struct Case {
        std::string folder, moved;
    };
    for (const auto& c : {Case{deep, deep.substr(0, deep.size() - 2)}, Case{"j", "real"}}) {
        SCOPED_TRACE("renaming " + c.moved.substr(c.moved.size() < 20 ? 0 : c.moved.size() - 20));
        SpawnOptions options;
        options.binary = helper.string();
        const Result r =
            run({"move-folder", c.folder, c.moved, "moved", windowsPath(binaryUnderTest()), "pw",
                 "in.bin", c.folder + "\\out.bin"},
                options);
        EXPECT_NE(r.out.find("folder kept\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("status 0\n"), std::string::npos) << r.out;
        EXPECT_FALSE(fs::exists(at("moved")));
    }
}

TEST_F(Windows, TemporaryFileCannotBeReadByAnotherProgramWhileItIsWritten) {
    SKIP_IF_MISSING(needsWindowsBuild());
    // It holds the password before it is the output: shared with no one.
    put("in.bin", randomBytes(std::size_t{64} << 20, 39));
    for (const bool replacing : {false, true}) {
        if (replacing) {
            put("out.bin", "old prepared file");
        }
        SpawnOptions options;
        options.binary = (fs::path(binaryUnderTest()).parent_path() / "other_program.exe").string();
        const Result r =
            run({"read-temporary", ".", windowsPath(binaryUnderTest()), "pw", "in.bin", "out.bin"},
                options);
        EXPECT_NE(r.out.find("temporary kept\n"), std::string::npos) << replacing << r.out;
        EXPECT_NE(r.out.find("status 0\n"), std::string::npos) << replacing << r.out;
    }
}

TEST_F(Windows, OutputThatCannotBeReplacedIsRefusedBeforeTheCopy) {
    SKIP_IF_MISSING(needsWindowsBuild());
    put("in.bin", "123456789");
    const std::string old = "old prepared file";
    // Held with data access, sharing or not; and held to read its
    // attributes, with no access, to read its security or to wait on it, as
    // Explorer, indexers and scanners do: a rename can't replace it either.
    const std::vector<std::vector<std::string>> holds = {
        {"hold"},           {"hold-sharing-all"},   {"hold-with", "80"},
        {"hold-with", "0"}, {"hold-with", "20000"}, {"hold-with", "100000"},
    };
    for (const auto& hold : holds) {
        SCOPED_TRACE("another program holds it open: " + hold.back());
        put("out.bin", old);
        SpawnOptions options;
        options.binary = (fs::path(binaryUnderTest()).parent_path() / "other_program.exe").string();
        std::vector<std::string> args = hold;
        args.insert(args.end(),
                    {"out.bin", windowsPath(binaryUnderTest()), "pw", "in.bin", "out.bin"});
        const Result r = run(args, options);
        EXPECT_NE(r.out.find(crcLine("in.bin", 0x31C3) + cannotCreate + "status 4\n"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(get("out.bin"), old);
        EXPECT_EQ(names(), (std::vector<std::string>{"in.bin", "out.bin"}));
    }
    // Names the system refuses, known before the copy; and the null device
    // in its own namespace, which takes the bytes as NUL does.
    const std::string tooLong(256, 'n');
    Result r = run({"pw", "in.bin", tooLong});
    EXPECT_EQ(r.status, statusCannotCreateOutput);
    EXPECT_EQ(r.out, crcLine("in.bin", 0x31C3) + cannotCreate);
    EXPECT_EQ(names(), (std::vector<std::string>{"in.bin", "out.bin"}));
    for (const std::string device : {"NUL", "\\\\.\\NUL"}) {
        r = run({"pw", "in.bin", device});
        EXPECT_EQ(r.status, statusSuccess) << device;
    }
    if (runningAsRoot()) {
        SCOPED_TRACE("a user Windows would not let write it");
        // Wine maps the Unix permission bits to access: root's 0644 file in
        // a folder anyone may write is not nobody's to replace. Wine wants a
        // prefix of the user's own.
        fs::permissions(dir, fs::perms(0777));
        put("out.bin", old);
        const fs::path prefix = at("nobody-prefix");
        fs::create_directory(prefix);
        ASSERT_EQ(chown(prefix.c_str(), nobody, nobody), 0);
        SpawnOptions options = asUser(nobody);
        options.environment = {{"WINEPREFIX", prefix.string()}, {"HOME", prefix.string()}};
        r = run({"pw", "in.bin", "out.bin"}, options);
        EXPECT_EQ(r.status, statusCannotCreateOutput);
        EXPECT_EQ(r.out, crcLine("in.bin", 0x31C3) + cannotCreate);
        EXPECT_EQ(get("out.bin"), old);
        SpawnOptions stop = asUser(nobody);
        stop.binary = "wineserver";
        stop.environment = options.environment;
        (void)run({"-k"}, stop);
    }
}

TEST_F(Windows, LongNameEndingInASurrogatePairGetsItsTemporaryFile) {
    SKIP_IF_MISSING(needsWindowsBuild());
    // 127 letters and then a character outside the Basic Multilingual Plane,
    // whose two UTF-16 units straddle the 128 that the temporary name keeps.
    put("in.bin", "123456789");
    for (const std::string character : {"\xF0\x9D\x92\xB3", "\xF0\x9F\x98\x80"}) {  // 𝒳, 😀
        const std::string name = std::string(127, 'a') + character + ".bin";
        put(name, "old prepared file");
        const Result r = run({"pw", "in.bin", name});
        EXPECT_TRUE(preparedAsExpected(r, "in.bin", get(name), "pw      ", 0x31C3, "123456789"));
        EXPECT_EQ(names(),
                  (std::vector<std::string>{std::string(127, 'a') + character + ".bin", "in.bin"}));
        fs::remove(at(name));
    }
}

TEST_F(Windows, PasswordIsGoneFromTheCommandLineOtherProgramsRead) {
    SKIP_IF_MISSING(needsWindowsBuild());
    // The helper the Windows build makes beside korvane.exe starts it with an
    // exact command line and reads that line back from the running process.
    const fs::path reader = fs::path(binaryUnderTest()).parent_path() / "command_line_reader.exe";
    ASSERT_TRUE(fs::exists(reader)) << reader << " is built with the Windows build";
    // Each password ends in SECRET past its eighth byte, so that the field
    // korvane must keep never holds the whole of it; `locale` sets the ANSI
    // code page (C: 1252, ja_JP: 932).
    struct Case {
        std::string what, program, password, field, locale;
        std::string written = "out.bin";  // the file that gets the field
    };
    const std::vector<Case> cases = {
        {"plain", "korvane.exe", "hunter2SECRET", "hunter2S", "C.UTF-8"},
        // Where the program's name ends differs between the runtimes' rules:
        // at white space, or at its closing quote, which makes Glued the
        // password under the older one.
        {"quote glued to the program", "\"korvane.exe\"GluedSECRET", "hunter2SECRET", "hunter2S",
         "C.UTF-8"},
        {"quoted part glued to the rest", "korvane.exe", "\"a b\"SECRET", "a bSECRE", "C.UTF-8"},
        {"escaped quote inside quotes", "korvane.exe", "\"pa\\\"ss SECRET\"", "pa\"ss SE",
         "C.UTF-8"},
        {"backslashes before a closing quote", "korvane.exe", "\"x\\\\\"yzSECRET", "x\\yzSECR",
         "C.UTF-8"},
        // Doubled quotes inside quotes: one rule ends the password before
        // " word" (Wine's: the input is then "word" and the output in.bin),
        // another keeps it.
        {"doubled quotes inside quotes", "korvane.exe", "\"my\"\"\"passSECRET word\"\"",
         "my\"passS", "C.UTF-8", "in.bin"},
        {"beyond ASCII", "korvane.exe", "\xD0\xBF\xD0\xB0\xD1\x80-SECRET",
         "\xD0\xBF\xD0\xB0\xD1\x80-S", "C.UTF-8"},
        // The ANSI copies of the line are made by best fit, which turns a
        // fullwidth quote or a double prime into a quote, and in code page
        // 932 a character whose second byte is a backslash.
        {"fullwidth quote in code page 1252", "korvane.exe", "\"pw \xEF\xBC\x82 SECRET\"",
         "pw \xEF\xBC\x82 S", "C.UTF-8"},
        {"double prime in code page 1252", "korvane.exe", "\"pw \xCA\xBA SECRET\"",
         "pw \xCA\xBA SE", "C.UTF-8"},
        {"trail byte 0x5C in code page 932", "korvane.exe", "\xE3\x82\xBD\"my SECRET\"",
         "\xE3\x82\xBDmy SE", "ja_JP.UTF-8"},
        {"another trail byte 0x5C in code page 932", "korvane.exe", "\xE8\xA1\xA8\"a bSECRET\"",
         "\xE8\xA1\xA8"
         "a bSE",
         "ja_JP.UTF-8"},
    };
    for (const auto& c : cases) {
        put("in.bin", std::string(std::size_t{16} << 20, 'x'));
        put("word", std::string(std::size_t{16} << 20, 'w'));
        const std::string line = c.program + " " + c.password + " in.bin out.bin";
        SpawnOptions options;
        options.binary = reader.string();
        options.environment = {{"KORVANE_COMMAND_LINE", line},
                               {"KORVANE_SECRET", "SECRET"},
                               {"KORVANE_LOCALE", c.locale}};
        const Result r = run({windowsPath(binaryUnderTest())}, options);
        EXPECT_EQ(r.status, statusSuccess) << c.what << ": the password stayed in " << r.out;
        // The line as read: the program's name as it was, then stars alone.
        const std::size_t read = r.out.find(success) + success.size();
        const std::string name =
            c.program[0] == '"' ? c.program.substr(0, c.program.find('"', 1) + 1) : c.program;
        EXPECT_EQ(r.out.substr(read, name.size()), name) << c.what << ": " << r.out;
        const std::string rest = r.out.substr(read + name.size());
        EXPECT_EQ(rest.substr(0, rest.find('\n')).find_first_not_of(" *"), std::string::npos)
            << c.what << ": " << r.out;
        EXPECT_EQ(r.out.find("SECRET"), std::string::npos) << c.what;
        EXPECT_NE(r.out.find("\nstatus 0\n", read), std::string::npos) << c.what << r.out;
        EXPECT_EQ(get(c.written).substr(0, 8), c.field.substr(0, 8)) << c.what;
    }
}

TEST_F(Windows, ReplacedOutputKeepsItsSecurityAndIsPrivateUntilThen) {
    SKIP_IF_MISSING(needsWindowsBuild());
    // Wine keeps a file's list as its Unix permission bits, so what it shows
    // is what those bits can say: a list granting SYSTEM alone, one that adds
    // the user, one that adds Everyone's read. Each must come out as it went
    // in, and the half-written file must grant nobody but its owner. Wine 10
    // shows a file whose list grants SYSTEM alone as read-only, which can't
    // be replaced: refused then, the old file and its list as they were, and
    // nothing beside it.
    SpawnOptions helper;
    helper.binary = (fs::path(binaryUnderTest()).parent_path() / "other_program.exe").string();
    put("in.bin", randomBytes(std::size_t{64} << 20, 41));
    for (const std::string list :
         {"D:P(A;;FA;;;SY)", "D:P(A;;FA;;;SY)(A;;FA;;;WD)", "D:P(A;;FA;;;SY)(A;;0x1200a9;;;WD)"}) {
        put("out.bin", "old prepared file");
        ASSERT_EQ(run({"set-security", "out.bin", list}, helper).status, 0) << list;
        const std::string before = run({"security", "out.bin"}, helper).out;
        const Result r = run({"temporary-security", windowsPath(dir),
                              windowsPath(binaryUnderTest()), "pw", "in.bin", "out.bin"},
                             helper);
        const bool refused = r.out.find(cannotCreate + "status 4\n") != std::string::npos;
        EXPECT_TRUE(refused || r.out.find("status 0\n") != std::string::npos)
            << list << ": " << r.out;
        EXPECT_EQ(names(), (std::vector<std::string>{"in.bin", "out.bin"})) << list;
        EXPECT_EQ(run({"security", "out.bin"}, helper).out, before) << list;
        if (refused) {
            EXPECT_EQ(get("out.bin"), "old prepared file") << list;
            continue;
        }
        const std::size_t at = r.out.find("temporary D:");
        ASSERT_NE(at, std::string::npos) << list << ": " << r.out;
        const std::string temporary = r.out.substr(at, r.out.find('\n', at) - at);
        EXPECT_EQ(temporary.find(";;;WD)"), std::string::npos) << list << ": " << temporary;
    }
}

TEST_F(Windows, ReplacedOutputKeepsItsHiddenAttribute) {
    SKIP_IF_MISSING(needsWindowsBuild());
    // Wine keeps a file's DOS attributes in this extended attribute; 0x2 is hidden.
    put("in.bin", "123456789");
    put("out.bin", "old");
    ASSERT_EQ(setxattr(at("out.bin").c_str(), "user.DOSATTRIB", "0x2", 3, 0), 0);
    EXPECT_EQ(run({"pw", "in.bin", "out.bin"}).status, statusSuccess);
    const std::string attributes = attributeOf(at("out.bin"), "user.DOSATTRIB");
    EXPECT_TRUE((std::strtoul(attributes.c_str(), nullptr, 16) & 0x2) != 0) << attributes;
    EXPECT_EQ(get("out.bin"), prepared("pw      ", 0x31C3, "123456789"));
}

TEST_F(Windows, StopInTheReplaceCheckLeavesNoSecondNameOfTheOutput) {
    SKIP_IF_MISSING(needsWindowsBuild());
    // The check that the output may be replaced (the system asked who holds
    // it, or, where it can't say, as under Wine, a second name of it made,
    // replaced by an empty file and removed), stopped as a debugger stops it
    // at each call it names files with, or as that call returns, then ended
    // by Ctrl+C or by TerminateProcess. Ctrl+C leaves nothing of the run's at
    // any moment. A kill leaves no second name but in the one moment Wine's
    // way of asking has one and nothing can hold it for the process (after
    // CreateHardLinkW returns): the next run then removes it, and writes the
    // output by a new file as ever.
    const fs::path helper = fs::path(binaryUnderTest()).parent_path() / "other_program.exe";
    const std::string old = "old prepared file";
    const std::string expected = prepared("pw      ", 0x31C3, "123456789");
    put("in.bin", "123456789");
    const auto leftovers = [&] {
        std::vector<std::string> found;
        for (const std::string& name : names()) {
            if (name.rfind(".korvane-probe-", 0) == 0) {
                found.push_back(name);
            }
        }
        return found;
    };
    for (const std::string stop : {"stop-at", "stop-after"}) {
        for (const std::string function :
             {"CreateHardLinkW", "DeleteFileW", "ntdll!NtSetInformationFile", "CreateFileW"}) {
            for (const std::string action : {"ctrl-c", "kill"}) {
                std::string what = stop;
                what.append(" ").append(function).append(", ").append(action);
                put("out.bin", old);
                SpawnOptions options;
                options.binary = helper.string();
                const Result r = run({stop, function, action, windowsPath(binaryUnderTest()), "pw",
                                      "in.bin", "out.bin"},
                                     options);
                EXPECT_NE(r.out.find("status "), std::string::npos) << what << ": " << r.out;
                const std::string now = get("out.bin");
                EXPECT_TRUE(now == old || now == expected) << what;
                if (action == "ctrl-c" || leftovers().empty()) {
                    EXPECT_EQ(names(), (std::vector<std::string>{"in.bin", "out.bin"})) << what;
                    EXPECT_EQ(fs::hard_link_count(at("out.bin")), 1U) << what;
                    continue;
                }
                // Wine's CreateHardLinkW is its NtSetInformationFile.
                EXPECT_TRUE(stop == "stop-after" && (function == "CreateHardLinkW" ||
                                                     function == "ntdll!NtSetInformationFile"))
                    << what << ": left " << leftovers()[0];
                const Result next = run({"pw", "in.bin", "out.bin"});
                EXPECT_TRUE(preparedAsExpected(next, "in.bin", get("out.bin"), "pw      ", 0x31C3,
                                               "123456789"))
                    << what << ", the next run";
                EXPECT_EQ(names(), (std::vector<std::string>{"in.bin", "out.bin"})) << what;
                EXPECT_EQ(fs::hard_link_count(at("out.bin")), 1U) << what;
            }
        }
    }
}

TEST_F(Windows, NameIsOneFileAlongTheWholeRunWhateverTrailsIt) {
    SKIP_IF_MISSING(needsWindowsBuild());
    // Windows takes trailing dots and spaces off a name: "out.bin." is
    // out.bin to every program, and must be to the rename too.
    const std::string expected = prepared("pw      ", 0x31C3, "123456789");
    put("in.bin", "123456789");
    for (const std::string output : {"out.bin.", "out.bin ", "out.bin. .", "out.bin"}) {
        put("out.bin", "old prepared file");
        const Result r = run({"pw", "in.bin", output});
        EXPECT_TRUE(
            preparedAsExpected(r, "in.bin", get("out.bin"), "pw      ", 0x31C3, "123456789"))
            << "[" << output << "]";
        EXPECT_EQ(names(), (std::vector<std::string>{"in.bin", "out.bin"})) << "[" << output << "]";
        SpawnOptions checker;
        checker.binary = checkerUnderTest();
        EXPECT_EQ(run({"-q", output}, checker).status, 0) << "[" << output << "]";
    }
    for (const std::string input : {"in.bin.", "in.bin "}) {
        fs::remove(at("out.bin"));
        const Result r = run({"pw", input, "out.bin"});
        EXPECT_TRUE(preparedAsExpected(r, input, get("out.bin"), "pw      ", 0x31C3, "123456789"))
            << "[" << input << "]";
        EXPECT_EQ(get("in.bin"), "123456789");
        // The input under its other spelling is the input.
        const Result same = run({"pw", input, "in.bin"});
        EXPECT_EQ(same.status, statusSameFile) << "[" << input << "]";
        EXPECT_EQ(get("in.bin"), "123456789");
    }
    EXPECT_EQ(get("out.bin"), expected);
}

TEST_F(Windows, DeepInputIsToldApartByIdentityOnALocalVolume) {
    SKIP_IF_MISSING(needsWindowsBuild());
    // An input path past 1,023 characters, 21 folders down, onto outputs
    // that only identity tells from it (empty, shorter, longer than it):
    // the volume is local whatever the path's length.
    std::string deep;
    for (int level = 0; level < 21; ++level) {
        deep += std::string(50, static_cast<char>('a' + level)) + "/";
    }
    fs::create_directories(at(deep));
    put(deep + "in.bin", "123456789");
    const std::string input = windowsPath(at(deep + "in.bin"));
    ASSERT_GT(input.size(), 1023U);
    fs::create_directory(at("elsewhere"));
    for (const std::string old : {"", "12345", "123456789xyz"}) {
        for (const std::string output : {"out.bin", "elsewhere/out.bin"}) {
            put(output, old);
            const Result r = run({"pw", input, output});
            EXPECT_TRUE(preparedAsExpected(r, input, get(output), "pw      ", 0x31C3, "123456789"))
                << "[" << old << "] into " << output;
        }
    }
    EXPECT_EQ(get(deep + "in.bin"), "123456789");
}

TEST_F(Windows, StreamALinuxShellOpenedRefusesNothingAndTheMessagesReachOneStreamWhole) {
    SKIP_IF_MISSING(needsWindowsBuild());
    // `wine korvane.exe ... 2>err.txt`: Wine 8 shows no identity of such a
    // file, so it can't be told from the input or the output and takes no
    // message; Wine 10 shows one, and standard output's file takes the
    // messages as on Windows. Either way the run goes on by the output's own
    // route, and the messages reach one stream whole.
    put("in.bin", "123456789");
    const std::string messages = crcLine("in.bin", 0x31C3) + success;
    std::string messagesInAFile;  // the console's CR LF, as the file keeps it
    for (const char c : messages) {
        messagesInAFile += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    for (const bool standardError : {true, false}) {
        put("out.bin", "old prepared file");
        const int file = open(at("redirected.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(file, 0);
        SpawnOptions options;
        (standardError ? options.stderrFd : options.stdoutFd) = file;
        const Result r = run({"pw", "in.bin", "out.bin"}, options);
        close(file);
        EXPECT_EQ(r.status, statusSuccess) << standardError;
        EXPECT_EQ(get("out.bin"), prepared("pw      ", 0x31C3, "123456789")) << standardError;
        const std::string inFile = get("redirected.txt");
        if (standardError) {
            // Wine may put lines of its own there; none of korvane's.
            EXPECT_EQ(inFile.find("CRC16"), std::string::npos) << inFile;
            EXPECT_EQ(inFile.find("File preparation"), std::string::npos) << inFile;
            EXPECT_EQ(r.out, messages);
        } else {
            EXPECT_TRUE((inFile == messagesInAFile && r.err.empty()) ||
                        (inFile.empty() && r.err == messages))
                << "file: [" << inFile << "] standard error: [" << r.err << "]";
        }
    }
}

TEST_F(Windows, ReadOnlyOutputIsRefusedAndKept) {
    SKIP_IF_MISSING(needsWindowsBuild());
    // Wine shows a file without write bits as read-only; Windows refuses to
    // rename over one, and Wine would let root write it all the same.
    put("in.bin", "123456789");
    put("out.bin", "old prepared file");
    fs::permissions(at("out.bin"), fs::perms(0444));
    const Result r = run({"pw", "in.bin", "out.bin"});
    EXPECT_EQ(r.status, statusCannotCreateOutput);
    EXPECT_EQ(get("out.bin"), "old prepared file");
    EXPECT_EQ(fs::status(at("out.bin")).permissions() & fs::perms::all, fs::perms(0444));
    EXPECT_EQ(names(), (std::vector<std::string>{"in.bin", "out.bin"}));
}

}  // namespace
