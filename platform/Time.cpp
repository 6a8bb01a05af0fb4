/*
 * Converts between calendar records, FILETIME tick counts and chrono instants, with the tick count
 * since 1601 as the common form. The functions returning bool write their output only on success.
 * FileTimeToLocalFileTime takes its offset from Sys::UtcOffsetAt, and SystemTimeOf builds on
 * FileTimeToSystemTime.
 */
#include "platform/Time.h"

#include "system/Zone.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

namespace Platform {

namespace {

using namespace std::chrono;

constexpr int kFirstYear = 1601;
// The last whole year that fits: 2^63 - 1 ticks run out during 30828.
constexpr int kLastYear = 30827;
constexpr std::uint64_t kMaxTicks = std::numeric_limits<std::int64_t>::max();

year_month_day DateOf(const SYSTEMTIME& t) { return {year{t.wYear}, month{t.wMonth}, day{t.wDay}}; }

bool IsValid(const SYSTEMTIME& t) {
    return t.wYear >= kFirstYear && t.wYear <= kLastYear && DateOf(t).ok() && t.wHour < 24 && t.wMinute < 60 &&
           t.wSecond < 60 && t.wMilliseconds < 1000;
}

sys_time<FileTimeTicks> InstantOf(std::uint64_t ticks) {
    return kFileTimeEpoch + FileTimeTicks{static_cast<std::int64_t>(ticks)};
}

} // namespace

bool SystemTimeToFileTime(const SYSTEMTIME& time, FILETIME& fileTime) {
    if (!IsValid(time)) return false;
    // The sum is in milliseconds, so the cast to ticks is exact: 1601-01-02 00:00:00.001 gives
    // 864,000,010,000.
    const auto since = sys_days{DateOf(time)} - kFileTimeEpoch + hours{time.wHour} + minutes{time.wMinute} +
                       seconds{time.wSecond} + milliseconds{time.wMilliseconds};
    fileTime = FileTimeOf(static_cast<std::uint64_t>(duration_cast<FileTimeTicks>(since).count()));
    return true;
}

bool FileTimeToLocalFileTime(const FILETIME& utc, FILETIME& local) {
    const std::uint64_t ticks = TicksOf(utc);
    // Checked before InstantOf casts to signed, where a larger count would turn negative.
    if (ticks > kMaxTicks) return false;
    const std::optional<seconds> offset = Sys::UtcOffsetAt(floor<seconds>(InstantOf(ticks)));
    if (!offset) return false;
    std::int64_t shifted = 0;
    // A zone behind UTC can push an instant in the first hours of 1601 below zero, which a
    // FILETIME cannot hold.
    if (__builtin_add_overflow(static_cast<std::int64_t>(ticks), FileTimeTicks{*offset}.count(), &shifted) ||
        shifted < 0) {
        return false;
    }
    local = FileTimeOf(static_cast<std::uint64_t>(shifted));
    return true;
}

bool FileTimeToSystemTime(const FILETIME& fileTime, SYSTEMTIME& time) {
    const std::uint64_t ticks = TicksOf(fileTime);
    if (ticks > kMaxTicks) return false;
    const sys_time<FileTimeTicks> instant = InstantOf(ticks);
    const sys_days date = floor<days>(instant);
    const year_month_day ymd{date};
    // Floored, not rounded, so 23:59:59.9999 stays at 23:59:59.999 and cannot spill into a 24th
    // hour.
    const hh_mm_ss clock{floor<milliseconds>(instant - date)};
    time = {static_cast<std::uint16_t>(int{ymd.year()}),
            static_cast<std::uint16_t>(unsigned{ymd.month()}),
            static_cast<std::uint16_t>(weekday{date}.c_encoding()),
            static_cast<std::uint16_t>(unsigned{ymd.day()}),
            static_cast<std::uint16_t>(clock.hours().count()),
            static_cast<std::uint16_t>(clock.minutes().count()),
            static_cast<std::uint16_t>(clock.seconds().count()),
            static_cast<std::uint16_t>(clock.subseconds().count())};
    return true;
}

SYSTEMTIME SystemTimeOf(sys_time<nanoseconds> instant) {
    // In 100 ns ticks: nanoseconds cannot span the centuries back to 1601.
    const auto since = floor<FileTimeTicks>(instant) - kFileTimeEpoch;
    SYSTEMTIME time{};
    // The result needs no check: 64-bit nanoseconds reach from 1677 to 2262, well inside the tick
    // range.
    FileTimeToSystemTime(FileTimeOf(static_cast<std::uint64_t>(since.count())), time);
    return time;
}

} // namespace Platform
