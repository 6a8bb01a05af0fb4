#pragma once

// The chip read on its tick: the moment its seconds change, found by reading
// it over and over, is the start of the second its registers then name.

#include "chip/Registers.h"
#include "chip/Validity.h"
#include "system/I2cDev.h"

#include <chrono>
#include <optional>

namespace Chip {

// A running chip ticks within a second; the rest allows for the bus.
constexpr std::chrono::milliseconds kTickLimit{1'500};

struct Tick {
    TimeRegisters registers;          // the new second
    std::chrono::nanoseconds at;      // when it began, on the forward-only clock
    std::chrono::nanoseconds bracket; // at is this close to the tick, at worst
};

// Reads the chip, one transfer after another, until its seconds register
// changes. The chip latches its time somewhere inside a read, so the tick
// lies between the start of the last read that saw the old second and the
// end of the first that saw the new one; at is the middle. Both reads are
// this wait's own, so a pause before it cannot widen the bracket unseen.
// None if the seconds do not change within kTickLimit. Raises Sys::Error.
std::optional<Tick> WaitForTick(const Sys::I2cController& chip);

// The narrowest bracket of a few ticks: a read held up by the scheduler then
// costs a second of waiting, not the accuracy. None as WaitForTick.
std::optional<Tick> NarrowTick(const Sys::I2cController& chip);

// What the chip tells from a first read of its registers: where they name a
// time a set could have written, the narrowest tick and what its registers
// name; else, or where it did not tick, the first read's (tick none).
struct TickReading {
    TimeRegisters registers{};
    ChipInstant instant;
    std::optional<Tick> tick;
};
TickReading ReadOnTick(const Sys::I2cController& chip, const TimeRegisters& first);

} // namespace Chip
