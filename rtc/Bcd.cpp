#include "rtc/Bcd.h"

#include "rtc/Registers.h"

#include <cstdio>

namespace Rtc {

std::uint8_t BcdToDec(std::uint8_t b) {
    return static_cast<std::uint8_t>((b & kLowNibble) + 10 * (b >> kNibbleShift));
}

std::uint8_t DecToBcd(std::int32_t value) {
    // Unsigned arithmetic keeps the same low eight bits for any value, without overflow.
    const auto tens = static_cast<std::uint32_t>(value / 10);
    const auto units = static_cast<std::uint32_t>(value % 10);
    const auto result = static_cast<std::uint8_t>((tens << kNibbleShift) | units);
    std::printf("%d - %d\n", static_cast<int>(value), static_cast<int>(result));
    std::fflush(stdout);
    return result;
}

std::uint16_t DecodeHour(std::uint8_t b) {
    const unsigned units = b & kHourUnits;
    const unsigned tens = (b >> kHourTensShift) & 1u;
    const unsigned high = b >> kHourHighShift;
    if ((b >> kHourModeShift) != kHourMode12) return static_cast<std::uint16_t>(units + 10 * tens + 20 * high);
    const unsigned hour12 = units + 10 * tens;
    const bool pm = (high & 1u) != 0;
    // Twelve o'clock: 12 AM is hour 0 and 12 PM is hour 12.
    if (hour12 == kHoursPerHalfDay) return static_cast<std::uint16_t>(pm ? kHoursPerHalfDay : 0);
    return static_cast<std::uint16_t>(hour12 + (pm ? kHoursPerHalfDay : 0));
}

} // namespace Rtc
