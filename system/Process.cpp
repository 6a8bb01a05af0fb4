#include "system/Process.h"

#include "system/Error.h"
#include "system/FileDescriptor.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace Sys {

namespace {
constexpr int kLastStandardStream = STDERR_FILENO;
constexpr int kFirstFreeDescriptor = kLastStandardStream + 1;
} // namespace

void SecureStandardStreams() {
    // One poll tells which are closed: those come back POLLNVAL.
    std::array<pollfd, kLastStandardStream + 1> streams{};
    for (int fd = STDIN_FILENO; fd <= kLastStandardStream; ++fd) streams[static_cast<std::size_t>(fd)].fd = fd;
    if (::poll(streams.data(), streams.size(), 0) < 0) {
        throw CallFailed(errno, "Cannot check the standard streams", "the kernel log (dmesg) may tell more");
    }
    for (const pollfd& stream : streams) {
        if ((stream.revents & POLLNVAL) == 0) continue;
        // open takes the lowest free number, which is this stream's.
        const int opened = ::open("/dev/null", O_RDWR);
        if (opened < 0) {
            throw CallFailed(errno, "Cannot open /dev/null in place of a closed standard stream",
                             "run rtcsync with its standard streams open");
        }
        if (opened != stream.fd) {
            const FileDescriptor stray(opened);
            throw Refused(EBADF, "A closed standard stream could not be reopened on /dev/null");
        }
    }
}

void BlockOutputSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGPIPE);
    sigaddset(&signals, SIGXFSZ);
    ::sigprocmask(SIG_BLOCK, &signals, nullptr);
}

void BufferStandardOutput() {
    static std::array<char, BUFSIZ> buffer;
    std::setvbuf(stdout, buffer.data(), _IOFBF, buffer.size());
}

void LoadTimeZone() {
    {
        // Closed again before the zone is read, which then has it to use.
        const FileDescriptor probe(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, kFirstFreeDescriptor));
        if (probe.Get() < 0) {
            throw CallFailed(errno, "No file descriptor is free to read the time zone",
                             "raise the limit (ulimit -n) and try again");
        }
    }
    ::tzset();
}

} // namespace Sys
