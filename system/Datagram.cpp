#include "system/Datagram.h"

#include "system/Error.h"
#include "system/FileDescriptor.h"

#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace Sys {

SocketState SocketAt(const std::string& path) {
    struct stat status{};
    if (::lstat(path.c_str(), &status) != 0) return errno == ENOENT ? SocketState::Missing : SocketState::Other;
    const bool trusted = S_ISSOCK(status.st_mode) && (status.st_uid == 0 || status.st_uid == ::geteuid());
    return trusted ? SocketState::Trusted : SocketState::Other;
}

void SendDatagram(const std::string& path, std::span<const std::byte> bytes) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) throw CallFailed(ENAMETOOLONG, "Cannot reach " + path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const FileDescriptor fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd.Get() < 0) throw CallFailed(errno, "Cannot open a socket for " + path);
    const auto* to = reinterpret_cast<const sockaddr*>(&address);
    if (::sendto(fd.Get(), bytes.data(), bytes.size(), MSG_DONTWAIT, to, sizeof(address)) < 0) {
        throw CallFailed(errno, "Cannot send to " + path);
    }
}

} // namespace Sys
