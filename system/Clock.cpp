#include "system/Clock.h"

#include <ctime>

static_assert(sizeof(std::time_t) == 8, "build with 64-bit time (_TIME_BITS=64 on 32-bit glibc)");

namespace Sys {

namespace {

std::chrono::nanoseconds Read(clockid_t clock) {
    timespec now{};
    ::clock_gettime(clock, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

} // namespace

std::chrono::sys_time<std::chrono::nanoseconds> RealtimeNow() {
    return std::chrono::sys_time<std::chrono::nanoseconds>(Read(CLOCK_REALTIME));
}

std::chrono::milliseconds MonotonicNow() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Read(CLOCK_MONOTONIC));
}

std::optional<std::chrono::seconds> UtcOffsetAt(std::chrono::sys_seconds instant) {
    const std::time_t when = instant.time_since_epoch().count();
    std::tm fields{};
    ::tzset(); // localtime_r need not look at TZ itself
    if (::localtime_r(&when, &fields) == nullptr) return std::nullopt;
    return std::chrono::seconds(fields.tm_gmtoff);
}

} // namespace Sys
