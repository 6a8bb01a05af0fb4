#pragma once

#include "platform/Time.h"

#include <cstdint>

// The time GetSystemTime reports in tests that link the fake clock, and a
// tick count that advances by TickStep() milliseconds at every reading.
namespace FakeClock {
Platform::SYSTEMTIME& Now();
std::uint64_t& TickStep();
} // namespace FakeClock
