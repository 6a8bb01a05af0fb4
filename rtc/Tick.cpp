#include "rtc/Tick.h"

#include "platform/Time.h"
#include "rtc/Bcd.h"
#include "rtc/Clock.h"

#include <algorithm>
#include <array>

namespace Rtc {

namespace {

constexpr std::uint8_t kDigitLimit = 9;
// Two reads at 100 kHz bracket a tick to about a millisecond; a wider
// bracket means the program was held up beside a read.
constexpr std::chrono::milliseconds kTickWithin{2};
constexpr int kTickTries = 3;

bool IsBcd(std::uint8_t b) { return (b & kBcdUnits) <= kDigitLimit && b / kBcdTens <= kDigitLimit; }

// Bits above a register's digits, and 12-hour hours outside 1 to 12: no set writes them.
bool AsASetWrites(const TimeRegisters& r) {
    if ((r[kRegHours] & kHourModeBits) == kHour12) {
        const unsigned hour = BcdToDec(r[kRegHours] & kHour12Digits);
        if (hour < 1 || hour > kHoursPerHalfDay) return false;
    } else if ((r[kRegHours] & kHourModeBits) != 0) {
        return false;
    }
    return (r[kRegDayOfWeek] & ~kDayOfWeekDigits) == 0 && (r[kRegDay] & ~kDayDigits) == 0 &&
           (r[kRegMonth] & ~kMonthDigits & ~kMonthCentury) == 0;
}

} // namespace

bool OscillatorStopped(Bus::I2cDevice& device) {
    static constexpr std::array<std::uint8_t, 1> kPointer{kRegStatus};
    std::array<std::uint8_t, 1> status{};
    device.WriteRead(kPointer, status);
    return (status[0] & kStatusOscillatorStopped) != 0;
}

std::uint32_t ReadSetMark(Bus::I2cDevice& device) {
    static constexpr std::array<std::uint8_t, 1> kPointer{kRegSetMark};
    std::array<std::uint8_t, kSetMarkCount> bytes{};
    device.WriteRead(kPointer, bytes);
    std::uint32_t mark = 0;
    for (std::size_t i = kSetMarkCount; i-- > 0;) mark = (mark << 8U) | bytes[i];
    return mark;
}

void WriteSetMark(Bus::I2cDevice& device, std::uint32_t mark) {
    std::array<std::uint8_t, 1 + kSetMarkCount> frame{kRegSetMark};
    for (std::size_t i = 0; i < kSetMarkCount; ++i) frame[1 + i] = static_cast<std::uint8_t>(mark >> (8U * i));
    device.Write(frame);
}

std::optional<Tick> WaitForTick(Bus::I2cDevice& device) {
    const std::chrono::nanoseconds deadline = Platform::GetMonotonicTime() + kTickLimit;
    std::chrono::nanoseconds before = Platform::GetMonotonicTime();
    const std::uint8_t old = ReadTimeRegisters(device)[kRegSeconds];
    while (before < deadline) {
        const std::chrono::nanoseconds start = Platform::GetMonotonicTime();
        const TimeRegisters now = ReadTimeRegisters(device);
        if (now[kRegSeconds] != old) {
            const std::chrono::nanoseconds half = (Platform::GetMonotonicTime() - before) / 2;
            return Tick{now, before + half, half};
        }
        before = start;
    }
    return std::nullopt;
}

std::optional<Tick> NarrowTick(Bus::I2cDevice& device) {
    std::optional<Tick> best = WaitForTick(device);
    std::optional<Tick> last = best;
    for (int tries = 1; last && best->within > kTickWithin && tries < kTickTries; ++tries) {
        last = WaitForTick(device);
        if (last && last->within < best->within) best = last;
    }
    return best;
}

ChipInstant InstantOf(const TimeRegisters& registers) {
    using namespace std::chrono;
    if ((registers[kRegSeconds] & kSecondsHalt) != 0) return {Validity::Halted};
    // A set writes BCD only; a nibble above 9 is no time anything wrote there.
    if (!std::ranges::all_of(registers, IsBcd)) return {Validity::NotBcd};
    // The DS3231 raises the century flag when its year passes 99.
    if ((registers[kRegMonth] & kMonthCentury) != 0) return {Validity::PastCentury};
    if (!AsASetWrites(registers)) return {Validity::NotWritten};
    const Platform::SYSTEMTIME t = DecodeTime(registers);
    if (!IsValidTime(t)) return {Validity::NoDate};
    // The weekday is left out: the data sheet calls it user-defined, setters count it differently, and
    // an emulated DS1338 does not keep it with the date; refusing it would refuse good clocks.
    return {Validity::Valid, sys_days{year{t.wYear} / month{t.wMonth} / day{t.wDay}} + hours{t.wHour} + minutes{t.wMinute} +
                                 seconds{t.wSecond}};
}

std::chrono::nanoseconds ChipLead(const Tick& tick, std::chrono::sys_seconds at) {
    using namespace std::chrono;
    // The system clock at the tick, from the forward-only clock's reading of it.
    const nanoseconds systemAtTick = tick.at + duration_cast<nanoseconds>(Platform::GetClockStepOffset());
    return at.time_since_epoch() - systemAtTick;
}

} // namespace Rtc
