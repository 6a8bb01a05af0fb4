#pragma once

// What a process start-up does on Linux before it touches a device, so that
// nothing it inherited can redirect what it does; and what a process reads
// of where it runs: its environment, and the boot it runs in.

#include <optional>
#include <string>

namespace Sys {

// Descriptors 0, 1 and 2 are made valid (on /dev/null where closed), so a
// device node opened later never becomes a standard stream. True if the same
// look showed descriptor 3 free, within the limit. Raises Sys::Error if
// /dev/null cannot be opened.
bool SecureStandardStreams();

// SIGPIPE and SIGXFSZ are blocked: output that cannot be written becomes a
// stream error the start-up reports, never a death halfway through a run.
void BlockOutputSignals();

// Standard output gets its buffer now, fully buffered: the tool flushes
// where it must, and the C library need not probe the stream first.
void BufferStandardOutput();

// Loads the local time zone while a descriptor is free for its file, so the
// conversion cannot silently fall back to UTC later; looks for one first
// unless descriptorFree says there is. Raises Sys::Error if none is free.
void LoadTimeZone(bool descriptorFree);

// Whether standard error is a stream to the journal (systemd's
// JOURNAL_STREAM names it), where a "<N>" prefix sets a line's priority.
bool StandardErrorIsJournal();

// The environment variable name, if it is set: the one place anything here
// reads the environment (systemd's STATE_DIRECTORY, SERVICE_RESULT, ...).
std::optional<std::string> Environment(const char* name);

// This boot's id (the kernel's boot_id), or "" where it cannot be read.
std::string BootId();

// Whether chronyd runs: its pid file (/run/chrony/chronyd.pid) names a
// process called chronyd.
bool ChronydRunning();

} // namespace Sys
