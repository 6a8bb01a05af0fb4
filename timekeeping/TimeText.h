#pragma once

// Every way a time or a span is written for a record, a journal line or a
// person.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace Timekeeping {

// "2026-12-21T19:57:36Z", as the records keep a time, and back: none for
// any other spelling.
std::string IsoText(std::chrono::sys_seconds at);
std::optional<std::chrono::sys_seconds> ParseIsoText(std::string_view text);

// "2026-12-21 19:57:36 UTC"; with the milliseconds, "2026-12-21 19:57:36.410 UTC".
std::string UtcText(std::chrono::sys_seconds at);
std::string UtcTextMs(std::chrono::sys_time<std::chrono::nanoseconds> at);

// "2026-12-21 20:57:36 local" in the local zone (TZ or the system's), or
// "no local time" where its offset is unknown.
std::string LocalText(std::chrono::sys_seconds at);

// A span for a person: whole milliseconds below 10 s ("1830 ms"), else
// days, hours, minutes and seconds ("3 days 4 h 13 min 19 s").
std::string SpanText(double ms);

// A span in tenths of a millisecond, without the unit: "0.4".
std::string TenthsOfMsText(std::chrono::nanoseconds span);

// A span in tenths of a second: "1.5 s".
std::string SecondsText(std::chrono::milliseconds span);

} // namespace Timekeeping
