#include "chip/Tick.h"

#include "chip/Access.h"
#include "system/Clock.h"

namespace Chip {

namespace {
// Two reads at 100 kHz bracket a tick to about a millisecond; a wider
// bracket means the program was held up beside a read.
constexpr std::chrono::milliseconds kTickWithin{2};
constexpr int kTickTries = 3;
} // namespace

std::optional<Tick> WaitForTick(const Sys::I2cController& chip) {
    const std::chrono::nanoseconds deadline = Sys::MonotonicNow() + kTickLimit;
    std::chrono::nanoseconds before = Sys::MonotonicNow();
    const std::uint8_t old = ReadTimeRegisters(chip)[kRegSeconds];
    while (before < deadline) {
        const std::chrono::nanoseconds start = Sys::MonotonicNow();
        const TimeRegisters now = ReadTimeRegisters(chip);
        if (now[kRegSeconds] != old) {
            const std::chrono::nanoseconds half = (Sys::MonotonicNow() - before) / 2;
            return Tick{now, before + half, half};
        }
        before = start;
    }
    return std::nullopt;
}

std::optional<Tick> NarrowTick(const Sys::I2cController& chip) {
    std::optional<Tick> best = WaitForTick(chip);
    std::optional<Tick> last = best;
    for (int tries = 1; last && best->bracket > kTickWithin && tries < kTickTries; ++tries) {
        last = WaitForTick(chip);
        if (last && last->bracket < best->bracket) best = last;
    }
    return best;
}

TickReading ReadOnTick(const Sys::I2cController& chip, const TimeRegisters& first) {
    TickReading reading{first, InstantOf(first), std::nullopt};
    if (reading.instant.validity != Validity::Valid) return reading;
    reading.tick = NarrowTick(chip);
    if (reading.tick) {
        reading.registers = reading.tick->registers;
        reading.instant = InstantOf(reading.registers);
    }
    return reading;
}

} // namespace Chip
