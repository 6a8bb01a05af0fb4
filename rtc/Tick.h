#pragma once

// The chip read on its tick: the moment its seconds change, found by reading
// it over and over, is the start of the second its registers then name.

#include "bus/I2cBus.h"
#include "rtc/Registers.h"

#include <chrono>
#include <cstdint>
#include <optional>

namespace Rtc {

// Whether the chip's oscillator-stop flag is set: it lost power since the
// flag was last cleared. Raises Platform::COMException.
bool OscillatorStopped(Bus::I2cDevice& device);

// The mark in registers 0x08 to 0x0A, low byte first, and writing one there.
// Raise Platform::COMException.
std::uint32_t ReadSetMark(Bus::I2cDevice& device);
void WriteSetMark(Bus::I2cDevice& device, std::uint32_t mark);

// A running chip ticks within a second; the rest allows for the bus.
constexpr std::chrono::milliseconds kTickLimit{1'500};

struct Tick {
    TimeRegisters registers;          // the new second
    std::chrono::nanoseconds at;      // when it began, on the forward-only clock
    std::chrono::nanoseconds within;  // at is this close to the tick, at worst
};

// Reads the chip, one transfer after another, until its seconds register
// changes. The chip latches its time somewhere inside a read, so the tick
// lies between the start of the last read that saw the old second and the
// end of the first that saw the new one; at is the middle. Both reads are
// this wait's own, so a pause before it cannot widen the bracket unseen.
// None if the seconds do not change within kTickLimit. Raises
// Platform::COMException.
std::optional<Tick> WaitForTick(Bus::I2cDevice& device);

// The narrowest bracket of a few ticks: a read held up by the scheduler then
// costs a second of waiting, not the accuracy. None as WaitForTick.
std::optional<Tick> NarrowTick(Bus::I2cDevice& device);

// Registers decoded once: the UTC instant they name, or why they name none
// that a set could have written.
enum class Validity { Valid, Halted, NotBcd, PastCentury, NotWritten, NoDate };
struct ChipInstant {
    Validity validity = Validity::NoDate;
    std::chrono::sys_seconds at{};  // when Valid
};
ChipInstant InstantOf(const TimeRegisters& registers);

// The chip's clock minus the system's at the tick, whose registers name at:
// constant while both run.
std::chrono::nanoseconds ChipLead(const Tick& tick, std::chrono::sys_seconds at);

} // namespace Rtc
