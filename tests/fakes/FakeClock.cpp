#include "fakes/FakeClock.h"

namespace FakeClock {
Platform::SYSTEMTIME& Now() {
    static Platform::SYSTEMTIME now{2000, 1, 6, 1, 0, 0, 0, 0};
    return now;
}
} // namespace FakeClock

namespace Platform {
void GetSystemTime(SYSTEMTIME& time) { time = FakeClock::Now(); }
} // namespace Platform
