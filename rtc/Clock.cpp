/*
 * Carries date and time between the system and the clock chip, as UTC in packed BCD. Reading
 * fetches the seven time registers, decodes them, leaves it to the conversion to file time to
 * judge whether they make a real date, and prints the local time. Setting checks the year, encodes
 * each field with a trace line, checks how long that took, and only then sends the whole frame.
 * The error helpers build exceptions that the two functions throw.
 */
#include "rtc/Clock.h"

#include "platform/Error.h"
#include "platform/Text.h"
#include "platform/Time.h"
#include "rtc/Bcd.h"
#include "rtc/Registers.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

namespace Rtc {

namespace {

using Registers = std::array<std::uint8_t, kTimeRegisterCount>;

Platform::SYSTEMTIME Decode(const Registers& registers) {
    Platform::SYSTEMTIME time{};
    // Bit 7 is not masked off. On a DS1307 it is the clock-halt bit, so a stopped chip's 0x80
    // decodes to 80, which is no valid second.
    time.wSecond = BcdToDec(registers[kRegSeconds]);
    time.wMinute = BcdToDec(registers[kRegMinutes]);
    time.wHour = DecodeHour(registers[kRegHours]);
    time.wDayOfWeek = BcdToDec(registers[kRegDayOfWeek]);
    time.wDay = BcdToDec(registers[kRegDay]);
    // With the mask 0x92 becomes 0x12, so December with the century bit set still decodes to 12.
    time.wMonth = BcdToDec(registers[kRegMonth] & kMonthMask);
    time.wYear = static_cast<std::uint16_t>(BcdToDec(registers[kRegYear]) + kYearBase);
    return time;
}

Platform::COMException NoValidTime(const Registers& registers) {
    std::string bytes;
    for (const std::uint8_t value : registers) {
        bytes += ' ';
        bytes += Platform::HexDigits(value, 2);
    }
    return Platform::PlainError(EINVAL, "The clock chip holds no valid date and time (registers 0x00 to 0x06 read" +
                                            bytes + ", in hex); set it with \"rtcsync set-time\"");
}

std::string UtcText(const Platform::SYSTEMTIME& t) {
    std::array<char, 64> text{};
    std::snprintf(text.data(), text.size(), "%04u-%02u-%02u %02u:%02u:%02u UTC", unsigned{t.wYear},
                  unsigned{t.wMonth}, unsigned{t.wDay}, unsigned{t.wHour}, unsigned{t.wMinute}, unsigned{t.wSecond});
    return text.data();
}

// The year register holds the year within the century of 2000 to 2099 only.
Platform::COMException YearOutOfRange(const Platform::SYSTEMTIME& time) {
    return Platform::PlainError(ERANGE, "The system time, " + UtcText(time) +
                                            ", lies outside the years 2000 to 2099 that the clock chip holds, so "
                                            "nothing was written to it; set the system clock first (by NTP, for "
                                            "example) and run \"rtcsync set-time\" again");
}

Platform::COMException NoLocalTime(const Platform::SYSTEMTIME& time) {
    return Platform::PlainError(EOVERFLOW, "The clock chip's time, " + UtcText(time) +
                                               ", has no local time in this time zone; check TZ and /etc/localtime");
}

Platform::COMException TimeGoneStale(std::uint64_t age) {
    return Platform::PlainError(ETIME, "The system time was " + std::to_string(age) +
                                           " ms old by the time it could be sent, more than the clock chip may lag "
                                           "behind, so nothing was written to it; make sure standard output is read "
                                           "(a full pipe or a paused terminal holds it up) and run \"rtcsync "
                                           "set-time\" again");
}

} // namespace

void ReadTime(Bus::I2cDevice& device) {
    const std::vector<std::uint8_t> readCommand{kRegSeconds};
    Registers registers{};
    // The write sets the chip's register pointer to 0x00 and the read takes the registers from
    // there on, so index and register number agree in Decode.
    device.WriteRead(readCommand, registers);

    const Platform::SYSTEMTIME time = Decode(registers);
    Platform::FILETIME FileTime{};
    Platform::FILETIME LocalFileTime{};
    Platform::SYSTEMTIME LocalTime{};
    // A stopped or never-set chip must not pass for a date.
    if (!Platform::SystemTimeToFileTime(time, FileTime)) throw NoValidTime(registers);
    // The order matters: the second call uses the local file time that the first fills in, and ||
    // skips it if the first fails.
    if (!Platform::FileTimeToLocalFileTime(FileTime, LocalFileTime) ||
        !Platform::FileTimeToSystemTime(LocalFileTime, LocalTime)) {
        throw NoLocalTime(time);
    }

    // Only the hour is padded; no newline, no flush.
    std::printf("%u/%u/%u %02u:%u:%u", unsigned{LocalTime.wMonth}, unsigned{LocalTime.wDay}, unsigned{LocalTime.wYear},
                unsigned{LocalTime.wHour}, unsigned{LocalTime.wMinute}, unsigned{LocalTime.wSecond});
}

void SetTime(Bus::I2cDevice& device) {
    Platform::SYSTEMTIME systemTime{};
    Platform::GetSystemTime(systemTime);
    const std::uint64_t readAt = Platform::GetTickCount64();
    // Must come before the year is cut to two digits: 1999 would be sent as 99 and read back as
    // 2099.
    if (systemTime.wYear < kYearBase || systemTime.wYear > kLastYear) throw YearOutOfRange(systemTime);

    std::vector<std::uint8_t> setTimeCommand;
    // The frame is the start register, then the values in register order, since the chip advances
    // its address with each byte.
    setTimeCommand.push_back(kRegSeconds);
    setTimeCommand.push_back(DecToBcd(systemTime.wSecond));
    setTimeCommand.push_back(DecToBcd(systemTime.wMinute));
    // Hours up to 23 leave bits 7 and 6 clear, which selects 24-hour mode: 23 becomes 0x23, and
    // DecodeHour gives 3 + 20.
    setTimeCommand.push_back(DecToBcd(systemTime.wHour));
    setTimeCommand.push_back(DecToBcd(systemTime.wDayOfWeek));
    setTimeCommand.push_back(DecToBcd(systemTime.wDay));
    setTimeCommand.push_back(DecToBcd(systemTime.wMonth));
    setTimeCommand.push_back(DecToBcd(systemTime.wYear % kYearsPerCentury));
    // On a DS3231 these zeros reach the status register, 0x0F, and so clear its oscillator-stop
    // flag.
    setTimeCommand.insert(setTimeCommand.end(), kClearedRegisterCount, 0x00);

    // The trace lines may have waited on standard output; a time that old is no longer the time.
    const std::uint64_t age = Platform::GetTickCount64() - readAt;
    if (age > kMaxTimeAgeMs) throw TimeGoneStale(age);
    device.Write(setTimeCommand);
}

} // namespace Rtc
