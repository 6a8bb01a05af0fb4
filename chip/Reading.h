#pragma once

// One reading of the chip, as every program beside the tool takes it: its
// first registers, its stop flag and set mark, its time on the tick with the
// clocks read once there, and a look at its family on each side of the tick,
// with a DS3231's aging offset and temperature.

#include "chip/Access.h"
#include "chip/Family.h"
#include "chip/Tick.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace Chip {

// The clocks at the chip's tick, each read once.
struct AtTick {
    std::chrono::nanoseconds systemAt{0};      // the system clock when the chip's second began
    std::chrono::nanoseconds chipLead{0};      // the chip minus the system clock: constant while both run
    std::chrono::nanoseconds realMinusBoot{0}; // the system clock minus the boot-time clock, just after
};

struct Reading {
    std::string node;
    TimeRegisters first{}; // the first read's
    bool stopped = false;
    std::uint32_t mark = 0;
    bool tickSought = false;    // the plan may settle the reading without it
    TickReading chip;           // on its tick, where one was taken (else the first read's)
    std::optional<AtTick> tick; // where the chip ticked on a time a set could have written
    Family family = Family::Unknown;
    std::optional<int> aging;      // a DS3231's, in steps
    std::optional<double> celsius; // a DS3231's sensor
};

// How a program takes its reading: whether it looks at the chip's family,
// whether the first read and the stop flag call for the tick at all (empty:
// always), and what it does just before the tick is sought (the follower
// sleeps towards it).
struct ReadPlan {
    bool family = true;
    std::function<bool(const TimeRegisters& first, bool stopped)> tickWanted;
    std::function<void()> beforeTick;
};

// Raises Sys::Error where the time, the flag or the mark cannot be read; a
// family look the adapter cannot make leaves the family unknown.
Reading ReadChip(const Device& device, const ReadPlan& plan = {});

} // namespace Chip
