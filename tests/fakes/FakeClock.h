#pragma once

#include "platform/Time.h"

#include <chrono>
#include <cstdint>
#include <vector>

// The time GetSystemTime reports in tests that link the fake clock, a tick
// count that advances by TickStep() milliseconds at every reading, and the
// clock-step offsets that successive readings give (the last one repeats;
// none gives zero). WaitForNextSecond returns at once and is counted; where
// Wakes() holds values, each wait takes the next (the last repeats) as the
// milliseconds past the edge that the clock then reads.
namespace FakeClock {
Platform::SYSTEMTIME& Now();
std::uint64_t& TickStep();
std::vector<std::chrono::microseconds>& Offsets();
int& Waits();
std::vector<std::uint16_t>& Wakes();
// The forward-only clock: each reading advances it by the next of MonotonicSteps()
// (the last repeats; none: 100 us).
std::vector<std::chrono::nanoseconds>& MonotonicSteps();
} // namespace FakeClock
