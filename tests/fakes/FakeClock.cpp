#include "fakes/FakeClock.h"

namespace FakeClock {
Platform::SYSTEMTIME& Now() {
    static Platform::SYSTEMTIME now{2000, 1, 6, 1, 0, 0, 0, 0};
    return now;
}
std::uint64_t& TickStep() {
    static std::uint64_t step = 0;
    return step;
}
} // namespace FakeClock

namespace Platform {
void GetSystemTime(SYSTEMTIME& time) { time = FakeClock::Now(); }
std::uint64_t GetTickCount64() {
    static std::uint64_t ticks = 0;
    ticks += FakeClock::TickStep();
    return ticks;
}
} // namespace Platform
