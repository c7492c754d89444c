// Permissions: a replaced output gives nobody more than the old one did, a
// new one gets what any new file gets, and a planted output is refused.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <tuple>
#include <utility>

#include "harness.h"

namespace {

class Permissions : public Korvane {};

TEST_F(Permissions, ReplacedOutputKeepsItsPermissionsAndLinksSeeTheNewBytes) {
    SKIP_IF_MISSING(needsLinuxBuild("permission bits and hard links"));
    put("in.bin", "123456789");
    const std::string expected = prepared("pw      ", 0x31C3, "123456789");
    auto mode = [&](const std::string& name) {
        return fs::status(at(name)).permissions() & fs::perms::mask;
    };

    put("out.bin", "old");
    fs::permissions(at("out.bin"),
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(run({"pw", "in.bin", "out.bin"}).status, statusSuccess);
    EXPECT_EQ(get("out.bin"), expected);
    EXPECT_EQ(mode("out.bin"), fs::perms(0640));

    for (const int mask : {022, 027}) {  // a new output gets what a new file gets
        fs::remove(at("new.bin"));
        SpawnOptions options;
        options.umask = mask;
        EXPECT_EQ(run({"pw", "in.bin", "new.bin"}, options).status, statusSuccess);
        EXPECT_EQ(mode("new.bin"), fs::perms(0666 & ~mask)) << mask;
    }

    put("target.bin", "old");
    fs::create_symlink("target.bin", at("link.bin"));
    EXPECT_EQ(run({"pw", "in.bin", "link.bin"}).status, statusSuccess);
    EXPECT_TRUE(fs::is_symlink(at("link.bin")));
    EXPECT_EQ(get("target.bin"), expected);

    put("one.bin", "old");
    fs::create_hard_link(at("one.bin"), at("two.bin"));
    EXPECT_EQ(run({"pw", "in.bin", "one.bin"}).status, statusSuccess);
    EXPECT_EQ(get("two.bin"), expected);
    EXPECT_TRUE(fs::equivalent(at("one.bin"), at("two.bin")));
    EXPECT_EQ(withoutTemporaryFiles(names()), names());
}

TEST_F(Permissions, ReplacedOutputGivesNobodyMoreThanTheOldOneDid) {
    SKIP_IF_MISSING(needsLinuxBuild("owners, groups and set-ID bits"),
                    needsRoot("set owners and run korvane as other users"));
    const gid_t shared = 4321;  // a group nobody is made a member of
    struct Case {
        std::string what;
        Ownership old;
        uid_t runner;  // 0: root
        std::vector<gid_t> groups;
        Ownership expected;
    };
    const std::vector<Case> cases = {
        {"root keeps owner, group and the set-group-ID bit",
         {nobody, nobody, 02775},
         0,
         {},
         {nobody, nobody, 02775}},
        {"a user who can't keep owner or group loses set-ID and group bits",
         {0, 0, 04777},
         nobody,
         {},
         {nobody, nobody, 0707}},
        {"a member of the old group keeps the group",
         {0, shared, 0664},
         nobody,
         {shared},
         {nobody, shared, 0664}},
        {"a member of the old group still loses the set-user-ID bit",
         {0, shared, 06775},
         nobody,
         {shared},
         {nobody, shared, 0775}},
    };
    fs::permissions(dir, fs::perms(0777));  // anyone may make the new file here
    put("in.bin", "123456789");
    const std::string expected = prepared("pw      ", 0x31C3, "123456789");
    for (const auto& c : cases) {
        put("out.bin", "old");
        giveOwnership(at("out.bin"), c.old);
        SpawnOptions options = c.runner != 0 ? asUser(c.runner) : SpawnOptions{};
        options.groups = c.groups;
        const Result r = run({"pw", "in.bin", "out.bin"}, options);
        EXPECT_EQ(r.status, statusSuccess) << c.what;
        EXPECT_EQ(get("out.bin"), expected) << c.what;
        EXPECT_EQ(ownershipOf(at("out.bin")), c.expected) << c.what;
    }

    // A read-only output stays as it is for a user who couldn't write it.
    put("out.bin", "read-only");
    giveOwnership(at("out.bin"), {nobody, nobody, 0444});
    const Result readOnly = run({"pw", "in.bin", "out.bin"}, asUser(nobody));
    EXPECT_EQ(readOnly.status, statusCannotCreateOutput);
    EXPECT_EQ(get("out.bin"), "read-only");
}

TEST_F(Permissions, NamePlantedInASharedStickyFolderIsNotWritten) {
    SKIP_IF_MISSING(needsLinuxBuild("sticky folders"),
                    needsRoot("set owners and run korvane as other users"));
    // In a sticky folder that others, or a group, may write to, whatever
    // holds the output's name and belongs to neither the user nor the
    // folder's owner may have been put there to catch the password: a file,
    // a FIFO, a link to a file elsewhere. Linux's protected_* settings would
    // refuse it too, but korvane doesn't count on them.
    constexpr uid_t other = 4322;    // a user with no name
    constexpr gid_t members = 4321;  // a group nobody is in, in the 1770 rows
    const std::string expected = prepared("pw      ", 0x31C3, "123456789");
    fs::create_directory(at("elsewhere"));
    struct Case {
        std::string what;
        unsigned folderMode;
        uid_t folderOwner;
        char kind;  // 'f' a file, 'p' a FIFO, 'l' a link to elsewhere/victim.bin
        uid_t plantedBy;
        uid_t runner;  // 0: root
        bool refused;
    };
    const std::vector<Case> cases = {
        {"another user's file, 1777", 01777, 0, 'f', nobody, 0, true},
        {"another user's FIFO, 1777", 01777, 0, 'p', nobody, 0, true},
        {"another user's link, 1777", 01777, 0, 'l', nobody, 0, true},
        {"a member's file, 1770", 01770, 0, 'f', nobody, 0, true},
        {"a member's link, 1770", 01770, 0, 'l', nobody, 0, true},
        {"a third user's file, run by nobody", 01777, 0, 'f', other, nobody, true},
        {"a third user's link, run by nobody", 01777, 0, 'l', other, nobody, true},
        {"the folder owner's file", 01777, nobody, 'f', nobody, 0, false},
        {"the user's own file", 01777, 0, 'f', nobody, nobody, false},
        {"the user's own link", 01777, 0, 'l', 0, 0, false},
        {"another user's file in a sticky folder only its owner writes", 01755, 0, 'f', nobody, 0,
         false},
    };
    for (const auto& c : cases) {
        fs::remove(at("out.bin"));
        fs::remove(at("elsewhere/victim.bin"));
        ASSERT_EQ(chown(dir.c_str(), c.folderOwner, members), 0);
        ASSERT_EQ(chmod(dir.c_str(), 01777), 0);  // for the set-up; the case's mode below
        put("in.bin", "123456789");
        put("elsewhere/victim.bin", "victim");
        if (c.kind == 'f') {
            put("out.bin", "planted");
        } else if (c.kind == 'p') {
            ASSERT_EQ(mkfifo(at("out.bin").c_str(), 0666), 0);
        } else {
            fs::create_symlink("elsewhere/victim.bin", at("out.bin"));
        }
        ASSERT_EQ(lchown(at("out.bin").c_str(), c.plantedBy, c.plantedBy), 0);
        if (c.kind != 'l') {
            ASSERT_EQ(chmod(at("out.bin").c_str(), 0666), 0);
        }
        ASSERT_EQ(chmod(at("elsewhere/victim.bin").c_str(), 0666), 0);
        ASSERT_EQ(chmod(dir.c_str(), c.folderMode), 0);
        SpawnOptions options = c.runner != 0 ? asUser(c.runner) : SpawnOptions{};
        options.groups = {members};
        const Result r = run({"pw", "in.bin", "out.bin"}, options);
        if (c.refused) {
            EXPECT_EQ(r.status, statusCannotCreateOutput) << c.what;
            EXPECT_EQ(r.out, crcLine("in.bin", 0x31C3) + cannotCreate) << c.what;
            EXPECT_EQ(get("elsewhere/victim.bin"), "victim") << c.what;
            EXPECT_EQ(c.kind == 'f' ? get("out.bin") : "", c.kind == 'f' ? "planted" : "")
                << c.what;
        } else {
            EXPECT_EQ(r.status, statusSuccess) << c.what;
            EXPECT_EQ(get(c.kind == 'l' ? "elsewhere/victim.bin" : "out.bin"), expected) << c.what;
        }
        ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    }
}

// Holds the machine's protected_* settings for one case at a time: the
// suite runs against several builds at once, and a case that read another's
// lowered value would restore that one.
class SettingsLock {
public:
    SettingsLock()
        : fd_(open("/tmp/korvane-tests-kernel-settings.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        if (fd_ >= 0) {
            (void)flock(fd_, LOCK_EX);
        }
    }
    ~SettingsLock() {
        if (fd_ >= 0) {
            close(fd_);  // and with it the lock
        }
    }
    SettingsLock(const SettingsLock&) = delete;
    SettingsLock& operator=(const SettingsLock&) = delete;

private:
    int fd_;
};

// Sets a protected_* setting for the life of a case and restores it after,
// however the case ends.
class KernelSetting {
public:
    KernelSetting(std::string path, const std::string& value) : path_(std::move(path)) {
        std::ifstream(path_) >> old_;
        std::ofstream(path_) << value;
    }
    ~KernelSetting() {
        if (!old_.empty()) {
            std::ofstream(path_) << old_;
        }
    }
    KernelSetting(const KernelSetting&) = delete;
    KernelSetting& operator=(const KernelSetting&) = delete;

private:
    std::string path_, old_;
};

TEST_F(Permissions, PlantedTargetsAreRefusedWhereTheyAreAndSharedNamesAreNeverWrittenThrough) {
    SKIP_IF_MISSING(needsLinuxBuild("sticky folders and symbolic links"),
                    needsRoot("set owners and run korvane as other users"));
    // With the kernel's own protections off, as they are by default on many
    // systems, korvane alone decides: nothing outside the named file changes.
    const SettingsLock held;  // restored below before it is let go
    const KernelSetting regular("/proc/sys/fs/protected_regular", "0");
    const KernelSetting hardlinks("/proc/sys/fs/protected_hardlinks", "0");
    constexpr uid_t other = 4322;
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);  // so that another user can read the input
    put("in.bin", "123456789");
    const std::string expected = prepared("pw      ", 0x31C3, "123456789");
    fs::create_directory(at("shared"));
    fs::create_directory(at("private"));
    ASSERT_EQ(chmod(at("private").c_str(), 0700), 0);

    // The user's own link, in the user's own folder, to another user's file
    // in a shared sticky folder: refused there, as if it were named there.
    ASSERT_EQ(chmod(at("shared").c_str(), 01777), 0);
    put("shared/fw.out", "theirs");
    ASSERT_EQ(chown(at("shared/fw.out").c_str(), other, other), 0);
    ASSERT_EQ(chmod(at("shared/fw.out").c_str(), 0666), 0);
    fs::create_symlink("shared/fw.out", at("out.bin"));
    Result r = run({"pw", "in.bin", "out.bin"});
    EXPECT_EQ(r.status, statusCannotCreateOutput);
    EXPECT_EQ(get("shared/fw.out"), "theirs");
    EXPECT_TRUE(fs::is_symlink(at("out.bin")));
    // The same file opened there by the shell and handed over as standard
    // output, or as another descriptor of the run's: refused as by its name.
    for (const bool standardOutput : {true, false}) {
        SpawnOptions options;
        std::string output = "/dev/stdout";
        const int fd = standardOutput ? -1 : open(at("shared/fw.out").c_str(), O_WRONLY | O_APPEND);
        if (standardOutput) {
            options.stdoutFile = "shared/fw.out";
            options.stdoutAppends = true;
        } else {
            ASSERT_GE(fd, 0);
            options.inheritFd = fd;
            output = "/dev/fd/" + std::to_string(fd);
        }
        r = run({"pw", "in.bin", output}, options);
        if (fd >= 0) {
            close(fd);
        }
        EXPECT_EQ(r.status, statusCannotCreateOutput) << output;
        EXPECT_EQ(get("shared/fw.out"), "theirs") << output;
    }

    // Another user's hard link to a private file of the runner's, in a folder
    // that others may add names to: the name is replaced, the file stays.
    struct Case {
        unsigned folderMode;
        uid_t runner;  // 0: root
    };
    for (const auto& c : {Case{01777, 0}, Case{01770, 0}, Case{0777, 0}, Case{01777, nobody}}) {
        const std::string what =
            std::to_string(c.folderMode) + " run by " + std::to_string(c.runner);
        fs::remove(at("shared/fw.prepared"));
        fs::remove(at("private/secret.bin"));
        ASSERT_EQ(chmod(at("shared").c_str(), 0755), 0);
        put("private/secret.bin", "secret");
        ASSERT_EQ(chown(at("private/secret.bin").c_str(), c.runner, c.runner), 0);
        ASSERT_EQ(chmod(at("private/secret.bin").c_str(), 0600), 0);
        ASSERT_EQ(chown(at("private").c_str(), c.runner, c.runner), 0);
        fs::create_hard_link(at("private/secret.bin"), at("shared/fw.prepared"));
        ASSERT_EQ(chmod(at("shared").c_str(), c.folderMode), 0);
        r = run({"pw", "in.bin", "shared/fw.prepared"},
                c.runner != 0 ? asUser(c.runner) : SpawnOptions{});
        EXPECT_EQ(r.status, statusSuccess) << what;
        EXPECT_EQ(get("shared/fw.prepared"), expected) << what;
        EXPECT_EQ(get("private/secret.bin"), "secret") << what;
        EXPECT_EQ(fs::hard_link_count(at("private/secret.bin")), 1U) << what;
        EXPECT_EQ(ownershipOf(at("shared/fw.prepared")), (Ownership{c.runner, c.runner, 0600}))
            << what;
    }
    ASSERT_EQ(chmod(at("shared").c_str(), 0755), 0);
}

TEST_F(Permissions, LinkThatAnotherUserPlantedOnTheWayIsNeverFollowed) {
    SKIP_IF_MISSING(needsLinuxBuild("sticky folders and symbolic links"),
                    needsRoot("set owners and run korvane as other users"));
    // Every symbolic link of the output's path is looked at before it is
    // followed, the folders' own included: none that another user planted in
    // a shared sticky folder, and no more than the kernel's 40, whatever the
    // kernel's protected_symlinks says.
    const SettingsLock held;
    const KernelSetting symlinks("/proc/sys/fs/protected_symlinks", "0");
    constexpr uid_t other = 4322;
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    put("in.bin", "123456789");
    fs::create_directory(at("shared"));
    fs::create_directory(at("private"));
    put("private/t", "private");
    ASSERT_EQ(chown(at("private").c_str(), nobody, nobody), 0);
    ASSERT_EQ(chown(at("private/t").c_str(), nobody, nobody), 0);
    ASSERT_EQ(chmod(at("private").c_str(), 0700), 0);
    ASSERT_EQ(chmod(at("shared").c_str(), 01777), 0);
    // Another user's links in the shared sticky folder: to the private
    // folder, and as the middle of a chain that ends there.
    const auto plant = [&](const std::string& target, const std::string& name) {
        fs::create_symlink(target, at(name));
        ASSERT_EQ(lchown(at(name).c_str(), other, other), 0);
    };
    plant(at("private").string(), "shared/bdir");
    plant(at("private/t").string(), "shared/middle");
    fs::create_symlink(at("shared/middle"), at("private/chain"));  // the runner's own
    fs::create_symlink(at("shared/bdir/t"), at("private/own"));
    ASSERT_EQ(lchown(at("private/chain").c_str(), nobody, nobody), 0);
    ASSERT_EQ(lchown(at("private/own").c_str(), nobody, nobody), 0);
    // 40 links in a row, the most the kernel follows, and 41: to the output
    // and to its folder.
    fs::create_directory(at("links"));
    fs::create_directory(at("links/folder"));
    for (int i = 1; i <= 41; ++i) {
        fs::create_symlink(i == 1 ? "end.bin" : "l" + std::to_string(i - 1),
                           at("links/l" + std::to_string(i)));
        fs::create_symlink(i == 1 ? "folder" : "d" + std::to_string(i - 1),
                           at("links/d" + std::to_string(i)));
    }
    struct Case {
        std::string output;
        SpawnOptions options;
        int status;
    };
    const std::vector<Case> cases = {
        {"shared/bdir/t", asUser(nobody), statusCannotCreateOutput},
        {"private/own", asUser(nobody), statusCannotCreateOutput},
        {"private/chain", asUser(nobody), statusCannotCreateOutput},
        {"links/l40", {}, statusSuccess},
        {"links/l41", {}, statusCannotCreateOutput},
        {"links/d40/end.bin", {}, statusSuccess},
        {"links/d41/end.bin", {}, statusCannotCreateOutput},
    };
    for (const auto& c : cases) {
        const Result r = run({"pw", "in.bin", c.output}, c.options);
        EXPECT_EQ(r.status, c.status) << c.output;
        EXPECT_EQ(get("private/t"), "private") << c.output;
    }
    EXPECT_EQ(get("links/end.bin"), prepared("pw      ", 0x31C3, "123456789"));
    EXPECT_EQ(get("links/folder/end.bin"), prepared("pw      ", 0x31C3, "123456789"));
}

TEST_F(Permissions, PlantedNameIsRefusedWhereItsFolderCannotBeLookedAt) {
    SKIP_IF_MISSING(needsFaultShim(), needsRoot("set owners"));
    // A planted file in a shared sticky folder is refused also where the
    // folder can't be looked at, or statx leaves out the owner: what can't
    // be known is not taken as "this user's own", nor as "not shared".
    const SettingsLock held;
    const KernelSetting regular("/proc/sys/fs/protected_regular", "0");
    constexpr int statxUid = 0x8;  // STATX_UID
    put("in.bin", "123456789");
    fs::create_directory(at("elsewhere"));
    struct Case {
        std::string what;
        unsigned folderMode;
        bool hardLink;  // out.bin a second name of another user's elsewhere/theirs
        std::string fault;
    };
    const std::vector<Case> cases = {
        {"the folder unknown, 1777", 01777, false, fault("LOOKUP", ENOMEM) + ":folder"},
        {"the owner left out, 1777", 01777, false,
         "KORVANE_FAULT_STATX_MASK=" + std::to_string(statxUid)},
        {"the folder unknown, 0777, a second name", 0777, true,
         fault("LOOKUP", ENOMEM) + ":folder"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
        fs::remove(at("out.bin"));
        fs::remove(at("elsewhere/theirs"));
        put(c.hardLink ? "elsewhere/theirs" : "out.bin", "theirs");
        const fs::path planted = at(c.hardLink ? "elsewhere/theirs" : "out.bin");
        ASSERT_EQ(chown(planted.c_str(), nobody, nobody), 0);
        ASSERT_EQ(chmod(planted.c_str(), 0666), 0);
        if (c.hardLink) {
            fs::create_hard_link(planted, at("out.bin"));
        }
        ASSERT_EQ(chmod(dir.c_str(), c.folderMode), 0);
        const Result r = run({"pw", "in.bin", "out.bin"}, withFaults({c.fault}));
        EXPECT_EQ(r.status, statusCannotCreateOutput) << c.what;
        EXPECT_EQ(get("out.bin"), "theirs") << c.what;
        EXPECT_EQ(get(c.hardLink ? "elsewhere/theirs" : "out.bin"), "theirs") << c.what;
    }
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
}

TEST_F(Permissions, NoSuchNameFromOneLookUpIsNeverTakenAtItsWord) {
    SKIP_IF_MISSING(needsFaultShim(), needsRoot("set owners and mount an overlay"));
    // A look-up that says "no such name" (ENOENT), at any one of the run's
    // look-ups, is asked again before it is believed, and never of a file
    // held open: whatever the run then does, a planted file, a planted
    // folder link's target, the input appended to by standard output and an
    // overlay's lower file stay as they were.
    const SettingsLock held;
    const KernelSetting regular("/proc/sys/fs/protected_regular", "0");
    const KernelSetting symlinks("/proc/sys/fs/protected_symlinks", "0");
    const std::string original = "firmware bytes";
    fs::create_directory(at("shared"));
    fs::create_directory(at("target"));
    const bool overlay = mountOverlay(at("lower"), at("layers"), at("merged"));
    ASSERT_EQ(chmod(at("shared").c_str(), 01777), 0);
    struct Case {
        std::string what, input, output, stdoutFile, kept;  // `kept` must keep `original`
        bool mayPrepare;  // a run that proves the files apart may prepare
    };
    const std::vector<Case> cases = {
        {"another user's file in a shared sticky folder", "in.bin", "shared/out.bin", "",
         "shared/out.bin", false},
        {"the target of another user's folder link there", "in.bin", "shared/link/out.bin", "",
         "target/out.bin", false},
        {"the input, standard output appending to it", "in.bin", "out.bin", "in.bin", "in.bin",
         true},
        {"an overlay's lower file, its merged name the input", "merged/fw", "lower/fw", "",
         "lower/fw", false},
    };
    for (const auto& c : cases) {
        if (c.input == "merged/fw" && !overlay) {
            continue;
        }
        for (const std::string call : {"STATX", "LOOKUP"}) {
            for (int nth = 1; nth <= 40; ++nth) {
                std::string what = c.what;
                what.append(", ").append(call).append(" @").append(std::to_string(nth));
                put("in.bin", original);
                put("lower/fw", original);
                put("shared/out.bin", original);
                put("target/out.bin", original);
                fs::remove(at("out.bin"));
                fs::remove(at("shared/link"));
                fs::create_symlink(at("target"), at("shared/link"));
                ASSERT_EQ(lchown(at("shared/link").c_str(), nobody, nobody), 0);
                ASSERT_EQ(chown(at("shared/out.bin").c_str(), nobody, nobody), 0);
                ASSERT_EQ(chmod(at("shared/out.bin").c_str(), 0666), 0);
                SpawnOptions options = withFaults({fault(call, ENOENT, nth)});
                options.stdoutFile = c.stdoutFile;
                options.stdoutAppends = true;
                const Result r = run({"pw", c.input, c.output}, options);
                EXPECT_TRUE(get(c.kept) == original) << what;
                EXPECT_TRUE(c.mayPrepare || r.status != statusSuccess) << what;
                for (const auto* folder : {"shared", "target", "lower"}) {
                    std::vector<std::string> left;
                    for (const auto& entry : fs::directory_iterator(at(folder))) {
                        left.push_back(entry.path().filename().string());
                    }
                    EXPECT_EQ(withoutTemporaryFiles(left), left) << what << ": " << folder;
                }
            }
        }
    }
    if (overlay) {
        EXPECT_EQ(umount(at("merged").c_str()), 0);
        EXPECT_EQ(umount(at("layers").c_str()), 0);
    }
}

TEST_F(Permissions, RenameTheStickyBitWouldRefuseIsRefusedBeforeAnythingIsWritten) {
    SKIP_IF_MISSING(needsLinuxBuild("sticky folders"),
                    needsRoot("run korvane as a user who doesn't own the output"));
    // Root's file in root's 1777 folder, writable by all: another user may
    // write it but not rename over it. Known before the copy, not after it.
    put("in.bin", randomBytes(200000, 37));
    put("out.bin", "root's output");
    ASSERT_EQ(chmod(at("out.bin").c_str(), 0666), 0);
    ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
    for (const bool named : {false, true}) {
        if (named && !testingNativeBuild()) {
            continue;
        }
        const FolderWatch watch(dir);
        SpawnOptions options = asUser(nobody);
        if (named) {
            options.faults = {namedTemporaryFile};
        }
        const Result r = run({"pw", "in.bin", "out.bin"}, options);
        EXPECT_EQ(r.status, statusCannotCreateOutput) << named;
        EXPECT_EQ(r.out, crcLine("in.bin", bitwiseCrc(get("in.bin"))) + cannotCreate) << named;
        EXPECT_EQ(get("out.bin"), "root's output") << named;
        EXPECT_FALSE(watch.seen(IN_CREATE, "")) << named << ": a file was made";
    }
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
}

TEST_F(Permissions, NewOutputGetsWhatTheFolderGivesANewFile) {
    SKIP_IF_MISSING(needsLinuxBuild("access control lists and the umask"));
    // A folder's default access control list replaces the umask: a new
    // output gets what open(O_CREAT, 0666) gives there, as a file made by
    // `>` or touch does; a replaced file that had no list gets none from it.
    constexpr std::uint32_t anyone = 0xFFFFFFFF;
    struct Case {
        std::string what, defaultAcl;
    };
    const std::vector<Case> cases = {
        {"the owner alone", aclOf({{0x01, 6, anyone}, {0x04, 0, anyone}, {0x20, 0, anyone}})},
        {"the user nobody too, under a mask", aclOf({{0x01, 7, anyone},
                                                     {0x02, 6, nobody},
                                                     {0x04, 4, anyone},
                                                     {0x10, 7, anyone},
                                                     {0x20, 5, anyone}})},
    };
    put("in.bin", "123456789");
    for (const auto& c : cases) {
        fs::remove_all(at("folder"));
        fs::create_directory(at("folder"));
        if (setxattr(at("folder").c_str(), "system.posix_acl_default", c.defaultAcl.data(),
                     c.defaultAcl.size(), 0) != 0) {
            GTEST_SKIP() << "the file system here keeps no access control lists";
        }
        const int reference = open(at("folder/reference").c_str(), O_WRONLY | O_CREAT, 0666);
        ASSERT_GE(reference, 0);
        close(reference);
        for (const int mask : {022, 077}) {
            fs::remove(at("folder/new.bin"));
            SpawnOptions options;
            options.umask = mask;
            EXPECT_EQ(run({"pw", "in.bin", "folder/new.bin"}, options).status, statusSuccess);
            EXPECT_EQ(ownershipOf(at("folder/new.bin")).mode,
                      ownershipOf(at("folder/reference")).mode)
                << c.what << ", umask " << mask;
            EXPECT_EQ(attributeOf(at("folder/new.bin"), "system.posix_acl_access"),
                      attributeOf(at("folder/reference"), "system.posix_acl_access"))
                << c.what;
        }
        // Made before the folder had its list: none of its own.
        fs::rename(at("folder/reference"), at("old.bin"));
        ASSERT_EQ(
            removexattr(at("old.bin").c_str(), "system.posix_acl_access") == 0 || errno == ENODATA,
            true);
        ASSERT_EQ(chmod(at("old.bin").c_str(), 0640), 0);
        fs::rename(at("old.bin"), at("folder/old.bin"));
        EXPECT_EQ(run({"pw", "in.bin", "folder/old.bin"}).status, statusSuccess);
        EXPECT_EQ(attributeOf(at("folder/old.bin"), "system.posix_acl_access"), "") << c.what;
        EXPECT_EQ(ownershipOf(at("folder/old.bin")).mode, 0640U) << c.what;
        // One that can't be taken off would give others what the old file
        // didn't: the old file stays.
        if (testingNativeBuild()) {
            const std::string old = get("folder/old.bin");
            const Result r =
                run({"pw", "in.bin", "folder/old.bin"}, withFaults({fault("REMOVEXATTR", EIO)}));
            EXPECT_EQ(r.status, statusWriteError) << c.what;
            EXPECT_EQ(get("folder/old.bin"), old) << c.what;
            EXPECT_EQ(attributeOf(at("folder/old.bin"), "system.posix_acl_access"), "") << c.what;
        }
    }
}

TEST_F(Permissions, CarriedListGivesAnotherGroupNothing) {
    SKIP_IF_MISSING(needsLinuxBuild("access control lists"),
                    needsRoot("run korvane as a user who can't keep the group"));
    // The old file's group may read and write it through its list; nobody,
    // who replaces it from a set-group-ID folder of another group, can't keep
    // that group: the new group gets nothing, the named entries stay.
    constexpr std::uint32_t anyone = 0xFFFFFFFF;
    constexpr gid_t oldGroup = 4321, folderGroup = 4322;
    ASSERT_EQ(chown(dir.c_str(), 0, folderGroup), 0);
    fs::permissions(dir, fs::perms(02777));
    put("in.bin", "123456789");
    put("out.bin", "old");
    giveOwnership(at("out.bin"), {nobody, oldGroup, 0660});
    const auto aclWithGroup = [&](std::uint32_t group) {
        return aclOf({{0x01, 6, anyone},
                      {0x02, 4, 4323},
                      {0x04, group, anyone},
                      {0x10, 6, anyone},
                      {0x20, 0, anyone}});
    };
    const std::string acl = aclWithGroup(6);
    if (setxattr(at("out.bin").c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) !=
        0) {
        GTEST_SKIP() << "the file system here keeps no access control lists";
    }
    const Result r = run({"pw", "in.bin", "out.bin"}, asUser(nobody));
    EXPECT_EQ(r.status, statusSuccess);
    EXPECT_EQ(ownershipOf(at("out.bin")).group, folderGroup);
    EXPECT_EQ(attributeOf(at("out.bin"), "system.posix_acl_access"), aclWithGroup(0));
}

TEST_F(Permissions, AccessControlListAndUserAttributesCarryOver) {
    SKIP_IF_MISSING(needsLinuxBuild("access control lists and user attributes"));
    put("in.bin", "123456789");
    constexpr std::uint32_t anyone = 0xFFFFFFFF;
    // Owner rw, the user nobody r, the owning group `group`, the mask r.
    const auto aclWithGroup = [&](std::uint32_t group) {
        return aclOf({{0x01, 6, anyone},
                      {0x02, 4, nobody},
                      {0x04, group, anyone},
                      {0x10, 4, anyone},
                      {0x20, 0, anyone}});
    };
    SpawnOptions withoutProc;
    withoutProc.hiddenFolders = {"/proc"};
    struct Case {
        std::string what;
        std::uint32_t group;
        SpawnOptions options;
        bool listCarried, userCarried;
        unsigned mode;
        bool needsShim, needsHiddenProc;
    };
    const std::vector<Case> cases = {
        {"carried over: the group bits are the mask", 0, {}, true, true, 0640, false, false},
        // With no /proc, the old file is read through a descriptor of its own.
        {"carried over without /proc", 0, withoutProc, true, true, 0640, false, true},
        // Without its list, the mask's r would go to the owning group: the
        // group bits are cut to what that group had, under the mask.
        {"the list can't be set, the group had nothing", 0, withFaults({fault("ACL", EOPNOTSUPP)}),
         false, true, 0600, true, false},
        {"the list can't be set, the group had rw under a mask r", 6,
         withFaults({fault("ACL", EOPNOTSUPP)}), false, true, 0640, true, false},
        // Then nothing is known of a list: as if it gave the group nothing.
        {"the attributes can't be listed", 6, withFaults({fault("LISTXATTR", EIO)}), false, false,
         0600, true, false},
    };
    for (const auto& c : cases) {
        if ((c.needsShim && !testingNativeBuild()) ||
            (c.needsHiddenProc && (!foldersCanBeHidden() || testingSanitizedBuild()))) {
            continue;
        }
        fs::remove(at("out.bin"));
        put("out.bin", "old");
        const std::string acl = aclWithGroup(c.group);
        if (setxattr(at("out.bin").c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) !=
                0 ||
            setxattr(at("out.bin").c_str(), "user.origin", "build 42", 8, 0) != 0) {
            GTEST_SKIP() << "the file system here keeps no access control lists or user "
                            "attributes";
        }
        const Result r = run({"pw", "in.bin", "out.bin"}, c.options);
        EXPECT_EQ(r.status, statusSuccess) << c.what;
        EXPECT_EQ(get("out.bin"), prepared("pw      ", 0x31C3, "123456789")) << c.what;
        EXPECT_EQ(attributeOf(at("out.bin"), "system.posix_acl_access"), c.listCarried ? acl : "")
            << c.what;
        EXPECT_EQ(attributeOf(at("out.bin"), "user.origin"), c.userCarried ? "build 42" : "")
            << c.what;
        EXPECT_EQ(ownershipOf(at("out.bin")).mode, c.mode) << c.what;
        EXPECT_EQ(names(), (std::vector<std::string>{"in.bin", "out.bin"})) << c.what;
    }
}

TEST_F(Permissions, WriteAccessIsTheEffectiveUsers) {
    SKIP_IF_MISSING(needsLinuxBuild("real and effective users"),
                    needsRoot("run korvane with a real and an effective user apart"));
    if (testingSanitizedBuild()) {
        GTEST_SKIP() << "the sanitizers' runtime can't run where the users differ";
    }
    // As a set-user-ID program runs: the system checks a write by the
    // effective user, and so must korvane.
    fs::permissions(dir, fs::perms(0777));
    put("in.bin", "123456789");
    for (const auto& [real, effective, status] :
         {std::tuple{uid_t{0}, nobody, statusCannotCreateOutput},
          std::tuple{nobody, uid_t{0}, statusSuccess}}) {
        put("out.bin", "root's own");
        giveOwnership(at("out.bin"), {0, 0, 0644});
        SpawnOptions options = asUser(real);
        options.effectiveUser = effective;
        const Result r = run({"pw", "in.bin", "out.bin"}, options);
        EXPECT_EQ(r.status, status) << real << " as " << effective;
        EXPECT_EQ(get("out.bin"), status == statusSuccess
                                      ? prepared("pw      ", 0x31C3, "123456789")
                                      : "root's own");
    }
}

}  // namespace
