#include "system/StateFile.h"

#include "system/Error.h"
#include "system/FileDescriptor.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <exception>

#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace Sys {

namespace {

constexpr mode_t kStateMode = 0644;
constexpr mode_t kLockMode = 0600;
constexpr mode_t kOthersMayOpen = 0066;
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
    struct stat status {};
    if (::fstat(file.Get(), &status) != 0) throw CallFailed(errno, "Cannot look at " + path);
    if (!S_ISREG(status.st_mode)) {
        throw Refused(EINVAL, "Cannot read " + path +
                                  ": it is not a regular file (a FIFO, a device or a directory), "
                                  "so remove it");
    }
    return ReadUpTo(file.Get(), limit, path);
}

std::optional<std::string> ReadStateFileIfReadable(const std::string& path, std::size_t limit) {
    try {
        return ReadStateFile(path, limit);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void ReplaceStateFile(const std::string& path, const std::string& text) {
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = path.substr(slash + 1);
    const std::string aside = name + ".new";
    // The directory itself, not a link to another (a textfile directory's owner may make it one).
    const FileDescriptor at(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (at.Get() < 0) throw CallFailed(errno, "Cannot open " + dir);
    {
        // Made anew: whatever stood there (a FIFO, a link) is gone first.
        ::unlinkat(at.Get(), aside.c_str(), 0);
        const FileDescriptor file(
            ::openat(at.Get(), aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kStateMode));
        if (file.Get() < 0) throw CallFailed(errno, "Cannot create " + path + ".new");
        // Readable by others (the status command, node_exporter) whatever the unit's umask.
        ::fchmod(file.Get(), kStateMode);
        try {
            WriteAll(file.Get(), text, path + ".new");
            if (::fsync(file.Get()) != 0)
                throw CallFailed(errno, "Cannot write " + path + ".new", errno == ENOSPC ? "the disk is full" : "");
        } catch (const Error&) {
            ::unlinkat(at.Get(), aside.c_str(), 0);
            throw;
        }
    }
    if (::renameat(at.Get(), aside.c_str(), at.Get(), name.c_str()) != 0) {
        const int err = errno;
        ::unlinkat(at.Get(), aside.c_str(), 0);
        throw CallFailed(err, "Cannot replace " + path);
    }
    // The rename itself outlives a power cut.
    ::fsync(at.Get());
}

void RemoveStateFile(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw CallFailed(errno, "Cannot remove " + path);
}

bool IsDirectory(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

namespace {

constexpr mode_t kOthersMayChange = S_IWGRP | S_IWOTH;

std::string LockRefused(const std::string& path) {
    return path + " is not a file only its owner may open, so remove it";
}
std::string DirectoryRefused(const std::string& dir) {
    return dir + " is not a directory only its owner may change, so give it to root (chown root: " + dir +
           "; chmod 755 " + dir + ")";
}

} // namespace

std::optional<std::string> StateDirectoryProblem(const std::string& dir) {
    struct stat at {};
    if (::lstat(dir.c_str(), &at) != 0) return std::nullopt;
    if (!S_ISDIR(at.st_mode) || (at.st_mode & kOthersMayChange) != 0) return DirectoryRefused(dir);
    const std::string path = dir + "/state.lock";
    struct stat lock {};
    if (::lstat(path.c_str(), &lock) == 0 &&
        (!S_ISREG(lock.st_mode) || lock.st_uid != at.st_uid || (lock.st_mode & kOthersMayOpen) != 0)) {
        return LockRefused(path);
    }
    struct statvfs fs {};
    if (::statvfs(dir.c_str(), &fs) != 0) return std::nullopt;
    if ((fs.f_flag & ST_RDONLY) != 0) return dir + " is on a read-only filesystem";
    if (fs.f_bfree == 0) return "the disk that holds " + dir + " is full";
    return std::nullopt;
}

FileDescriptor LockStateDirectory(const std::string& dir, std::chrono::milliseconds wait, const std::string& name) {
    const std::string path = dir + "/" + name;
    // Another owner of the directory could swap the lock and every record under it.
    struct stat at {};
    if (::lstat(dir.c_str(), &at) != 0) throw CallFailed(errno, "Cannot open " + dir);
    if (!S_ISDIR(at.st_mode) || at.st_uid != ::geteuid() || (at.st_mode & kOthersMayChange) != 0) {
        throw Refused(EPERM, "Cannot lock " + dir + ": " + DirectoryRefused(dir));
    }
    // Only its owner may open it: a lock that anyone could hold would let anyone stop every record.
    FileDescriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kLockMode));
    if (fd.Get() < 0) throw CallFailed(errno, "Cannot open " + path);
    struct stat status {};
    if (::fstat(fd.Get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid() ||
        (status.st_mode & kOthersMayOpen) != 0) {
        throw Refused(EPERM, "Cannot lock " + dir + ": " + LockRefused(path));
    }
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
