#pragma once

// The DS1307/DS3231 registers as the data sheets lay them out: packed BCD,
// holding UTC, each register's bits named beside it.

#include <array>
#include <cstddef>
#include <cstdint>

namespace Chip {

constexpr std::int32_t kChipAddress = 0x68;

// BCD: the tens digit in the high nibble, the units in the low one.
constexpr std::uint8_t kBcdTens = 0x10;
constexpr std::uint8_t kBcdUnits = 0x0F;

constexpr std::uint8_t kRegSeconds = 0x00;
constexpr std::uint8_t kSecondsHalt = 0x80; // DS1307 CH: the oscillator is stopped

constexpr std::uint8_t kRegMinutes = 0x01;

constexpr std::uint8_t kRegHours = 0x02;
constexpr std::uint8_t kHourModeBits = 0xC0; // bits 7-6
constexpr std::uint8_t kHour12 = 0x40;       // bits 7-6 == 01: 12-hour form
constexpr std::uint8_t kHourPm = 0x20;       // 12-hour form: afternoon
constexpr std::uint8_t kHour20 = 0x20;       // 24-hour form: twenty hours
constexpr std::uint8_t kHour10 = 0x10;       // ten hours
constexpr std::uint8_t kHourUnits = 0x0F;
constexpr std::uint8_t kHour12Digits = 0x1F; // 12-hour form: the hour, 1 to 12

constexpr std::uint8_t kRegDayOfWeek = 0x03; // 0 = Sunday as this tool writes it
constexpr std::uint8_t kDayOfWeekDigits = 0x07;
constexpr std::uint8_t kRegDay = 0x04;
constexpr std::uint8_t kDayDigits = 0x3F;

constexpr std::uint8_t kRegMonth = 0x05;
constexpr std::uint8_t kMonthCentury = 0x80; // DS3231: the century flag, not part of the month
constexpr std::uint8_t kMonthMask = 0x3F;    // bits 7 and 6 are not the month
constexpr std::uint8_t kMonthDigits = 0x1F;  // what a set writes: 1 to 12

constexpr std::uint8_t kRegYear = 0x06; // the year within 2000 to 2099
constexpr std::uint16_t kYearBase = 2000;
constexpr std::uint16_t kYearsPerCentury = 100;
constexpr std::uint16_t kLastYear = kYearBase + kYearsPerCentury - 1;

constexpr std::size_t kTimeRegisterCount = 7;
using TimeRegisters = std::array<std::uint8_t, kTimeRegisterCount>;
// A set also clears the ten registers after the year, 0x07 to 0x10: on a
// DS3231 both alarms, control, status and aging; on a DS1307 control and NVRAM.
constexpr std::size_t kClearedRegisterCount = 10;

// DS3231 status: OSF, set when the oscillator stopped (at first power-up, or
// on a flat or missing coin cell) and cleared only by a write. On a DS1307
// it is battery-backed RAM, which a set zeroes too.
constexpr std::uint8_t kRegStatus = 0x0F;
constexpr std::uint8_t kStatusOscillatorStopped = 0x80;
constexpr std::uint8_t kStatusBusy = 0x04; // DS3231 BSY: a temperature conversion runs

// DS3231 control: CONV starts a temperature conversion, which also puts a
// new aging offset in force at once (else at the next one, within 64 s).
constexpr std::uint8_t kRegControl = 0x0E;
constexpr std::uint8_t kControlConvert = 0x20;

// DS3231 aging offset: two's complement steps, each about 0.1 ppm slower at
// +25 degrees; a set frame and a power loss leave it 0.
constexpr std::uint8_t kRegAging = 0x10;
constexpr int kAgingLimit = 127;

// A two's complement register byte (aging, whole degrees) as a number.
constexpr int SignedByte(std::uint8_t raw) { return raw >= 0x80 ? raw - 0x100 : raw; }

// The mark of a recorded set: alarm 1's minute, hour and date on a DS3231,
// NVRAM on a DS1307; zeroed by every set frame and used by nothing else here.
constexpr std::uint8_t kRegSetMark = 0x08;
constexpr std::size_t kSetMarkCount = 3;

// DS3231 temperature: 0x11 the signed whole degrees, 0x12 bits 7-6 the
// quarters; bits 5-0 of 0x12 always read 0. The register pointer wraps after
// 0x12 to 0x00; a DS1307's runs on through its RAM to 0x3F.
constexpr std::uint8_t kRegTemperature = 0x11;
constexpr std::uint8_t kRegTemperatureQuarters = 0x12;
constexpr std::uint8_t kTemperatureQuarterBits = 0xC0;
constexpr std::uint8_t kTemperatureQuarterShift = 6;
constexpr std::uint8_t kDs3231LastRegister = 0x12;
// The sensor's range, with its error: -40 to +85 degrees, plus 3.
constexpr int kLowestCelsius = -43;
constexpr int kHighestCelsius = 88;

constexpr unsigned kHoursPerHalfDay = 12;

} // namespace Chip
