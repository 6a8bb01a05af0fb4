#pragma once

// Hex digits, the one way every message spells a number in hex.

#include <cstddef>
#include <string>

namespace Sys {

// Lower-case hex digits of value, at least width of them.
std::string HexDigits(unsigned value, std::size_t width);

// An I2C address as messages spell it: "0x68".
inline std::string AddressText(unsigned address) { return "0x" + HexDigits(address, 2); }

} // namespace Sys
