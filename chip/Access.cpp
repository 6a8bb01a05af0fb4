#include "chip/Access.h"

#include "system/Clock.h"

#include <array>

namespace Chip {

namespace {
constexpr std::chrono::milliseconds kControllerPoll{100};
} // namespace

std::optional<Device> OpenChip(std::chrono::milliseconds wait) {
    const std::chrono::nanoseconds deadline = Sys::MonotonicNow() + wait;
    for (bool first = true;; first = false) {
        if (!first) Sys::SleepFor(kControllerPoll);
        if (const Sys::I2cBuses buses = Sys::FindI2cBuses(); buses.count > 0) {
            std::string node = Sys::I2cNode(buses.lowest);
            Sys::I2cController controller = Sys::I2cController::Open(node, static_cast<std::uint16_t>(kChipAddress));
            return Device{std::move(node), std::move(controller)};
        }
        if (Sys::MonotonicNow() >= deadline) return std::nullopt;
    }
}

void ReadRegisters(const Sys::I2cController& chip, std::uint8_t first, std::span<std::uint8_t> into) {
    const std::array<std::uint8_t, 1> pointer{first};
    chip.WriteRead(pointer, into);
}

TimeRegisters ReadTimeRegisters(const Sys::I2cController& chip) {
    TimeRegisters registers{};
    ReadRegisters(chip, kRegSeconds, registers);
    return registers;
}

bool OscillatorStopped(const Sys::I2cController& chip) {
    std::array<std::uint8_t, 1> status{};
    ReadRegisters(chip, kRegStatus, status);
    return (status[0] & kStatusOscillatorStopped) != 0;
}

std::uint32_t ReadSetMark(const Sys::I2cController& chip) {
    std::array<std::uint8_t, kSetMarkCount> bytes{};
    ReadRegisters(chip, kRegSetMark, bytes);
    std::uint32_t mark = 0;
    for (std::size_t i = kSetMarkCount; i-- > 0;) mark = (mark << 8U) | bytes[i];
    return mark;
}

void WriteSetMark(const Sys::I2cController& chip, std::uint32_t mark) {
    std::array<std::uint8_t, 1 + kSetMarkCount> frame{kRegSetMark};
    for (std::size_t i = 0; i < kSetMarkCount; ++i) frame[1 + i] = static_cast<std::uint8_t>(mark >> (8U * i));
    chip.Write(frame);
}

} // namespace Chip
