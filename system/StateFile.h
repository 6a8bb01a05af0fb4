#pragma once

// A small text file of the program's own state, and the lock that lets runs
// of the programs that keep it take turns.

#include "system/FileDescriptor.h"

#include <chrono>
#include <optional>
#include <string>

namespace Sys {

// The whole of a file up to limit bytes: none if it does not exist, and the
// first limit bytes if it is longer. Opened without blocking, and refused
// unless it is a regular file (a FIFO would hold the boot). Raises Sys::Error
// on any other failure.
std::optional<std::string> ReadStateFile(const std::string& path, std::size_t limit);
// The same, but none where it cannot be read for any reason.
std::optional<std::string> ReadStateFileIfReadable(const std::string& path, std::size_t limit);

// Replaces path with text whole or not at all: written beside it, flushed
// to disk, then renamed over it, all within its directory as first opened
// (a link in its place is refused). Raises Sys::Error (a full disk: ENOSPC).
void ReplaceStateFile(const std::string& path, const std::string& text);

// Removes path; nothing there is done too. Raises Sys::Error.
void RemoveStateFile(const std::string& path);

// Whether path is a directory (following links), without raising.
bool IsDirectory(const std::string& path);

// An exclusive lock on the state in directory dir while it lives, waited for
// up to wait: the file dir/name, which only its owner may open, in a
// directory only that owner may change. Raises Sys::Error if it cannot be
// opened, is not such a file, or cannot be had within wait (EWOULDBLOCK).
FileDescriptor LockStateDirectory(const std::string& dir, std::chrono::milliseconds wait,
                                  const std::string& name = "state.lock");

// Why runs could not keep their state in dir now, as any user can tell
// without the lock: the lock not a file only the directory's owner may
// open, the directory open to others, its filesystem read-only or full.
// None if nothing of that is seen (or there is no dir).
std::optional<std::string> StateDirectoryProblem(const std::string& dir);

} // namespace Sys
