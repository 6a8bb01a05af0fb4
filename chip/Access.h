#pragma once

// The chip as the programs beside the tool reach it: at 0x68 on the
// lowest-numbered i2c-dev controller, through the same i2c-dev calls the
// tool's bus operations wrap. Every failure raises Sys::Error.

#include "chip/Registers.h"
#include "system/I2cDev.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace Chip {

// What the programs say when there is no controller to find the chip on.
constexpr const char* kNoController = "no I2C controller found (no /dev/i2c-N)";

struct Device {
    std::string node; // "/dev/i2c-N"
    Sys::I2cController controller;
};

// The chip, looking for a controller to appear until wait has passed; none
// if none did.
std::optional<Device> OpenChip(std::chrono::milliseconds wait);

// The registers from first on, as many as into holds, in one write-then-read.
void ReadRegisters(const Sys::I2cController& chip, std::uint8_t first, std::span<std::uint8_t> into);

// Registers 0x00 to 0x06, in one write-then-read.
TimeRegisters ReadTimeRegisters(const Sys::I2cController& chip);

// Whether the oscillator-stop flag is set: the chip lost power since the
// flag was last cleared.
bool OscillatorStopped(const Sys::I2cController& chip);

// The mark in registers 0x08 to 0x0A, low byte first, and writing one there.
std::uint32_t ReadSetMark(const Sys::I2cController& chip);
void WriteSetMark(const Sys::I2cController& chip, std::uint32_t mark);

} // namespace Chip
