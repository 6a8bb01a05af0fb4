#include "chip/Reading.h"

#include "system/Clock.h"
#include "system/Error.h"

namespace Chip {

namespace {

// None where the adapter cannot read that far in one transfer.
std::optional<FamilyLook> TryLook(const Sys::I2cController& chip, bool wanted) {
    if (!wanted) return std::nullopt;
    try {
        return LookAtFamily(chip);
    } catch (const Sys::Error&) {
        return std::nullopt;
    }
}

AtTick ClocksAt(const Tick& tick, std::chrono::sys_seconds named) {
    using namespace std::chrono;
    const nanoseconds systemAt = tick.at + floor<microseconds>(Sys::RealtimeOffset());
    return {systemAt, named.time_since_epoch() - systemAt, Sys::RealMinusBoot()};
}

} // namespace

Reading ReadChip(const Device& device, const ReadPlan& plan) {
    const Sys::I2cController& chip = device.controller;
    Reading reading;
    reading.node = device.node;
    // Before the first read: the tick that read waits for then lies between the two looks.
    const auto before = TryLook(chip, plan.family);
    reading.first = ReadTimeRegisters(chip);
    reading.stopped = OscillatorStopped(chip);
    reading.mark = ReadSetMark(chip);
    reading.chip = {reading.first, InstantOf(reading.first), std::nullopt};
    if (plan.tickWanted && !plan.tickWanted(reading.first, reading.stopped)) return reading;
    if (plan.beforeTick) plan.beforeTick();
    reading.tickSought = true;
    reading.chip = ReadOnTick(chip, reading.first);
    if (reading.chip.tick && reading.chip.instant.validity == Validity::Valid) {
        reading.tick = ClocksAt(*reading.chip.tick, reading.chip.instant.at);
    }
    const auto after = TryLook(chip, plan.family);
    if (before && after) reading.family = FamilyOf(*before, *after);
    if (reading.family == Family::Ds3231) {
        reading.aging = AgingIn(*after);
        reading.celsius = CelsiusOf(*after);
    }
    return reading;
}

} // namespace Chip
