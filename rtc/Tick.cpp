#include "rtc/Tick.h"

#include "platform/Time.h"
#include "rtc/Clock.h"

#include <algorithm>
#include <array>

namespace Rtc {

namespace {

constexpr std::uint8_t kDigitLimit = 9;

bool IsBcd(std::uint8_t b) { return (b & kBcdUnits) <= kDigitLimit && b / kBcdTens <= kDigitLimit; }

// The platform's conversion holds the rule for a valid date and time.
std::optional<std::chrono::sys_seconds> InstantOf(const TimeRegisters& registers) {
    Platform::FILETIME fileTime{};
    if (!Platform::SystemTimeToFileTime(DecodeTime(registers), fileTime)) return std::nullopt;
    const auto ticks = Platform::FileTimeTicks{static_cast<std::int64_t>(Platform::TicksOf(fileTime))};
    return std::chrono::floor<std::chrono::seconds>(Platform::kFileTimeEpoch + ticks);
}

} // namespace

TimeRegisters ReadTimeRegisters(Bus::I2cDevice& device) {
    static constexpr std::array<std::uint8_t, 1> kPointer{kRegSeconds};
    TimeRegisters registers{};
    device.WriteRead(kPointer, registers);
    return registers;
}

std::optional<Tick> WaitForTick(Bus::I2cDevice& device, const TimeRegisters& first, std::chrono::milliseconds limit) {
    const std::chrono::nanoseconds deadline = Platform::GetMonotonicTime() + limit;
    std::chrono::nanoseconds before = Platform::GetMonotonicTime();
    while (before < deadline) {
        const std::chrono::nanoseconds start = Platform::GetMonotonicTime();
        const TimeRegisters now = ReadTimeRegisters(device);
        if (now[kRegSeconds] != first[kRegSeconds]) {
            const std::chrono::nanoseconds half = (Platform::GetMonotonicTime() - before) / 2;
            return Tick{now, before + half, half};
        }
        before = start;
    }
    return std::nullopt;
}

Invalid CheckTimeRegisters(const TimeRegisters& registers) {
    if ((registers[kRegSeconds] & kSecondsHalt) != 0) return Invalid::Halted;
    // A set writes BCD only; a nibble above 9 is no time anything wrote there.
    if (!std::ranges::all_of(registers, IsBcd)) return Invalid::NotBcd;
    // The DS3231 raises the century flag when its year passes 99.
    if ((registers[kRegMonth] & kMonthCentury) != 0) return Invalid::PastCentury;
    return InstantOf(registers) ? Invalid::None : Invalid::NoDate;
}

std::chrono::sys_seconds ChipTime(const TimeRegisters& registers) { return *InstantOf(registers); }

} // namespace Rtc
