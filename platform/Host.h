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
// Replaces path with text whole or not at all, in the directory itself (not
// through a link).
void ReplaceStateFile(const std::string& path, const std::string& text);
// Removes path, if it is there.
void RemoveStateFile(const std::string& path);

// Whether path is a directory.
bool IsDirectory(const std::string& path);

// An exclusive lock on the state kept in directory dir while the handle
// lives, waited for up to wait; only the directory's owner can take it.
std::shared_ptr<void> LockStateDirectory(const std::string& dir, std::chrono::milliseconds wait);

// The environment variable name, if it is set: the one place the programs
// read their environment (systemd's STATE_DIRECTORY, SERVICE_RESULT, ...).
std::optional<std::string> Environment(const char* name);

// This boot's id (the kernel's boot_id), or "" where it cannot be read.
std::string BootId();

// Whether standard error is a stream to the journal, where a "<N>" before a
// line sets its priority.
bool StandardErrorIsJournal();

} // namespace Platform
