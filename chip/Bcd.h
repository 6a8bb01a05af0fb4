#pragma once

// Packed-BCD conversions and the hours register's two forms.

#include <cstdint>

namespace Chip {

// Packed BCD to decimal; nibbles above 9 count at face value (0xFF gives 165).
std::uint8_t BcdToDec(std::uint8_t b);

// Decimal to packed BCD, low eight bits kept; writes the trace line
// "<value> - <result>" to standard output.
std::uint8_t DecToBcd(std::int32_t value);

// The hours register in 24-hour or 12-hour form, as an hour of the day.
std::uint16_t DecodeHour(std::uint8_t b);

} // namespace Chip
