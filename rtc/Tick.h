#pragma once

// The chip read on its tick: the moment its seconds change, found by reading
// it over and over, is the start of the second its registers then name.

#include "bus/I2cBus.h"
#include "rtc/Registers.h"

#include <chrono>
#include <cstdint>
#include <optional>

namespace Rtc {

// Registers 0x00 to 0x06 in one transfer. Raises Platform::COMException.
TimeRegisters ReadTimeRegisters(Bus::I2cDevice& device);

struct Tick {
    TimeRegisters registers;          // the new second
    std::chrono::nanoseconds at;      // when it began, on the forward-only clock
    std::chrono::nanoseconds within;  // at is this close to the tick, at worst
};

// Reads the chip, one transfer after another, until its seconds register
// differs from first's. The chip latches its time somewhere inside a read,
// so the tick lies between the start of the last read that saw the old
// second and the end of the first that saw the new one; at is the middle.
// None if the seconds do not change within limit. Raises
// Platform::COMException.
std::optional<Tick> WaitForTick(Bus::I2cDevice& device, const TimeRegisters& first, std::chrono::milliseconds limit);

// Why registers name no instant a set could have written, or none if they do.
enum class Invalid { None, Halted, NotBcd, PastCentury, NoDate };
Invalid CheckTimeRegisters(const TimeRegisters& registers);

// The UTC instant of registers that CheckTimeRegisters accepts.
std::chrono::sys_seconds ChipTime(const TimeRegisters& registers);

} // namespace Rtc
