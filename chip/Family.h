#pragma once

// Which chip answers at 0x68, told from what it does and never from a write:
// a DS3231's register pointer wraps after 0x12 back to the time registers,
// and its temperature's low bits read 0; a DS1307's pointer runs on into its
// RAM. Two looks a tick apart make a copy in RAM no proof of a wrap.

#include "chip/Registers.h"
#include "system/I2cDev.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace Chip {

enum class Family { Unknown, Ds3231, Ds1307 };

// Registers 0x00 to 0x19 in one read from 0x00: on a DS3231 the last seven
// are 0x00 to 0x06 again.
constexpr std::size_t kFamilyWindow = kDs3231LastRegister + 1 + kTimeRegisterCount;
using FamilyLook = std::array<std::uint8_t, kFamilyWindow>;
FamilyLook LookAtFamily(const Sys::I2cController& chip);

// What two looks tell, the chip's seconds having changed between them: a
// DS3231 where both wrap and hold a temperature's shape, a DS1307-family
// chip where neither wraps, else (it did not tick, or the looks disagree)
// Unknown.
Family FamilyOf(const FamilyLook& before, const FamilyLook& after);

// A DS3231's aging offset in steps, from a look at it.
int AgingIn(const FamilyLook& look);

// A DS3231's temperature in degrees Celsius, from a look at it.
double CelsiusOf(const FamilyLook& look);

} // namespace Chip
