#include "platform/Time.h"

#include "platform/Calendar.h"

#include <ctime>
#include <limits>

static_assert(sizeof(std::time_t) == 8, "build with 64-bit time (_TIME_BITS=64 on 32-bit glibc)");

namespace Platform {

namespace {

using Calendar::CivilDate;

constexpr std::uint64_t kTicksPerMillisecond = 10'000;
constexpr std::uint64_t kTicksPerSecond = 1'000 * kTicksPerMillisecond;
constexpr std::uint64_t kSecondsPerDay = 86'400;
constexpr std::uint64_t kTicksPerDay = kSecondsPerDay * kTicksPerSecond;
constexpr std::int64_t kEpochDays = Calendar::DaysFromCivil({1601, 1, 1});
constexpr std::int64_t kUnixEpochSeconds = -kEpochDays * static_cast<std::int64_t>(kSecondsPerDay);
constexpr std::uint64_t kMaxTicks = std::numeric_limits<std::int64_t>::max();
constexpr std::uint16_t kFirstYear = 1601;
constexpr std::uint16_t kLastYear = 30827;

bool IsValid(const SYSTEMTIME& t) {
    if (t.wYear < kFirstYear || t.wYear > kLastYear || t.wMonth < 1 || t.wMonth > 12) return false;
    return t.wDay >= 1 && t.wDay <= Calendar::DaysInMonth(t.wYear, t.wMonth) && t.wHour < 24 && t.wMinute < 60 &&
           t.wSecond < 60 && t.wMilliseconds < 1000;
}

} // namespace

bool SystemTimeToFileTime(const SYSTEMTIME& time, FILETIME& fileTime) {
    if (!IsValid(time)) return false;
    const auto days = static_cast<std::uint64_t>(Calendar::DaysFromCivil({time.wYear, time.wMonth, time.wDay}) - kEpochDays);
    const std::uint64_t seconds = time.wHour * 3600u + time.wMinute * 60u + time.wSecond;
    fileTime = FileTimeOf(days * kTicksPerDay + seconds * kTicksPerSecond + time.wMilliseconds * kTicksPerMillisecond);
    return true;
}

bool FileTimeToLocalFileTime(const FILETIME& utc, FILETIME& local) {
    const std::uint64_t ticks = TicksOf(utc);
    if (ticks > kMaxTicks) return false;
    const auto instant = static_cast<std::time_t>(static_cast<std::int64_t>(ticks / kTicksPerSecond) - kUnixEpochSeconds);
    std::tm fields{};
    ::tzset(); // localtime_r need not look at TZ itself
    if (::localtime_r(&instant, &fields) == nullptr) return false;
    const std::int64_t offset = fields.tm_gmtoff * static_cast<std::int64_t>(kTicksPerSecond);
    std::int64_t shifted = 0;
    if (__builtin_add_overflow(static_cast<std::int64_t>(ticks), offset, &shifted) || shifted < 0) return false;
    local = FileTimeOf(static_cast<std::uint64_t>(shifted));
    return true;
}

bool FileTimeToSystemTime(const FILETIME& fileTime, SYSTEMTIME& time) {
    const std::uint64_t ticks = TicksOf(fileTime);
    if (ticks > kMaxTicks) return false;
    const auto days = static_cast<std::int64_t>(ticks / kTicksPerDay) + kEpochDays;
    const std::uint64_t inDay = ticks % kTicksPerDay;
    const CivilDate date = Calendar::CivilFromDays(days);
    const std::uint64_t seconds = inDay / kTicksPerSecond;
    time = {static_cast<std::uint16_t>(date.year),
            static_cast<std::uint16_t>(date.month),
            static_cast<std::uint16_t>(Calendar::WeekdayFromDays(days)),
            static_cast<std::uint16_t>(date.day),
            static_cast<std::uint16_t>(seconds / 3600),
            static_cast<std::uint16_t>(seconds / 60 % 60),
            static_cast<std::uint16_t>(seconds % 60),
            static_cast<std::uint16_t>(inDay % kTicksPerSecond / kTicksPerMillisecond)};
    return true;
}

} // namespace Platform
