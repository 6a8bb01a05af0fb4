#include "rtc/Tick.h"

#include "platform/Time.h"
#include "rtc/Clock.h"

#include <algorithm>
#include <array>

namespace Rtc {

namespace {

constexpr std::uint8_t kDigitLimit = 9;

bool IsBcd(std::uint8_t b) { return (b & kBcdUnits) <= kDigitLimit && b / kBcdTens <= kDigitLimit; }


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
    return IsValidTime(DecodeTime(registers)) ? Invalid::None : Invalid::NoDate;
}

std::chrono::sys_seconds ChipTime(const TimeRegisters& registers) {
    using namespace std::chrono;
    const Platform::SYSTEMTIME t = DecodeTime(registers);
    return sys_days{year{t.wYear} / month{t.wMonth} / day{t.wDay}} + hours{t.wHour} + minutes{t.wMinute} + seconds{t.wSecond};
}

} // namespace Rtc
