// The platform layer on Linux and other POSIX systems: arguments and names
// are bytes, files are told apart by device and inode, and a run ends on
// SIGINT, SIGTERM or SIGHUP.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "platform.h"

namespace {

FileInfo infoOfStat(int result, const struct stat& st) {
    FileInfo info;
    if (result != 0) {
        info.kind = errno == ENOENT ? FileKind::absent : FileKind::unknown;
        return info;
    }
    if (S_ISREG(st.st_mode)) {
        info.kind = FileKind::regular;
    } else if (S_ISDIR(st.st_mode)) {
        info.kind = FileKind::directory;
    } else if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
        info.kind = FileKind::readOnce;
    } else {
        info.kind = FileKind::other;
    }
    info.identified = true;
    info.links = static_cast<unsigned long long>(st.st_nlink);
    info.device = static_cast<unsigned long long>(st.st_dev);
    info.inode = static_cast<unsigned long long>(st.st_ino);
    info.owner = static_cast<unsigned long long>(st.st_uid);
    info.group = static_cast<unsigned long long>(st.st_gid);
    info.mode = static_cast<unsigned>(st.st_mode & 07777);
    return info;
}

// Wraps a descriptor opened for writing in a stream; closes it on failure.
std::FILE* streamOfDescriptor(int fd) {
    if (fd < 0) {
        return nullptr;
    }
    std::FILE* stream = fdopen(fd, "wb");
    if (stream == nullptr) {
        (void)close(fd);
    }
    return stream;
}

constexpr int endingSignals[] = {SIGINT, SIGTERM, SIGHUP};

void (*cleanUpOnSignal)() = nullptr;

void onEndingSignal(int number) {
    cleanUpOnSignal();
    // The handler was reset on entry: once it returns, the process ends by
    // the same signal, as the shell that started it expects.
    (void)raise(number);
}

void changeSignalMask(int how) {
    sigset_t set;
    sigemptyset(&set);
    for (const int number : endingSignals) {
        sigaddset(&set, number);
    }
    (void)sigprocmask(how, &set, nullptr);
}

}  // namespace

bool isPathSeparator(char c) {
    return c == '/';
}

unsigned long processId() {
    return static_cast<unsigned long>(getpid());
}

void copyPasswordBytes(const char* password, char* field, std::size_t size) {
    for (std::size_t i = 0; i < size && password[i] != '\0'; ++i) {
        field[i] = password[i];
    }
}

// The argument vector is what other programs read as the command line.
void hidePassword(char* password) {
    std::memset(password, 0, std::strlen(password));
}

void printPath(std::FILE* stream, const char* path) {
    (void)std::fputs(path, stream);
}

FileInfo infoOfPath(const char* path, bool followLinks) {
    struct stat st = {};
    const int result = followLinks ? stat(path, &st) : lstat(path, &st);
    return infoOfStat(result, st);
}

FileInfo infoOfStream(std::FILE* stream) {
    struct stat st = {};
    const int result = fstat(fileno(stream), &st);
    return infoOfStat(result, st);
}

std::FILE* openForReading(const char* path) {
    return std::fopen(path, "rb");
}

std::FILE* createNewFile(const char* path, bool& taken) {
    std::FILE* stream =
        streamOfDescriptor(open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    taken = stream == nullptr && errno == EEXIST;
    return stream;
}

std::FILE* openInPlace(const char* path) {
    return streamOfDescriptor(open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
}

bool truncateToEmpty(std::FILE* stream) {
    return ftruncate(fileno(stream), 0) == 0;
}

bool removeFile(const char* path) {
    return unlink(path) == 0;
}

bool replaceFile(const char* from, const char* to) {
    return std::rename(from, to) == 0;
}

bool mayWrite(const char* path) {
    return access(path, W_OK) == 0;
}

// The read and write bits the umask leaves.
unsigned newFileMode() {
    const mode_t mask = umask(0);
    (void)umask(mask);
    return 0666U & ~static_cast<unsigned>(mask);
}

// Owner first, since a change of owner clears the set-ID bits. A change of
// owner that isn't permitted is no failure: the file is then the user's own.
bool setOwnerAndMode(std::FILE* stream, const FileInfo& old, unsigned mode) {
    const int fd = fileno(stream);
    if (old.kind != FileKind::absent) {
        (void)!fchown(fd, static_cast<uid_t>(old.owner), static_cast<gid_t>(old.group));
    }
    return fchmod(fd, static_cast<mode_t>(mode)) == 0;
}

// A signal ignored at start (nohup, a background job) stays ignored.
void catchEndingSignals(void (*cleanUp)()) {
    cleanUpOnSignal = cleanUp;
    for (const int number : endingSignals) {
        struct sigaction old = {};
        if (sigaction(number, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) {
            struct sigaction action = {};
            action.sa_handler = onEndingSignal;
            action.sa_flags = static_cast<int>(SA_RESETHAND);
            sigemptyset(&action.sa_mask);
            (void)sigaction(number, &action, nullptr);
        }
    }
}

void holdCleanUp() {
    changeSignalMask(SIG_BLOCK);
}

void releaseCleanUp() {
    changeSignalMask(SIG_UNBLOCK);
}

void treatFileSizeLimitAsWriteError() {
    (void)std::signal(SIGXFSZ, SIG_IGN);
}
