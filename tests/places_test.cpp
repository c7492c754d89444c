// Places: the file systems firmware teams prepare images on beside ext4 (a
// container's overlay root, an overlay over an overlay, a FUSE view of a
// folder, FAT and exFAT cards through FUSE). Every honest run prepares there
// byte for byte, and every second name of the input that the place makes is
// refused with the input kept whole.

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "harness.h"

namespace {

class Places : public Korvane {
public:
    void TearDown() override {
        unmountAll();
        Korvane::TearDown();
    }

    void unmountAll() {
        for (auto it = mounted.rbegin(); it != mounted.rend(); ++it) {
            (void)umount2(it->c_str(), MNT_DETACH);
        }
        for (const std::string& loop : loops) {
            (void)std::system(("losetup -d " + loop + " >/dev/null 2>&1").c_str());
        }
        mounted.clear();
        loops.clear();
    }

    // Runs `command` quietly in the case's folder; true when it succeeded.
    bool sh(const std::string& command) const {
        return std::system(
                   ("cd '" + dir.string() + "' && (" + command + ") >/dev/null 2>&1").c_str()) == 0;
    }

    // An overlay at `point` over `lower`, its layers at `point`-layers.
    bool overlayAt(const std::string& point, const std::string& lower) {
        const std::string layers = point + "-layers";
        if (!mountOverlay(at(lower), at(layers), at(point))) {
            return false;
        }
        mounted.push_back(at(layers).string());
        mounted.push_back(at(point).string());
        return true;
    }

    bool fuseAt(const std::string& point, const std::string& command) {
        fs::create_directories(at(point));
        if (!sh(command + " '" + at(point).string() + "'")) {
            return false;
        }
        mounted.push_back(at(point).string());
        return true;
    }

    // A FAT or exFAT image of its own, through FUSE.
    bool cardAt(const std::string& point, const std::string& kind) {
        const std::string image = at(point + ".img").string();
        if (!sh("truncate -s 64M '" + image + "' && mkfs." + kind + " '" + image + "'")) {
            return false;
        }
        if (kind == "vfat") {
            return fuseAt(point, "fusefat -o rw+ '" + image + "'");
        }
        // exfat-fuse takes a block device, not an image.
        const std::string loop = at(point + ".loop").string();
        if (!sh("losetup -f --show '" + image + "' >'" + loop + "'")) {
            return false;
        }
        std::string device = get(point + ".loop");
        device.erase(device.find_last_not_of('\n') + 1);
        loops.push_back(device);
        return fuseAt(point, "mount.exfat-fuse " + device);
    }

    // Mounts the place `place` at "place" in the case's folder, afresh:
    // whatever was mounted before is let go, and the files made for it
    // removed (a file removed through an overlay would stay hidden behind
    // what marks it removed). Empty, or why it can't.
    std::string mountPlace(const std::string& place) {
        unmountAll();
        if (!sh("rm -rf place* inner* lower source")) {
            return "can't empty the case's folder";
        }
        if (place == "overlay") {
            return overlayAt("place", "lower") ? "" : "can't mount overlayfs here";
        }
        if (place == "nested overlay") {
            return overlayAt("inner", "lower") && overlayAt("place", "inner")
                       ? ""
                       : "can't mount an overlay over an overlay here";
        }
        if (place == "bindfs") {
            fs::create_directories(at("source"));
            return fuseAt("place", "bindfs '" + at("source").string() + "'")
                       ? ""
                       : "bindfs could not mount here";
        }
        return cardAt("place", place == "FAT" ? "vfat" : "exfat")
                   ? ""
                   : "the " + place + " card could not be mounted through FUSE here";
    }

    std::vector<std::string> mounted;
    std::vector<std::string> loops;
};

// What a place is, and what to install for it.
struct Place {
    std::string name;
    std::string program, package;  // what mounting it needs, beside the kernel
    bool view;                     // a FUSE view, whose lengths may be stale
    // Second names of one file: each an input and an output naming it, and
    // where the file is made (a second name given as "file=name"), relative
    // to the case's folder.
    struct SecondName {
        std::string input, output, file;
    };
    std::vector<SecondName> secondNames;
};

// The honest runs a firmware build makes, each with the paths relative to
// the case's folder: "place/" is the place, "here/" an ordinary folder.
struct Workflow {
    std::string what;
    std::string setUp;  // shell commands that make the files, with $P the place
    std::string input, output;
    std::string stdinFile, stdoutFile;
    std::string payload;          // what the input holds when korvane runs
    bool refusedOnViews = false;  // written in place through a view: nothing proves another file
};

const std::vector<Workflow>& workflows() {
    static const std::vector<Workflow> all = {
        {"a new output", "printf firmware >$P/in.bin", "place/in.bin", "place/out.bin", "", "",
         "firmware"},
        {"an empty output made first (touch out)", "printf firmware >$P/in.bin; : >$P/out.bin",
         "place/in.bin", "place/out.bin", "", "", "firmware"},
        {"an empty output in another folder (mktemp)",
         "printf firmware >$P/in.bin; mkdir $P/tmp; : >$P/tmp/out.bin", "place/in.bin",
         "place/tmp/out.bin", "", "", "firmware"},
        {"an empty image prepared a second time",
         ": >$P/in.bin; printf 'pw      \\0\\0' >$P/out.bin", "place/in.bin", "place/out.bin", "",
         "", ""},
        {"an empty input onto an empty output", ": >$P/in.bin; : >$P/out.bin", "place/in.bin",
         "place/out.bin", "", "", ""},
        {"an output holding a copy of the input",
         "printf firmware >$P/in.bin; cp $P/in.bin $P/out.bin", "place/in.bin", "place/out.bin", "",
         "", "firmware"},
        {"an output holding the input's first bytes",
         "printf firmware >$P/in.bin; printf firm >$P/out.bin", "place/in.bin", "place/out.bin", "",
         "", "firmware"},
        {"an output holding an older copy the input has grown past",
         "printf firm >$P/in.bin; cp $P/in.bin $P/out.bin; printf firmware >$P/in.bin",
         "place/in.bin", "place/out.bin", "", "", "firmware"},
        {"standard input's file onto an empty output", "printf firmware >$P/in.bin; : >$P/out.bin",
         "/dev/stdin", "place/out.bin", "place/in.bin", "", "firmware"},
        {"standard output's file as the output", "printf firmware >$P/in.bin", "place/in.bin",
         "/dev/stdout", "", "place/out.bin", "firmware", true},
        {"the input in an ordinary folder", "printf firmware >here/in.bin; : >$P/out.bin",
         "here/in.bin", "place/out.bin", "", "", "firmware"},
        {"the output in an ordinary folder", "printf firmware >$P/in.bin; : >here/out.bin",
         "place/in.bin", "here/out.bin", "", "", "firmware"},
    };
    return all;
}

// Mounts `place` and runs every workflow there, then every second name.
void checkPlace(Places& test, const Place& place) {
    SKIP_IF_MISSING(needsLinuxBuild("Linux mounts"), needsRoot("mount " + place.name),
                    place.program.empty() ? "" : needsProgram(place.program, place.package));
    fs::create_directories(test.at("here"));
    if (const std::string why = test.mountPlace(place.name); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const std::string folder = test.at("place").string();
    for (const Workflow& w : workflows()) {
        ASSERT_TRUE(test.sh("rm -rf place/* here/*; P='" + folder + "'; " + w.setUp)) << w.what;
        SpawnOptions options;
        options.stdinFile = w.stdinFile;
        options.stdoutFile = w.stdoutFile;
        const Result r = test.run({"pw", w.input, w.output}, options);
        const std::string written = test.get(w.stdoutFile.empty() ? w.output : w.stdoutFile);
        const std::uint16_t crc = bitwiseCrc(w.payload);
        if (w.refusedOnViews && place.view) {
            EXPECT_EQ(r.status, statusCannotCreateOutput) << place.name << ": " << w.what;
            continue;
        }
        if (!w.stdoutFile.empty()) {  // the messages go to standard error then
            EXPECT_EQ(r.status, statusSuccess) << place.name << ": " << w.what;
            EXPECT_EQ(r.err, crcLine(w.input, crc) + success) << place.name << ": " << w.what;
            EXPECT_EQ(written, prepared("pw      ", crc, w.payload))
                << place.name << ": " << w.what;
        } else {
            EXPECT_TRUE(preparedAsExpected(r, w.input, written, "pw      ", crc, w.payload))
                << place.name << ": " << w.what;
        }
        EXPECT_EQ(test.get(w.input == "/dev/stdin" ? w.stdinFile : w.input), w.payload)
            << place.name << ": " << w.what;
    }
    const std::string original = randomBytes(5000, 71);
    for (const auto& [input, output, file] : place.secondNames) {
        std::string what = place.name;
        what.append(": ").append(input).append(" into ").append(output);
        ASSERT_EQ(test.mountPlace(place.name), "") << what;
        const std::size_t link = file.find('=');
        const std::string made = file.substr(0, link);
        test.put(made, original);
        if (link != std::string::npos) {
            fs::create_hard_link(test.at(made), test.at(file.substr(link + 1)));
        }
        const Result r = test.run({"pw", input, output});
        EXPECT_TRUE(r.status == statusSameFile || r.status == statusCannotCreateOutput)
            << what << ": status " << r.status;
        EXPECT_TRUE(test.get(made) == original) << what;
        EXPECT_TRUE(test.get(input) == original) << what;
        EXPECT_EQ(withoutTemporaryFiles(test.names()), test.names()) << what;
    }
}

// A file of the lower layer, and one of the upper, each against its merged
// name, both ways.
TEST_F(Places, OverlayTakesEveryHonestRunAndRefusesTheInputsOtherNames) {
    checkPlace(*this, {"overlay",
                       "",
                       "",
                       false,
                       {{"place/fw", "lower/fw", "lower/fw"},
                        {"lower/fw", "place/fw", "lower/fw"},
                        {"place/up", "place-layers/upper/up", "place-layers/upper/up"},
                        {"place-layers/upper/up", "place/up", "place-layers/upper/up"}}});
}

TEST_F(Places, NestedOverlayTakesEveryHonestRunAndRefusesTheInputsOtherNames) {
    checkPlace(*this, {"nested overlay",
                       "",
                       "",
                       false,
                       {{"place/fw", "lower/fw", "lower/fw"},
                        {"lower/fw", "place/fw", "lower/fw"},
                        {"place/fw", "inner/fw", "lower/fw"},
                        {"inner/fw", "place/fw", "lower/fw"},
                        {"place/up", "inner-layers/upper/up", "inner-layers/upper/up"}}});
}

// The source against the view, both ways, and two names of one file in the
// view, which shows them as two files of one link count.
TEST_F(Places, FuseViewTakesEveryHonestRunAndRefusesTheInputsOtherNames) {
    checkPlace(*this, {"bindfs",
                       "bindfs",
                       "bindfs",
                       true,
                       {{"place/fw", "source/fw", "source/fw"},
                        {"source/fw", "place/fw", "source/fw"},
                        {"place/fw", "place/fw2", "source/fw=source/fw2"},
                        {"place/fw2", "place/fw", "source/fw=source/fw2"}}});
}

TEST_F(Places, FatCardThroughFuseTakesEveryHonestRunAndRefusesOtherSpellings) {
    checkPlace(*this, {"FAT",
                       "fusefat",
                       "fusefat",
                       true,
                       {{"place/fw.bin", "place/FW.BIN", "place/fw.bin"},
                        {"place/FW.BIN", "place/fw.bin", "place/fw.bin"},
                        {"place/fw.bin", "place/Fw.Bin", "place/fw.bin"}}});
}

TEST_F(Places, ExfatCardThroughFuseTakesEveryHonestRunAndRefusesOtherSpellings) {
    checkPlace(*this, {"exFAT",
                       "mount.exfat-fuse",
                       "exfat-fuse",
                       true,
                       {{"place/fw.bin", "place/FW.BIN", "place/fw.bin"},
                        {"place/FW.BIN", "place/fw.bin", "place/fw.bin"}}});
}

}  // namespace
