#pragma once

// The local time zone's offset from UTC.

#include <chrono>
#include <optional>

namespace Sys {

// The offset in force at instant (TZ, else /etc/localtime), or none if the
// C library cannot tell.
std::optional<std::chrono::seconds> UtcOffsetAt(std::chrono::sys_seconds instant);

} // namespace Sys
