#include "fakes/FakeClock.h"

#include "system/Clock.h"

namespace FakeClock {
Platform::SYSTEMTIME& Now() {
    static Platform::SYSTEMTIME now{2000, 1, 6, 1, 0, 0, 0, 0};
    return now;
}
std::uint64_t& TickStep() {
    static std::uint64_t step = 0;
    return step;
}
std::vector<std::chrono::microseconds>& Offsets() {
    static std::vector<std::chrono::microseconds> offsets;
    return offsets;
}
int& Waits() {
    static int waits = 0;
    return waits;
}
std::vector<std::chrono::nanoseconds>& MonotonicSteps() {
    static std::vector<std::chrono::nanoseconds> steps;
    return steps;
}
std::vector<std::uint16_t>& Wakes() {
    static std::vector<std::uint16_t> wakes;
    return wakes;
}
} // namespace FakeClock

namespace Platform {
void GetSystemTime(SYSTEMTIME& time) { time = FakeClock::Now(); }
std::uint64_t GetTickCount64() {
    static std::uint64_t ticks = 0;
    ticks += FakeClock::TickStep();
    return ticks;
}
void WaitForNextSecond() {
    ++FakeClock::Waits();
    auto& wakes = FakeClock::Wakes();
    if (wakes.empty()) return;
    FakeClock::Now().wMilliseconds = wakes.front();
    if (wakes.size() > 1) wakes.erase(wakes.begin());
}
std::chrono::microseconds GetClockStepOffset() {
    return std::chrono::floor<std::chrono::microseconds>(Sys::RealtimeOffset());
}
} // namespace Platform

// The same clocks under the Linux layer's names, for the code that reads them there.
namespace Sys {
RealTime RealtimeNow() {
    const Platform::SYSTEMTIME& t = FakeClock::Now();
    using namespace std::chrono;
    const sys_days date{year{t.wYear} / month{t.wMonth} / day{t.wDay}};
    return date + hours{t.wHour} + minutes{t.wMinute} + seconds{t.wSecond} + milliseconds{t.wMilliseconds};
}
std::chrono::nanoseconds MonotonicNow() {
    static std::chrono::nanoseconds now{};
    auto& steps = FakeClock::MonotonicSteps();
    now += steps.empty() ? std::chrono::microseconds(100) : steps.front();
    if (steps.size() > 1) steps.erase(steps.begin());
    return now;
}
std::chrono::nanoseconds RealtimeOffset() {
    auto& offsets = FakeClock::Offsets();
    if (offsets.empty()) return {};
    const std::chrono::microseconds offset = offsets.front();
    if (offsets.size() > 1) offsets.erase(offsets.begin());
    return offset;
}
std::chrono::nanoseconds RealMinusBoot() { return {}; }
void SleepUntil(RealTime) { Platform::WaitForNextSecond(); }
void SleepFor(std::chrono::nanoseconds) {}
void StepRealtime(std::chrono::nanoseconds) {}
bool ClockSynchronised() { return false; }
} // namespace Sys
