#pragma once

// A small text file of the program's own state.

#include <optional>
#include <string>

namespace Sys {

// The whole of a file up to limit bytes: none if it does not exist, and the
// first limit bytes if it is longer. Raises Sys::Error on any other failure.
std::optional<std::string> ReadStateFile(const std::string& path, std::size_t limit);

// Replaces path with text whole or not at all: written beside it, flushed
// to disk, then renamed over it. Raises Sys::Error (a full disk: ENOSPC).
void ReplaceStateFile(const std::string& path, const std::string& text);

} // namespace Sys
