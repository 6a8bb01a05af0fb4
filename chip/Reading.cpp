#include "chip/Reading.h"

#include "system/Error.h"

namespace Chip {

namespace {

// None where the adapter cannot read that far in one transfer.
std::optional<FamilyLook> TryLook(const Sys::I2cController& chip) {
    try {
        return LookAtFamily(chip);
    } catch (const Sys::Error&) {
        return std::nullopt;
    }
}

} // namespace

Reading ReadChip(const Device& device) {
    const Sys::I2cController& chip = device.controller;
    Reading reading;
    reading.node = device.node;
    // Before the first read: the tick that read waits for then lies between the two looks.
    const auto before = TryLook(chip);
    const TimeRegisters first = ReadTimeRegisters(chip);
    reading.stopped = OscillatorStopped(chip);
    reading.mark = ReadSetMark(chip);
    reading.chip = ReadOnTick(chip, first);
    const auto after = TryLook(chip);
    if (before && after) reading.family = FamilyOf(*before, *after);
    if (reading.family == Family::Ds3231) {
        reading.aging = AgingIn(*after);
        reading.celsius = CelsiusOf(*after);
    }
    return reading;
}

} // namespace Chip
