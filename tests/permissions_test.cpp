// Permissions: a replaced output gives nobody more than the old one did, a
// new one gets what any new file gets, and a planted output is refused.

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

class Permissions : public Korvane {};

TEST_F(Permissions, ReplacedOutputKeepsItsPermissionsAndLinksSeeTheNewBytes) {
    if (testingWindowsBuild()) {
        GTEST_SKIP() << "needs Linux devices, FIFOs, signals or /proc";
    }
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
    if (testingWindowsBuild()) {
        GTEST_SKIP() << "needs Linux devices, FIFOs, signals or /proc";
    }
    if (!runningAsRoot()) {
        GTEST_SKIP() << "needs root, to set owners and run korvane as other users";
    }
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

TEST_F(Permissions, FilePlantedInASharedStickyFolderIsNotWritten) {
    if (testingWindowsBuild()) {
        GTEST_SKIP() << "needs Linux devices, FIFOs, signals or /proc";
    }
    if (!runningAsRoot()) {
        GTEST_SKIP() << "needs root, to set owners";
    }
    put("in.bin", "123456789");
    fs::permissions(dir, fs::perms(01777));
    struct Case {
        uid_t folderOwner, outputOwner;
        int status;
    };
    // Refused only when the output is neither root's own nor the folder owner's.
    for (const Case c : {Case{0, nobody, statusCannotCreateOutput},
                         Case{nobody, nobody, statusSuccess}, Case{0, 0, statusSuccess}}) {
        ASSERT_EQ(chown(dir.c_str(), c.folderOwner, c.folderOwner), 0);
        put("out.bin", "planted");
        giveOwnership(at("out.bin"), {c.outputOwner, c.outputOwner, 0666});
        const Result r = run({"pw", "in.bin", "out.bin"});
        EXPECT_EQ(r.status, c.status) << c.folderOwner << " " << c.outputOwner;
        if (c.status != statusSuccess) {
            EXPECT_EQ(r.out, crcLine("in.bin", 0x31C3) + cannotCreate);
            EXPECT_EQ(get("out.bin"), "planted");
        }
    }
}

TEST_F(Permissions, AccessControlListAndUserAttributesCarryOver) {
    if (testingWindowsBuild()) {
        GTEST_SKIP() << "needs Linux devices, FIFOs, signals or /proc";
    }
    put("in.bin", "123456789");
    put("out.bin", "old");
    // Owner rw, the user nobody r, the owning group nothing, the mask r.
    constexpr std::uint32_t anyone = 0xFFFFFFFF;
    const std::string acl = aclOf({{0x01, 6, anyone},
                                   {0x02, 4, nobody},
                                   {0x04, 0, anyone},
                                   {0x10, 4, anyone},
                                   {0x20, 0, anyone}});
    if (setxattr(at("out.bin").c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) !=
            0 ||
        setxattr(at("out.bin").c_str(), "user.origin", "build 42", 8, 0) != 0) {
        GTEST_SKIP() << "the file system here keeps no access control lists or user attributes";
    }
    const Result r = run({"pw", "in.bin", "out.bin"});
    EXPECT_EQ(r.status, statusSuccess);
    EXPECT_EQ(attributeOf(at("out.bin"), "system.posix_acl_access"), acl);
    EXPECT_EQ(attributeOf(at("out.bin"), "user.origin"), "build 42");
    EXPECT_EQ(ownershipOf(at("out.bin")).mode, 0640U) << "the group bits are the mask";

    if (testingNativeBuild()) {
        // Without its list, the mask's r would go to the owning group, which had
        // nothing: the group bits are cut to what it had.
        SpawnOptions options;
        options.faults = {fault("ACL", EOPNOTSUPP)};
        EXPECT_EQ(run({"pw", "in.bin", "out.bin"}, options).status, statusSuccess);
        EXPECT_EQ(attributeOf(at("out.bin"), "system.posix_acl_access"), "");
        EXPECT_EQ(ownershipOf(at("out.bin")).mode, 0600U);
    }
}

}  // namespace
