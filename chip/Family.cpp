#include "chip/Family.h"

#include "chip/Access.h"

#include <algorithm>

namespace Chip {

namespace {

constexpr double kQuarter = 0.25;

// 0x11: the whole degrees, rounded down.
int WholeDegrees(const FamilyLook& look) { return SignedByte(look[kRegTemperature]); }

// The time registers, and what the pointer reads after 0x12.
bool Wraps(const FamilyLook& look) {
    return std::equal(look.begin(), look.begin() + kTimeRegisterCount, look.begin() + kDs3231LastRegister + 1);
}

bool HoldsATemperature(const FamilyLook& look) {
    const int whole = WholeDegrees(look);
    return (look[kRegTemperatureQuarters] & ~kTemperatureQuarterBits) == 0 && whole >= kLowestCelsius &&
           whole <= kHighestCelsius;
}

bool Ticked(const FamilyLook& before, const FamilyLook& after) {
    return !std::equal(before.begin(), before.begin() + kTimeRegisterCount, after.begin());
}

} // namespace

FamilyLook LookAtFamily(const Sys::I2cController& chip) {
    FamilyLook look{};
    ReadRegisters(chip, kRegSeconds, look);
    return look;
}

Family FamilyOf(const FamilyLook& before, const FamilyLook& after) {
    if (!Ticked(before, after)) return Family::Unknown;
    if (Wraps(before) && Wraps(after) && HoldsATemperature(before) && HoldsATemperature(after)) return Family::Ds3231;
    if (!Wraps(before) && !Wraps(after)) return Family::Ds1307;
    return Family::Unknown;
}

int AgingIn(const FamilyLook& look) { return SignedByte(look[kRegAging]); }

double CelsiusOf(const FamilyLook& look) {
    const int whole = WholeDegrees(look);
    const int quarters = (look[kRegTemperatureQuarters] & kTemperatureQuarterBits) >> kTemperatureQuarterShift;
    return whole + kQuarter * quarters;
}

} // namespace Chip
