#pragma once

// The system's clocks and the local zone's offset from UTC.

#include <chrono>
#include <optional>

namespace Sys {

// The realtime clock: UTC as the system holds it.
std::chrono::sys_time<std::chrono::nanoseconds> RealtimeNow();

// A clock that only runs forward, whatever is done to the system time.
std::chrono::milliseconds MonotonicNow();

// The local zone's offset from UTC in force at instant (TZ, else
// /etc/localtime), or none if the C library cannot tell.
std::optional<std::chrono::seconds> UtcOffsetAt(std::chrono::sys_seconds instant);

} // namespace Sys
