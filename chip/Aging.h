#pragma once

// A DS3231's aging offset: read, and written so that it is in force at once.
// Only for a chip Family has proven a DS3231: on a DS1307 these addresses are
// another program's battery RAM.

#include "system/I2cDev.h"

#include <cstdint>

namespace Chip {

// Register 0x10, in steps.
int ReadAging(const Sys::I2cController& chip);

// Writes steps (within +-kAgingLimit) to 0x10, starts a conversion once none
// runs (CONV, so it takes effect now), and returns what 0x10 then reads.
// Raises Sys::Error.
int WriteAging(const Sys::I2cController& chip, int steps);

} // namespace Chip
