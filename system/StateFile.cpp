#include "system/StateFile.h"

#include "system/Error.h"
#include "system/FileDescriptor.h"

#include <array>
#include <cerrno>
#include <cstdio>

#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Sys {

namespace {

constexpr mode_t kStateMode = 0644;
constexpr std::chrono::milliseconds kLockPoll{20};

bool TryLock(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }

std::string ReadUpTo(int fd, std::size_t limit, const std::string& path) {
    std::string text;
    std::array<char, 4096> chunk{};
    while (text.size() < limit) {
        const ssize_t got = ::read(fd, chunk.data(), std::min(chunk.size(), limit - text.size()));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw CallFailed(errno, "Cannot read " + path);
        if (got == 0) break;
        text.append(chunk.data(), static_cast<std::size_t>(got));
    }
    return text;
}

void WriteAll(int fd, const std::string& text, const std::string& path) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t put = ::write(fd, text.data() + done, text.size() - done);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) throw CallFailed(errno, "Cannot write " + path, errno == ENOSPC ? "the disk is full" : "");
        done += static_cast<std::size_t>(put);
    }
}

} // namespace

std::optional<std::string> ReadStateFile(const std::string& path, std::size_t limit) {
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (file.Get() < 0 && errno == ENOENT) return std::nullopt;
    if (file.Get() < 0) throw CallFailed(errno, "Cannot open " + path);
    struct stat status{};
    if (::fstat(file.Get(), &status) != 0) throw CallFailed(errno, "Cannot look at " + path);
    if (!S_ISREG(status.st_mode)) {
        throw Refused(EINVAL, "Cannot read " + path + ": it is not a regular file (a FIFO, a device or a directory), "
                              "so remove it");
    }
    return ReadUpTo(file.Get(), limit, path);
}

void ReplaceStateFile(const std::string& path, const std::string& text) {
    const std::string aside = path + ".new";
    {
        // Made anew: whatever stood there (a FIFO would block the open) is gone first.
        ::unlink(aside.c_str());
        const FileDescriptor file(::open(aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kStateMode));
        if (file.Get() < 0) throw CallFailed(errno, "Cannot create " + aside);
        // Readable by others (the status command, node_exporter) whatever the unit's umask.
        ::fchmod(file.Get(), kStateMode);
        try {
            WriteAll(file.Get(), text, aside);
            if (::fsync(file.Get()) != 0) throw CallFailed(errno, "Cannot write " + aside, errno == ENOSPC ? "the disk is full" : "");
        } catch (const Error&) {
            ::unlink(aside.c_str());
            throw;
        }
    }
    if (::rename(aside.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(aside.c_str());
        throw CallFailed(err, "Cannot replace " + path);
    }
}

bool SetStateFileAside(const std::string& path, const std::string& aside) {
    if (::rename(path.c_str(), aside.c_str()) == 0 || errno == ENOENT) return true;
    return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

bool IsDirectory(const std::string& path) {
    struct stat status{};
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

FileDescriptor LockDirectory(const std::string& dir, std::chrono::milliseconds wait) {
    FileDescriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.Get() < 0) throw CallFailed(errno, "Cannot open " + dir);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!TryLock(fd.Get())) {
        if (errno != EWOULDBLOCK && errno != EINTR) throw CallFailed(errno, "Cannot lock " + dir);
        if (std::chrono::steady_clock::now() >= deadline) {
            throw Refused(EWOULDBLOCK, "Cannot lock " + dir + ": another run has held it for " +
                                           std::to_string(wait.count() / 1000) + " s");
        }
        std::this_thread::sleep_for(kLockPoll);
    }
    return fd;
}

} // namespace Sys
