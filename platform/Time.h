#pragma once

// The platform's time records and time functions: calendar records, 64-bit
// tick counts since 1601, the UTC-to-local shift, and the system's clocks.

#include <chrono>
#include <cstdint>
#include <ratio>

namespace Platform {

// Calendar record: full year, month 1-12, day of week 0 = Sunday, day 1-31.
struct SYSTEMTIME {
    std::uint16_t wYear;
    std::uint16_t wMonth;
    std::uint16_t wDayOfWeek;
    std::uint16_t wDay;
    std::uint16_t wHour;
    std::uint16_t wMinute;
    std::uint16_t wSecond;
    std::uint16_t wMilliseconds;
};

// 100-nanosecond ticks since kFileTimeEpoch, split in two halves.
struct FILETIME {
    std::uint32_t dwLowDateTime;
    std::uint32_t dwHighDateTime;
};

using FileTimeTicks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
inline constexpr std::chrono::sys_days kFileTimeEpoch{std::chrono::year{1601} / std::chrono::January / 1};

constexpr std::uint64_t TicksOf(const FILETIME& time) {
    return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

constexpr FILETIME FileTimeOf(std::uint64_t ticks) {
    return {static_cast<std::uint32_t>(ticks), static_cast<std::uint32_t>(ticks >> 32)};
}

// The current time in UTC, to the millisecond.
void GetSystemTime(SYSTEMTIME& time);

// Milliseconds on a clock that only runs forward, whatever is done to the
// system time: for measuring how long something took.
std::uint64_t GetTickCount64();

// Sleeps until the system clock's next whole second.
void WaitForNextSecond();

// The system clock minus the forward-only one: it moves when the system time
// is stepped, and by well under a millisecond a second otherwise.
std::chrono::microseconds GetClockStepOffset();

// False, leaving fileTime alone, if any field is out of range (day past the
// month's end included); wDayOfWeek is ignored.
bool SystemTimeToFileTime(const SYSTEMTIME& time, FILETIME& fileTime);

// Shifts a UTC instant by the local offset in force at that instant (TZ or
// the system's zone). False if the offset is unknown or the instant or the
// result is out of range.
bool FileTimeToLocalFileTime(const FILETIME& utc, FILETIME& local);

// False for tick counts of 2^63 and above.
bool FileTimeToSystemTime(const FILETIME& fileTime, SYSTEMTIME& time);

// The calendar record of an instant, to the millisecond (from 1601 on).
SYSTEMTIME SystemTimeOf(std::chrono::sys_time<std::chrono::nanoseconds> instant);

} // namespace Platform
