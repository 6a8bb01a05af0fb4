#pragma once

// One reading of the chip, as every program beside the tool takes it: its
// time on the tick, its stop flag and set mark, and a look at its family on
// each side of the tick, with a DS3231's aging offset and temperature.

#include "chip/Access.h"
#include "chip/Family.h"
#include "chip/Tick.h"

#include <cstdint>
#include <optional>
#include <string>

namespace Chip {

struct Reading {
    std::string node;
    TickReading chip;
    bool stopped = false;
    std::uint32_t mark = 0;
    Family family = Family::Unknown;
    std::optional<int> aging;      // a DS3231's, in steps
    std::optional<double> celsius; // a DS3231's sensor
};

// Raises Sys::Error where the time, the flag or the mark cannot be read; a
// family look the adapter cannot make leaves the family unknown.
Reading ReadChip(const Device& device);

} // namespace Chip
