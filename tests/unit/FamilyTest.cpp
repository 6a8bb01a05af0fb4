// Which chip answers, from two looks at its registers a tick apart: a
// DS3231's pointer wraps after 0x12, a DS1307's runs on into its RAM, and a
// copy of the time left in that RAM proves nothing.
#include "chip/Family.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using Look = Chip::FamilyLook;

constexpr std::array<std::uint8_t, 7> kAt{0x00, 0x00, 0x12, 0x02, 0x28, 0x02, 0x40};   // 2040-02-28 12:00:00
constexpr std::array<std::uint8_t, 7> kNext{0x01, 0x00, 0x12, 0x02, 0x28, 0x02, 0x40}; // a second later

// A look at a chip whose time is time; after 0x12, tail; 0x11 and 0x12 as given.
Look LookAt(const std::array<std::uint8_t, 7>& time, const std::array<std::uint8_t, 7>& tail, std::uint8_t whole = 0x17,
            std::uint8_t quarters = 0x40) {
    Look look{};
    std::ranges::copy(time, look.begin());
    look[0x11] = whole;
    look[0x12] = quarters;
    std::ranges::copy(tail, look.begin() + 0x13);
    return look;
}

TEST(ChipFamily, IsToldByWhatTheChipDoes) {
    constexpr std::array<std::uint8_t, 7> ram{0x5A, 0xA5, 0x00, 0x11, 0x22, 0x33, 0x44};
    const struct {
        const char* name;
        Look before;
        Look after;
        Chip::Family family;
    } cases[] = {
        {"a DS3231 a tick apart", LookAt(kAt, kAt), LookAt(kNext, kNext), Chip::Family::Ds3231},
        {"a DS1307 a tick apart", LookAt(kAt, ram), LookAt(kNext, ram), Chip::Family::Ds1307},
        {"no tick between the looks", LookAt(kAt, kAt), LookAt(kAt, kAt), Chip::Family::Unknown},
        {"a DS1307 whose RAM holds a copy of the time", LookAt(kAt, kAt), LookAt(kNext, kAt), Chip::Family::Unknown},
        {"a tick within one look", LookAt(kAt, kNext), LookAt(kNext, kNext), Chip::Family::Unknown},
        {"temperature bits no DS3231 sets", LookAt(kAt, kAt, 0x17, 0x41), LookAt(kNext, kNext, 0x17, 0x41),
         Chip::Family::Unknown},
        {"a temperature past the sensor's range", LookAt(kAt, kAt, 0x70), LookAt(kNext, kNext, 0x70),
         Chip::Family::Unknown},
        {"below freezing", LookAt(kAt, kAt, 0xF6, 0xC0), LookAt(kNext, kNext, 0xF6, 0xC0), Chip::Family::Ds3231},
    };
    for (const auto& c : cases) EXPECT_EQ(Chip::FamilyOf(c.before, c.after), c.family) << c.name;
}

// 10 bits in two's complement, a quarter degree each.
TEST(ChipFamily, TheTemperatureIsInQuarterDegrees) {
    EXPECT_DOUBLE_EQ(Chip::CelsiusOf(LookAt(kAt, kAt, 0x17, 0x40)), 23.25);
    EXPECT_DOUBLE_EQ(Chip::CelsiusOf(LookAt(kAt, kAt, 0x00, 0xC0)), 0.75);
    EXPECT_DOUBLE_EQ(Chip::CelsiusOf(LookAt(kAt, kAt, 0xFF, 0xC0)), -0.25);
    EXPECT_DOUBLE_EQ(Chip::CelsiusOf(LookAt(kAt, kAt, 0xF6, 0x00)), -10.0);
}

} // namespace
