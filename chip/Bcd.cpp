#include "chip/Bcd.h"

#include "chip/Registers.h"

#include <cstdio>

namespace Chip {

namespace {
constexpr unsigned kDigitsPerTen = 10;
}

std::uint8_t BcdToDec(std::uint8_t b) {
    return static_cast<std::uint8_t>((b & kBcdUnits) + kDigitsPerTen * (b / kBcdTens));
}

std::uint8_t DecToBcd(std::int32_t value) {
    // Unsigned arithmetic keeps the same low eight bits for any value, without overflow.
    const auto tens = static_cast<std::uint32_t>(value / 10);
    const auto units = static_cast<std::uint32_t>(value % 10);
    const auto result = static_cast<std::uint8_t>((tens * kBcdTens) | units);
    std::printf("%d - %d\n", static_cast<int>(value), static_cast<int>(result));
    std::fflush(stdout);
    return result;
}

std::uint16_t DecodeHour(std::uint8_t b) {
    const unsigned units = b & kHourUnits;
    const unsigned tens = (b & kHour10) != 0 ? 10 : 0;
    // 24-hour form: every bit from bit 5 up counts twenty hours (0x80 gives 80).
    if ((b & kHourModeBits) != kHour12) return static_cast<std::uint16_t>(units + tens + 20 * (b / kHour20));
    const unsigned hour12 = units + tens;
    const unsigned pm = (b & kHourPm) != 0 ? kHoursPerHalfDay : 0;
    // Twelve o'clock: 12 AM is hour 0 and 12 PM is hour 12.
    return static_cast<std::uint16_t>(hour12 == kHoursPerHalfDay ? pm : hour12 + pm);
}

} // namespace Chip
