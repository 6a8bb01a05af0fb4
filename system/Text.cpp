/*
 * Spells an unsigned number in hexadecimal, lowest digit first, each new digit going in front.
 */
#include "system/Text.h"

#include <string_view>

namespace Sys {

std::string HexDigits(unsigned value, std::size_t width) {
    constexpr std::string_view kDigits = "0123456789abcdef";
    constexpr unsigned kBitsPerDigit = 4;
    std::string text;
    // Zero still gives one digit; 5 at width 2 gives "05".
    do {
        text.insert(text.begin(), kDigits[value & 0xFu]);
        value >>= kBitsPerDigit;
    } while (value != 0 || text.size() < width);
    return text;
}

} // namespace Sys
