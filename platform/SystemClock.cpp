/*
 * Reads the kernel's realtime clock as a UTC calendar record, by way of 100 ns ticks since 1601,
 * and its monotonic clock as a millisecond count.
 */
#include "platform/Time.h"

#include <ctime>

namespace Platform {

namespace {
// 134,774 days of 86,400 s, from 1601-01-01 to 1970-01-01.
constexpr std::int64_t kUnixEpochIn1601Seconds = 11'644'473'600;
constexpr std::int64_t kTicksPerSecond = 10'000'000;
constexpr std::int64_t kNanosecondsPerTick = 100;
constexpr std::uint64_t kMillisecondsPerSecond = 1'000;
constexpr std::uint64_t kNanosecondsPerMillisecond = 1'000'000;
} // namespace

void GetSystemTime(SYSTEMTIME& time) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // The part below a tick is dropped: 250 ns adds 2 ticks.
    const std::int64_t ticks = (static_cast<std::int64_t>(now.tv_sec) + kUnixEpochIn1601Seconds) * kTicksPerSecond +
                               now.tv_nsec / kNanosecondsPerTick;
    FileTimeToSystemTime(FileTimeOf(static_cast<std::uint64_t>(ticks)), time);
}

std::uint64_t GetTickCount64() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * kMillisecondsPerSecond +
           static_cast<std::uint64_t>(now.tv_nsec) / kNanosecondsPerMillisecond;
}

} // namespace Platform
