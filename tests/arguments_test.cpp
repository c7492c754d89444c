// Arguments and the password field: the usage, the arguments that are ignored or
// refused, and the 8-byte password field, kept out of other programs' sight.

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "harness.h"

namespace {

class Arguments : public Korvane {};
class Password : public Korvane {};

TEST_F(Arguments, FewerThanThreeArgumentsPrintUsageAndTouchNothing) {
    put("in.bin", "data");
    for (const auto& args : std::vector<std::vector<std::string>>{{}, {"pw"}, {"pw", "in.bin"}}) {
        const Result r = run(args);
        EXPECT_EQ(r.status, statusUsage) << args.size() << " arguments";
        EXPECT_EQ(r.out, usage);
        EXPECT_EQ(names(), std::vector<std::string>{"in.bin"});
    }
}

TEST_F(Arguments, ArgumentsAfterTheThirdAreIgnored) {
    put("in.bin", "123456789");
    const Result r = run({"pw", "in.bin", "out.bin", "extra", "out2.bin"});
    EXPECT_TRUE(preparedAsExpected(r, "in.bin", get("out.bin"), "pw      ", 0x31C3, "123456789"));
    EXPECT_FALSE(fs::exists(at("out2.bin")));
}

TEST_F(Arguments, SameFileUnderAnyNameIsRefusedAndTheInputKept) {
    const std::string original = "firmware bytes";
    put("in.bin", original);
    fs::create_symlink("in.bin", at("link.bin"));
    fs::create_hard_link(at("in.bin"), at("hard.bin"));
    std::vector<std::string> outputs = {"in.bin", "./in.bin", at("in.bin").string(), "link.bin",
                                        "hard.bin"};
    if (testingWindowsBuild()) {  // Windows' own spellings, and its case-blind names
        outputs.insert(outputs.end(), {".\\in.bin", windowsPath(at("in.bin")), "IN.BIN"});
    }
    for (const auto& output : outputs) {
        const Result r = run({"pw", "in.bin", output});
        EXPECT_EQ(r.status, statusSameFile) << output;
        EXPECT_EQ(r.out, sameFile) << output;
        EXPECT_EQ(get("in.bin"), original) << output;
    }
    const Result missing = run({"pw", "missing.bin", "missing.bin"});
    EXPECT_EQ(missing.status, statusSameFile);
    EXPECT_EQ(missing.out, sameFile);
    EXPECT_FALSE(fs::exists(at("missing.bin")));
}

TEST_F(Arguments, SameFileBehindAPathPastTheSystemsLimitIsRefused) {
    SKIP_IF_MISSING(needsLinuxBuild("paths past 4,096 bytes"));
    // Past 4096 bytes a path can't be looked up whole, only a stretch of
    // folders at a time: korvane must still see, before it reads the input,
    // that the name at its end is the input, and keep the input whole.
    const std::string original = randomBytes(1000, 19);
    put("in.bin", original);
    // A folder's part of 4092 bytes, which can still be held; one of 4100,
    // which can't, so that the output couldn't be made at all.
    std::string heldDots, longDots;
    while (heldDots.size() < 4092) {
        heldDots += "./";
    }
    while (longDots.size() < 4100) {
        longDots += "./";
    }
    std::string deep;  // folders to an absolute path of 4090 bytes
    fs::path folder = dir;
    while (folder.string().size() + 1 + 250 < 4090) {
        folder /= std::string(250, 'd');
        deep += std::string(250, 'd') + "/";
    }
    folder /= std::string(4090 - folder.string().size() - 1, 'e');
    deep += folder.filename().string() + "/";
    fs::create_directories(folder);
    // The copy's own path is too long to open: it is reached through its folder.
    const int deepFolder = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int copy = openat(deepFolder, "in.bin", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_EQ(write(copy, original.data(), original.size()), static_cast<ssize_t>(original.size()));
    close(copy);
    struct Case {
        std::string input, output;
    };
    for (const auto& c :
         {Case{"in.bin", heldDots + "in.bin"}, Case{deep + "in.bin", (folder / "in.bin").string()},
          Case{"in.bin", longDots + "in.bin"}}) {
        ASSERT_GT(c.output.size(), 4096U);
        const Result r = run({"pw", c.input, c.output});
        EXPECT_EQ(r.status, statusSameFile) << c.output.size();
        EXPECT_EQ(r.out, sameFile) << c.output.size();
        EXPECT_EQ(get("in.bin"), original);
    }
    std::string kept(original.size() + 1, '\0');
    const int reread = openat(deepFolder, "in.bin", O_RDONLY | O_CLOEXEC);
    kept.resize(static_cast<std::size_t>(read(reread, kept.data(), kept.size())));
    close(reread);
    close(deepFolder);
    EXPECT_EQ(kept, original);
}

TEST_F(Arguments, FilesWithOneInodeNumberOnTwoFileSystemsAreNotTheSame) {
    SKIP_IF_MISSING(needsLinuxBuild("tmpfs mounts"), needsRoot("mount two file systems"));
    // The first file of a fresh tmpfs gets the same inode number on each:
    // only the device tells them apart.
    fs::create_directory(at("a"));
    fs::create_directory(at("b"));
    ASSERT_EQ(mount("none", at("a").c_str(), "tmpfs", 0, nullptr), 0);
    if (mount("none", at("b").c_str(), "tmpfs", 0, nullptr) != 0) {
        (void)umount(at("a").c_str());
        FAIL() << "mount: " << std::strerror(errno);
    }
    put("a/in.bin", "123456789");
    put("b/out.bin", "old prepared file");
    struct stat input = {}, output = {};
    ASSERT_EQ(stat(at("a/in.bin").c_str(), &input), 0);
    ASSERT_EQ(stat(at("b/out.bin").c_str(), &output), 0);
    const Result r = run({"pw", "a/in.bin", "b/out.bin"});
    const std::string written = get("b/out.bin");
    EXPECT_EQ(umount(at("a").c_str()), 0);
    EXPECT_EQ(umount(at("b").c_str()), 0);
    if (input.st_ino != output.st_ino) {
        GTEST_SKIP() << "the two files got different inode numbers here";
    }
    EXPECT_TRUE(preparedAsExpected(r, "a/in.bin", written, "pw      ", 0x31C3, "123456789"));
}

TEST_F(Arguments, AnotherViewOfTheInputIsRefusedAndKeptWhole) {
    SKIP_IF_MISSING(needsLinuxBuild("overlayfs and FUSE"), needsRoot("mount overlayfs and bindfs"));
    // A stacking or FUSE file system shows the input under a device and inode
    // of its own: the entries a rename would replace, and where they can't
    // decide the bytes, tell that the output is the input. The input must
    // come out of every row byte for byte as it went in.
    const std::string original = randomBytes(300000, 33);
    fs::create_directory(at("lower"));
    fs::create_directory(at("bound"));
    put("lower/fw", original);
    put("copy", original);  // the same bytes in a file of its own
    if (!mountOverlay(at("lower"), at("layers"), at("merged"))) {
        GTEST_SKIP() << "can't mount overlayfs here: " << std::strerror(errno);
    }
    const bool bound = std::system(("bindfs " + at("lower").string() + " " + at("bound").string() +
                                    " >/dev/null 2>&1")
                                       .c_str()) == 0;
    fs::create_symlink(at("lower/fw"), at("link"));
    struct Case {
        std::string input, output;
        bool needsBindfs;
    };
    const std::vector<Case> cases = {
        {"merged/fw", "lower/fw", false}, {"lower/fw", "merged/fw", false},
        {"merged/fw", "link", false},     {"bound/fw", "lower/fw", true},
        {"lower/fw", "bound/fw", true},   {"bound/fw", "link", true},
    };
    for (const auto& c : cases) {
        if (c.needsBindfs && !bound) {
            continue;
        }
        for (const bool named : {false, true}) {
            if (named && !testingNativeBuild()) {
                continue;
            }
            const std::string what = c.input + " into " + c.output + (named ? ", named" : "");
            const Result r = run({"pw", c.input, c.output},
                                 named ? withFaults({namedTemporaryFile}) : SpawnOptions{});
            EXPECT_EQ(r.status, statusSameFile) << what;
            EXPECT_EQ(r.out, crcLine(c.input, bitwiseCrc(original)) + sameFile) << what;
            EXPECT_TRUE(get("lower/fw") == original) << what << ": " << get("lower/fw").size();
            EXPECT_TRUE(get("merged/fw") == original) << what;
        }
    }
    // A view bound over an ordinary file's name, which has the identity of
    // the view and sits in an ordinary folder: the file, not its folder,
    // says where identity can't decide.
    for (const std::string view : {"merged/fw", "bound/fw"}) {
        if (view == "bound/fw" && !bound) {
            continue;
        }
        put("cover", "an ordinary file");
        ASSERT_EQ(mount(at(view).c_str(), at("cover").c_str(), nullptr, MS_BIND, nullptr), 0);
        const Result r = run({"pw", "lower/fw", "cover"});
        EXPECT_EQ(umount(at("cover").c_str()), 0);
        EXPECT_EQ(r.status, statusSameFile) << view << " bound over the output";
        EXPECT_TRUE(get("lower/fw") == original) << view << ": " << get("lower/fw").size();
    }
    // A file of its own with the same bytes, through the same views: prepared.
    const Result copied = run({"pw", "copy", "merged/fw.prepared"});
    EXPECT_EQ(copied.status, statusSuccess);
    if (bound) {
        EXPECT_EQ(std::system(("fusermount -u " + at("bound").string()).c_str()), 0);
        // A view that keeps a length it was shown once, the input grown
        // since: only a byte that differs would prove another file. And one
        // this user may not read, or whose read fails, proves nothing.
        const auto mountView = [&](const std::string& bindfsOptions) {
            return std::system(("bindfs " + bindfsOptions + " " + at("lower").string() + " " +
                                at("bound").string() + " >/dev/null 2>&1")
                                   .c_str()) == 0;
        };
        ASSERT_TRUE(mountView("-o attr_timeout=60"));
        EXPECT_EQ(fs::file_size(at("bound/fw")), original.size());  // now cached
        std::ofstream(at("lower/fw"), std::ios::app | std::ios::binary) << "grown";
        Result r = run({"pw", "lower/fw", "bound/fw"});
        EXPECT_EQ(r.status, statusSameFile) << "a view of a cached length";
        EXPECT_TRUE(get("lower/fw") == original + "grown");
        EXPECT_EQ(std::system(("fusermount -u " + at("bound").string()).c_str()), 0);
        put("lower/fw", original);
        ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
        ASSERT_EQ(chmod(at("lower").c_str(), 0755), 0);
        ASSERT_TRUE(mountView("--perms=a-r -o allow_other"));
        r = run({"pw", "lower/fw", "bound/fw"}, asUser(nobody));
        EXPECT_EQ(r.status, statusCannotCreateOutput) << "a view this user can't read";
        EXPECT_TRUE(get("lower/fw") == original);
        EXPECT_EQ(std::system(("fusermount -u " + at("bound").string()).c_str()), 0);
        if (testingNativeBuild()) {
            // Written in place (two names), only the bytes can decide.
            fs::create_hard_link(at("lower/fw"), at("lower/fw2"));
            ASSERT_TRUE(mountView(""));
            r = run({"pw", "lower/fw", "bound/fw2"}, withFaults({fault("FREAD", EIO, 2)}));
            EXPECT_EQ(r.status, statusCannotCreateOutput) << "a view whose read fails";
            EXPECT_TRUE(get("lower/fw") == original);
            EXPECT_EQ(std::system(("fusermount -u " + at("bound").string()).c_str()), 0);
        }
    }
    EXPECT_EQ(umount(at("merged").c_str()), 0);
    EXPECT_EQ(umount(at("layers").c_str()), 0);
    if (!bound) {
        GTEST_SKIP() << "bindfs is missing: the FUSE rows did not run (apt-get install bindfs)";
    }
}

TEST_F(Arguments, LookUpThatFailsIsNeverTakenForAnotherFile) {
    SKIP_IF_MISSING(needsFaultShim());
    // Whatever a look-up can't tell is never "another file": where statx
    // fails the run asks fstatat instead, and where both fail (or a look-up
    // leaves fields unfilled) it refuses before anything is written; a file
    // system it doesn't know is no proof either, and the bytes decide there.
    const std::string original = "firmware bytes";
    const std::string other = "another file's bytes";
    const std::string prepared = ::prepared("pw      ", bitwiseCrc(original), original);
    constexpr int statxIno = 0x100;  // STATX_INO
    const std::string nfs = "6969";  // NFS's magic number
    struct Case {
        std::string what;
        std::string output;  // out.bin: a link to in.bin, a copy of it, or another file
        std::vector<std::string> faults;
        int status;
        std::string outHolds;  // what out.bin holds afterwards, when it is a file of its own
    };
    const std::vector<Case> cases = {
        {"statx refused, ./in.bin", "./in.bin", {"KORVANE_FAULT_STATX=13"}, statusSameFile, ""},
        {"statx failing, out.bin a link to in.bin",
         "link",
         {"KORVANE_FAULT_STATX=5"},
         statusSameFile,
         ""},
        {"statx leaving out the inode, ./in.bin",
         "./in.bin",
         {"KORVANE_FAULT_STATX_MASK=" + std::to_string(statxIno)},
         statusSameFile,
         ""},
        {"statx leaving out the inode, out.bin another file",
         "other",
         {"KORVANE_FAULT_STATX_MASK=" + std::to_string(statxIno)},
         statusSuccess,
         prepared},
        {"no look-up at all, ./in.bin", "./in.bin", {fault("LOOKUP", ENOMEM)}, statusReadError, ""},
        {"the output's name can't be looked at",
         "other",
         {fault("LOOKUP", ENOMEM) + ":name=out.bin"},
         statusCannotCreateOutput,
         other},
        // A copy under another name is another entry, which a rename
        // replaces without touching the input; written in place (a copy
        // with a second name), only a byte that differs would prove it.
        {"an unknown file system, out.bin a copy of in.bin",
         "copy",
         {"KORVANE_FAULT_FSTATFS_TYPE=" + nfs},
         statusSuccess,
         prepared},
        {"an unknown file system, out.bin a copy of in.bin with a second name",
         "linked copy",
         {"KORVANE_FAULT_FSTATFS_TYPE=" + nfs},
         statusCannotCreateOutput,
         original},
        {"an unknown file system, out.bin another file",
         "other",
         {"KORVANE_FAULT_FSTATFS_TYPE=" + nfs},
         statusSuccess,
         prepared},
        {"a file system that can't be asked, out.bin a copy of in.bin with a second name",
         "linked copy",
         {fault("FSTATFS", EIO)},
         statusCannotCreateOutput,
         original},
    };
    for (const auto& c : cases) {
        put("in.bin", original);
        fs::remove(at("out.bin"));
        fs::remove(at("second.bin"));
        if (c.output == "link") {
            fs::create_symlink("in.bin", at("out.bin"));
        } else if (c.output != "./in.bin") {
            put("out.bin", c.output == "other" ? other : original);
        }
        if (c.output == "linked copy") {
            fs::create_hard_link(at("out.bin"), at("second.bin"));
        }
        const std::string output = c.output == "./in.bin" ? "./in.bin" : "out.bin";
        const Result r = run({"pw", "in.bin", output}, withFaults(c.faults));
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(get("in.bin"), original) << c.what;
        if (!c.outHolds.empty()) {
            EXPECT_EQ(get("out.bin"), c.outHolds) << c.what;
        }
        EXPECT_EQ(withoutTemporaryFiles(names()), names()) << c.what;
    }
}

TEST_F(Arguments, InputThatCannotBeOpenedLeavesTheOutputAsItWas) {
    fs::create_directory(at("folder"));
    for (const std::string input : {"missing.bin", "folder"}) {
        put("out.bin", "keep me");
        const Result r = run({"pw", input, "out.bin"});
        EXPECT_EQ(r.status, statusCannotOpenInput) << input;
        EXPECT_EQ(r.out, cannotOpen) << input;
        EXPECT_EQ(get("out.bin"), "keep me") << input;
    }
    const Result r = run({"pw", "missing.bin", "new.bin"});
    EXPECT_EQ(r.status, statusCannotOpenInput);
    EXPECT_FALSE(fs::exists(at("new.bin")));
}

TEST_F(Password, PasswordIsCutOrSpaceFilledToEightBytesAsGiven) {
    struct Case {
        std::string password, field;
    };
    const std::vector<Case> cases = {
        {"", "        "},
        {"pw", "pw      "},
        {"pw   ", "pw      "},
        {"12345678", "12345678"},
        {"123456789abc", "12345678"},
        {"a b\tc", "a b\tc   "},
        // Beyond ASCII, the password's UTF-8 bytes, cut at eight even inside a character.
        {"\xC3\xA9", "\xC3\xA9      "},      // é
        {"abcdefg\xC3\xA9", "abcdefg\xC3"},  // cut inside é
        {"\xD0\xBF\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C",
         "\xD0\xBF\xD0\xB0\xD1\x80\xD0\xBE"},  // пароль
        {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x83\x91\xE3\x82\xB9",
         "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA"},          // 日本語パス
        {"\xF0\x9F\x94\x91", "\xF0\x9F\x94\x91    "},  // an emoji
        // Where UTF-8 turns from two bytes to three, and the last three-byte one.
        {"\xDF\xBF\xE0\xA0\x80", "\xDF\xBF\xE0\xA0\x80   "},  // U+07FF U+0800
        {"\xEF\xBF\xBF", "\xEF\xBF\xBF     "},                // U+FFFF
    };
    put("in.bin", "x");
    for (const auto& c : cases) {
        const Result r = run({c.password, "in.bin", "out.bin"});
        EXPECT_EQ(r.status, statusSuccess) << c.password;
        EXPECT_EQ(get("out.bin"), prepared(c.field, bitwiseCrc("x"), "x")) << c.password;
    }
}

TEST_F(Password, PasswordIsHiddenFromTheProcessList) {
    SKIP_IF_MISSING(needsLinuxBuild("/proc/PID/cmdline"));
    if (testingUnderQemu()) {
        GTEST_SKIP() << "qemu-user shows its own command line in /proc, not the program's";
    }
    put("in.bin", "123456789");
    const auto [r, written] = runHeldBetweenPasses(*this, "hunter2-secret-words", [](pid_t pid) {
        std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
        const std::string cmdline{std::istreambuf_iterator<char>(file),
                                  std::istreambuf_iterator<char>()};
        EXPECT_EQ(cmdline.find("hunter2"), std::string::npos);
        EXPECT_EQ(cmdline.find("secret"), std::string::npos) << "all of it, not 8 bytes";
        EXPECT_EQ(cmdline.find("words"), std::string::npos);
        EXPECT_NE(cmdline.find("in.bin"), std::string::npos);
        EXPECT_NE(cmdline.find("out.fifo"), std::string::npos);
    });
    EXPECT_TRUE(preparedAsExpected(r, "in.bin", written, "hunter2-", 0x31C3, "123456789"));
}

TEST_F(Password, PasswordFieldStaysOutOfCoreDumps) {
    SKIP_IF_MISSING(needsLinuxBuild("core dumps and /proc/PID/mem"),
                    needsRoot("run korvane as another user"));
    // A process that may not dump core has the files of its /proc entry owned
    // by root, not by the user it runs as.
    fs::permissions(dir, fs::perms(0777));
    put("in.bin", "123456789");
    const auto [r, written] = runHeldBetweenPasses(
        *this, "secret",
        [](pid_t pid) {
            struct stat st = {};
            EXPECT_EQ(stat(("/proc/" + std::to_string(pid) + "/status").c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, 0U);
        },
        asUser(nobody));
    EXPECT_EQ(r.status, statusSuccess);
}

}  // namespace
