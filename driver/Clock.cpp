#include "driver/Clock.h"

#include "chip/Bcd.h"
#include "chip/Validity.h"
#include "platform/Error.h"
#include "platform/Time.h"
#include "timekeeping/TimeText.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace Driver {

using namespace Chip;

std::optional<std::u16string> LowestControllerId() {
    const std::u16string selector = Bus::I2cDevice::GetDeviceSelector();
    const Bus::DeviceInformationCollection controllers = Platform::Wait(Bus::DeviceInformation::FindAllAsync(selector));
    if (controllers.Size() < 1) return std::nullopt;
    return controllers.GetAt(0).Id;
}

TimeRegisters ReadTimeRegistersOverBus(Bus::I2cDevice& device) {
    const std::vector<std::uint8_t> readCommand{kRegSeconds};
    TimeRegisters registers{};
    device.WriteRead(readCommand, registers);
    return registers;
}

namespace {

// The registers' fields as a calendar record.
Platform::SYSTEMTIME RecordOf(const Chip::Fields& f) {
    const auto field = [](unsigned value) { return static_cast<std::uint16_t>(value); };
    return {field(f.year), field(f.month),  field(f.dayOfWeek), field(f.day),
            field(f.hour), field(f.minute), field(f.second),    0};
}

// A calendar record as the one time text spells it; any year it can hold has an instant.
std::string UtcText(const Platform::SYSTEMTIME& t) {
    using namespace std::chrono;
    const sys_days date{year{t.wYear} / month{t.wMonth} / day{t.wDay}};
    return Timekeeping::UtcText(date + hours{t.wHour} + minutes{t.wMinute} + seconds{t.wSecond});
}

Platform::COMException NoValidTime(const TimeRegisters& registers) {
    return Platform::PlainError(EINVAL, "The clock chip holds no valid date and time (registers 0x00 to 0x06 read" +
                                            Chip::RegisterText(registers) +
                                            ", in hex); set it with \"rtcsync set-time\"");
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

Platform::COMException WrittenLate(std::uint64_t lag) {
    return Platform::PlainError(ETIME, "The clock chip was written " + std::to_string(lag) +
                                           " ms into the second it was set to, more than the " +
                                           std::to_string(kMaxSetLagMs) +
                                           " ms a set may take, so it is about that far behind the system clock; the "
                                           "set was held up (another program on the I2C bus, a loaded CPU, a late "
                                           "wake-up), so run \"rtcsync set-time\" again");
}

// The wait for the edge wakes this far past it when all goes well; later, the
// scheduler held the program up, and a later edge is tried, a few at most.
constexpr std::uint16_t kLateWakeMs = 2;
constexpr int kEdgeTries = 3;

// The system time on the edge of a second, and a tick count no later than
// its reading: whatever holds the program up after the tick count is read
// counts against the set, never hides between the two readings.
std::uint64_t ReadOnTheEdge(Platform::SYSTEMTIME& systemTime) {
    std::uint64_t readAt = 0;
    for (int tries = 0; tries < kEdgeTries; ++tries) {
        Platform::WaitForNextSecond();
        readAt = Platform::GetTickCount64();
        Platform::GetSystemTime(systemTime);
        if (systemTime.wMilliseconds <= kLateWakeMs) break;
    }
    return readAt;
}

// A step between the clock read and the write makes the frame's time no longer the system's.
void CheckNoStep(std::chrono::microseconds offsetAtRead, bool written) {
    const std::chrono::microseconds moved = Platform::GetClockStepOffset() - offsetAtRead;
    if (std::chrono::abs(moved) <= kMaxClockStep) return;
    // To the nearest ms: each reading of the offset is a few microseconds off.
    const auto step = std::chrono::round<std::chrono::milliseconds>(moved);
    const std::string by =
        (step.count() < 0 ? "back by " : "forward by ") + std::to_string(std::chrono::abs(step).count());
    const std::string outcome = written ? "so the clock chip holds a time that is no longer the system's"
                                        : "so nothing was written to the clock chip";
    throw Platform::PlainError(ETIME, "The system clock was stepped " + by +
                                          " ms while the clock chip was being set, " + outcome +
                                          "; run \"rtcsync set-time\" again");
}

} // namespace

void ReadTime(Bus::I2cDevice& device) {
    const TimeRegisters registers = ReadTimeRegistersOverBus(device);
    const Chip::Fields fields = Chip::Decode(registers);
    const Platform::SYSTEMTIME time = RecordOf(fields);
    Platform::FILETIME FileTime{};
    Platform::FILETIME LocalFileTime{};
    Platform::SYSTEMTIME LocalTime{};
    if (!Chip::NamesATime(fields)) throw NoValidTime(registers);
    // Cannot fail for a valid time: the chip's years lie well inside the conversion's.
    Platform::SystemTimeToFileTime(time, FileTime);
    if (!Platform::FileTimeToLocalFileTime(FileTime, LocalFileTime) ||
        !Platform::FileTimeToSystemTime(LocalFileTime, LocalTime)) {
        throw NoLocalTime(time);
    }

    // Only the hour is padded; no newline, no flush.
    std::printf("%u/%u/%u %02u:%u:%u", unsigned{LocalTime.wMonth}, unsigned{LocalTime.wDay}, unsigned{LocalTime.wYear},
                unsigned{LocalTime.wHour}, unsigned{LocalTime.wMinute}, unsigned{LocalTime.wSecond});
}

void SetTime(Bus::I2cDevice& device, Timekeeping::SetFrame& frame) {
    // The trace's formatting code is paged in first, so that a cold page
    // cache cannot hold up the frame after the wait.
    std::array<char, 16> warm{};
    std::snprintf(warm.data(), warm.size(), "%d - %d\n", 0, 0);
    // The chip starts its second when the seconds register is written, so
    // the write goes out as the system's second begins.
    Platform::SYSTEMTIME systemTime{};
    const std::uint64_t readAt = ReadOnTheEdge(systemTime);
    const std::chrono::microseconds offsetAtRead = Platform::GetClockStepOffset();
    if (systemTime.wYear < kYearBase || systemTime.wYear > kLastYear) throw YearOutOfRange(systemTime);

    std::vector<std::uint8_t> setTimeCommand;
    setTimeCommand.push_back(kRegSeconds);
    setTimeCommand.push_back(DecToBcd(systemTime.wSecond));
    setTimeCommand.push_back(DecToBcd(systemTime.wMinute));
    setTimeCommand.push_back(DecToBcd(systemTime.wHour));
    setTimeCommand.push_back(DecToBcd(systemTime.wDayOfWeek));
    setTimeCommand.push_back(DecToBcd(systemTime.wDay));
    setTimeCommand.push_back(DecToBcd(systemTime.wMonth));
    setTimeCommand.push_back(DecToBcd(systemTime.wYear % kYearsPerCentury));
    setTimeCommand.insert(setTimeCommand.end(), kClearedRegisterCount, 0x00);

    // The trace lines may have waited on standard output; a time that old is no longer the time.
    const std::uint64_t age = Platform::GetTickCount64() - readAt;
    if (age > kMaxTimeAgeMs) throw TimeGoneStale(age);
    CheckNoStep(offsetAtRead, false);
    frame = Timekeeping::SetFrame::Failed; // until the write returns
    device.Write(setTimeCommand);
    frame = Timekeeping::SetFrame::Sent;
    // Another program may have held the bus, or the clock stepped, while the frame waited.
    // At most this late: the clocks are read to the ms, so each reading may be up to 1 ms short.
    constexpr std::uint64_t kReadingsShortBy = 2;
    const std::uint64_t lag = systemTime.wMilliseconds + (Platform::GetTickCount64() - readAt) + kReadingsShortBy;
    CheckNoStep(offsetAtRead, true);
    if (lag > kMaxSetLagMs) throw WrittenLate(lag);
}

} // namespace Driver
