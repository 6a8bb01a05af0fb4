#include "system/Process.h"

#include "system/Error.h"
#include "system/FileDescriptor.h"

#include <cerrno>
#include <csignal>
#include <ctime>

#include <fcntl.h>
#include <unistd.h>

namespace Sys {

namespace {
constexpr int kLastStandardStream = STDERR_FILENO;
constexpr int kFirstFreeDescriptor = kLastStandardStream + 1;
} // namespace

void SecureStandardStreams() {
    for (int fd = STDIN_FILENO; fd <= kLastStandardStream; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // open takes the lowest free number, which is fd.
        const int opened = ::open("/dev/null", O_RDWR);
        if (opened < 0) {
            throw CallFailed(errno, "Cannot open /dev/null in place of a closed standard stream",
                             "run rtcsync with its standard streams open");
        }
        if (opened != fd) {
            FileDescriptor stray(opened);
            throw Refused(EBADF, "A closed standard stream could not be reopened on /dev/null");
        }
    }
}

void IgnoreOutputSignals() {
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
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
