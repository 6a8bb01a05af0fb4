#pragma once

// What the programs beside the tool use of the host besides the chip and the
// clocks: their start-up, small state files and the lock that lets runs take
// turns at them, and the journal. Every failure raises COMException.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace Platform {

// Standard streams made valid and output signals held, before anything else
// is opened (the tool's own start-up does this and more).
void MakeProcessSafe();

// The whole of a regular file up to limit bytes, none if it does not exist;
// anything else (a FIFO, a directory) is refused without blocking.
std::optional<std::string> ReadStateFile(const std::string& path, std::size_t limit);
// Replaces path with text whole or not at all.
void ReplaceStateFile(const std::string& path, const std::string& text);
// Puts path out of use (renamed to aside, else removed); false if it could not.
bool SetStateFileAside(const std::string& path, const std::string& aside);

// Whether path is a directory.
bool IsDirectory(const std::string& path);

// An exclusive lock on directory dir while the handle lives, waited for up to wait.
std::shared_ptr<void> LockDirectory(const std::string& dir, std::chrono::milliseconds wait);

// Whether standard error is a stream to the journal, where a "<N>" before a
// line sets its priority.
bool StandardErrorIsJournal();

} // namespace Platform
