#pragma once

// Datagrams to a local socket that another daemon listens on.

#include <cstddef>
#include <span>
#include <string>

namespace Sys {

// What is at path: nothing (or a socket nobody listens on, which its daemon
// left when it stopped), a socket that root (or this process's own user)
// made and a daemon listens on, or anything else (a file, a link, another
// user's socket, which speaks for no daemon of the system's).
enum class SocketState { Missing, Listening, Other };
SocketState SocketAt(const std::string& path);

// Whether path is a directory, without following a link there.
bool IsDirectoryHere(const std::string& path);

// Sends bytes as one datagram to the socket at path, without waiting for a
// reader that is not reading. Raises Sys::Error.
void SendDatagram(const std::string& path, std::span<const std::byte> bytes);

} // namespace Sys
