#pragma once

#include "bus/I2cBus.h"

namespace Rtc {

// Reads the chip and prints its date and time in local time, without a
// newline. Raises Platform::COMException if the transfer fails or the
// registers hold no valid date and time.
void ReadTime(Bus::I2cDevice& device);

// Writes the system's UTC time into the chip, with one trace line per value.
// Raises Platform::COMException if the transfer fails.
void SetTime(Bus::I2cDevice& device);

} // namespace Rtc
