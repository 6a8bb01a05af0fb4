#pragma once

// Reading and setting the clock chip: one transfer each.

#include "bus/I2cBus.h"

#include <cstdint>

namespace Rtc {

// How old the system time may be when its frame reaches the bus.
constexpr std::uint64_t kMaxTimeAgeMs = 1'000;

// Reads the chip and prints its date and time in local time, without a
// newline. Raises Platform::COMException if the transfer fails or the
// registers hold no valid date and time.
void ReadTime(Bus::I2cDevice& device);

// Writes the system's UTC time into the chip, with one trace line per value.
// Raises Platform::COMException, writing nothing, if the year is outside 2000
// to 2099 or the time is more than kMaxTimeAgeMs old when it could be sent;
// and if the transfer fails.
void SetTime(Bus::I2cDevice& device);

} // namespace Rtc
