#include "chip/Family.h"

#include "chip/Access.h"

#include <algorithm>

namespace Chip {

namespace {

constexpr double kQuarter = 0.25;
constexpr int kSignBit = 0x80;
constexpr int kByteValues = 0x100;

// 0x11 in two's complement: the whole degrees, rounded down.
int WholeDegrees(const FamilyLook& look) {
    const int raw = look[kRegTemperature];
    return raw >= kSignBit ? raw - kByteValues : raw;
}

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

double CelsiusOf(const FamilyLook& look) {
    const int whole = WholeDegrees(look);
    const int quarters = (look[kRegTemperatureQuarters] & kTemperatureQuarterBits) >> kTemperatureQuarterShift;
    return whole + kQuarter * quarters;
}

} // namespace Chip
