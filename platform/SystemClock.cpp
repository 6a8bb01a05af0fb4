#include "platform/Time.h"

#include <ctime>

namespace Platform {

namespace {
constexpr std::int64_t kUnixEpochIn1601Seconds = 11'644'473'600;
constexpr std::int64_t kTicksPerSecond = 10'000'000;
constexpr std::int64_t kNanosecondsPerTick = 100;
} // namespace

void GetSystemTime(SYSTEMTIME& time) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const std::int64_t ticks = (static_cast<std::int64_t>(now.tv_sec) + kUnixEpochIn1601Seconds) * kTicksPerSecond +
                               now.tv_nsec / kNanosecondsPerTick;
    FileTimeToSystemTime(FileTimeOf(static_cast<std::uint64_t>(ticks)), time);
}

} // namespace Platform
