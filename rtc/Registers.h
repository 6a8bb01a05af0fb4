#pragma once

#include <cstddef>
#include <cstdint>

// Timekeeping registers of the DS1307/DS3231 family, packed BCD, holding UTC.
namespace Rtc {

constexpr std::int32_t kChipAddress = 0x68;

constexpr std::uint8_t kRegSeconds = 0x00;
constexpr std::uint8_t kRegMinutes = 0x01;
constexpr std::uint8_t kRegHours = 0x02;
constexpr std::uint8_t kRegDayOfWeek = 0x03;
constexpr std::uint8_t kRegDay = 0x04;
constexpr std::uint8_t kRegMonth = 0x05;
constexpr std::uint8_t kRegYear = 0x06;
constexpr std::size_t kTimeRegisterCount = 7;
// A set also clears the ten registers after the year, 0x07 to 0x10.
constexpr std::size_t kClearedRegisterCount = 10;

// Month register: bit 7 (century on the DS3231) and bit 6 are not part of the month.
constexpr std::uint8_t kMonthMask = 0x3F;
constexpr std::uint16_t kYearBase = 2000;
constexpr std::uint16_t kYearsPerCentury = 100;
constexpr std::uint16_t kLastYear = kYearBase + kYearsPerCentury - 1;

// Hours register.
constexpr unsigned kHourModeShift = 6; // bits 7-6 == 01: 12-hour mode
constexpr unsigned kHourMode12 = 0x40 >> kHourModeShift;
constexpr std::uint8_t kHourUnits = 0x0F;
constexpr unsigned kHourTensShift = 4; // bit 4: ten hours
constexpr unsigned kHourHighShift = 5; // 24-hour mode: bit 5 is twenty hours; 12-hour mode: PM
constexpr unsigned kHoursPerHalfDay = 12;

// BCD nibbles.
constexpr std::uint8_t kLowNibble = 0x0F;
constexpr unsigned kNibbleShift = 4;

} // namespace Rtc
