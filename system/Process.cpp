#include "system/Process.h"

#include "system/Error.h"
#include "system/FileDescriptor.h"
#include "system/StateFile.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <span>
#include <string_view>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Sys {

namespace {
constexpr int kLastStandardStream = STDERR_FILENO;
constexpr int kFirstFreeDescriptor = kLastStandardStream + 1;
constexpr const char* kRaiseLimit = "raise the limit (ulimit -n) and try again";
} // namespace

namespace {

// Which of the first Count descriptors are closed: those come back POLLNVAL.
// poll refuses (EINVAL) more descriptors than the limit allows.
template <std::size_t Count>
int Look(std::array<pollfd, Count>& fds) {
    for (std::size_t fd = 0; fd < Count; ++fd) fds[fd] = {static_cast<int>(fd), 0, 0};
    return ::poll(fds.data(), fds.size(), 0);
}

[[noreturn]] void LookFailed(int err) {
    throw CallFailed(err, "Cannot check the standard streams", err == EINVAL ? kRaiseLimit : kSeeKernelLog);
}

void ReopenClosed(std::span<const pollfd> streams) {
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

} // namespace

bool SecureStandardStreams() {
    // The streams and the descriptor after them in one look; under a limit
    // of three or less, the streams alone.
    std::array<pollfd, kFirstFreeDescriptor + 1> fds{};
    if (Look(fds) >= 0) {
        ReopenClosed(std::span(fds).first(kFirstFreeDescriptor));
        return (fds[kFirstFreeDescriptor].revents & POLLNVAL) != 0;
    }
    if (errno != EINVAL) LookFailed(errno);
    std::array<pollfd, kFirstFreeDescriptor> streams{};
    if (Look(streams) < 0) LookFailed(errno);
    ReopenClosed(streams);
    return false;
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

void LoadTimeZone(bool descriptorFree) {
    if (!descriptorFree) {
        // Closed again before the zone is read, which then has it to use.
        const FileDescriptor probe(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, kFirstFreeDescriptor));
        if (probe.Get() < 0) {
            throw CallFailed(errno, "No file descriptor is free to read the time zone", kRaiseLimit);
        }
    }
    ::tzset();
}

bool StandardErrorIsJournal() {
    // "<device>:<inode>" of the journal's stream.
    const auto named = Environment("JOURNAL_STREAM");
    if (!named) return false;
    const std::string_view stream = *named;
    const std::size_t colon = stream.find(':');
    unsigned long long device = 0;
    unsigned long long inode = 0;
    const auto number = [](std::string_view text, unsigned long long& value) {
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        return !text.empty() && error == std::errc{} && end == text.data() + text.size();
    };
    if (colon == std::string_view::npos || !number(stream.substr(0, colon), device) ||
        !number(stream.substr(colon + 1), inode)) {
        return false;
    }
    struct stat status {};
    return ::fstat(STDERR_FILENO, &status) == 0 && status.st_dev == device && status.st_ino == inode;
}

std::optional<std::string> Environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

bool ChronydRunning() {
    constexpr std::size_t kPidBytes = 32;
    constexpr std::size_t kPidDigits = 10;
    try {
        std::string pid = ReadStateFile("/run/chrony/chronyd.pid", kPidBytes).value_or("");
        while (!pid.empty() && pid.back() == '\n') pid.pop_back();
        if (pid.empty() || pid.size() > kPidDigits || pid.find_first_not_of("0123456789") != std::string::npos)
            return false;
        return ReadStateFile("/proc/" + pid + "/comm", kPidBytes).value_or("") == "chronyd\n";
    } catch (const Error&) {
        return false;
    }
}

std::string BootId() {
    constexpr std::size_t kIdBytes = 64;
    try {
        std::string id = ReadStateFile("/proc/sys/kernel/random/boot_id", kIdBytes).value_or("");
        while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
        // A word, as the records keep it.
        return id.find_first_of(" \n\t") == std::string::npos ? id : "";
    } catch (const Error&) {
        return "";
    }
}

} // namespace Sys
