// The best durable floor: the fastest two-pass durable copy found on Linux,
// for bench/run to measure korvane against. It reads the input once, then
// copies it after a 10-byte header into an unnamed file in the output's
// folder that has its final size taken at once (fallocate), starts each
// 1 MiB block on its way to the disk as it is written, syncs the data, links
// the file to the output's name (under a temporary name renamed over an
// output that exists) and syncs the folder. No CRC, no change check, no permissions carried over:
// only the I/O a durable replace can't do without.
//
//   best-durable-floor INPUT OUTPUT

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Half a page into a page, as korvane's own buffer: where neither the copy
// into it from the page cache nor the one out of it to the output's offset
// 10 is slowed by the destination lying just past its source.
constexpr std::size_t bufferSize = std::size_t{1} << 20;
alignas(4096) unsigned char bufferPage[2048 + bufferSize];
unsigned char* const buffer = bufferPage + 2048;

[[noreturn]] void fail(const char* what) {
    std::perror(what);
    std::exit(1);
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc != 3) {
        std::fputs("usage: best-durable-floor INPUT OUTPUT\n", stderr);
        return 2;
    }
    // The C library alone, as korvane: no C++ runtime to load at start-up.
    char folderPath[4096];
    const char* const slash = std::strrchr(argv[2], '/');
    const char* const name = slash != nullptr ? slash + 1 : argv[2];
    (void)std::snprintf(folderPath, sizeof folderPath, "%.*s",
                        slash != nullptr ? static_cast<int>(slash - argv[2] + 1) : 1,
                        slash != nullptr ? argv[2] : ".");
    int input = open(argv[1], O_RDONLY | O_CLOEXEC);
    if (input < 0) {
        fail("open input");
    }
    off_t size = 0;
    for (ssize_t got; (got = read(input, buffer, bufferSize)) > 0;) {
        size += got;
    }
    close(input);

    const int folder = open(folderPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int file = openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (folder < 0 || file < 0) {
        fail("create");
    }
    if (fallocate(file, 0, 0, size + 10) != 0) {
        fail("fallocate");
    }
    std::memset(buffer, ' ', 10);
    if (write(file, buffer, 10) != 10) {
        fail("write");
    }
    input = open(argv[1], O_RDONLY | O_CLOEXEC);
    off_t at = 10;
    for (ssize_t got; (got = read(input, buffer, bufferSize)) > 0; at += got) {
        if (write(file, buffer, static_cast<std::size_t>(got)) != got) {
            fail("write");
        }
        (void)sync_file_range(file, at, got, SYNC_FILE_RANGE_WRITE);
    }
    close(input);
    if (fdatasync(file) != 0) {
        fail("fdatasync");
    }
    // A new output is linked to its name at once, as korvane links one; one
    // that exists is replaced by a rename of a temporary name. By the
    // descriptor itself where the kernel allows, else through /proc.
    char temporary[300];
    char link[32];
    (void)std::snprintf(temporary, sizeof temporary, ".%s.floor", name);
    (void)std::snprintf(link, sizeof link, "/proc/self/fd/%d", file);
    struct stat existing = {};
    const bool replacing = fstatat(folder, name, &existing, AT_SYMLINK_NOFOLLOW) == 0;
    const char* const linked = replacing ? temporary : name;
    (void)unlinkat(folder, temporary, 0);
    if ((linkat(file, "", folder, linked, AT_EMPTY_PATH) != 0 &&
         linkat(AT_FDCWD, link, folder, linked, AT_SYMLINK_FOLLOW) != 0) ||
        (replacing && renameat(folder, temporary, folder, name) != 0) || fsync(folder) != 0) {
        fail("name");
    }
    close(file);
    close(folder);
    return 0;
}
