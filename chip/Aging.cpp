#include "chip/Aging.h"

#include "chip/Access.h"
#include "chip/Registers.h"
#include "system/Clock.h"

#include <array>
#include <chrono>

namespace Chip {

namespace {

constexpr int kByteValues = 0x100;
// A conversion takes up to 200 ms.
constexpr int kBusyPolls = 30;
constexpr std::chrono::milliseconds kBusyPoll{10};

std::uint8_t RegisterByte(int steps) { return static_cast<std::uint8_t>(steps < 0 ? steps + kByteValues : steps); }

// Registers 0x0E and 0x0F: control, then status.
std::array<std::uint8_t, 2> ControlAndStatus(const Sys::I2cController& chip) {
    std::array<std::uint8_t, 2> bytes{};
    ReadRegisters(chip, kRegControl, bytes);
    return bytes;
}

} // namespace

int ReadAging(const Sys::I2cController& chip) {
    std::array<std::uint8_t, 1> raw{};
    ReadRegisters(chip, kRegAging, raw);
    return SignedByte(raw[0]);
}

int WriteAging(const Sys::I2cController& chip, int steps) {
    const std::array<std::uint8_t, 2> aging{kRegAging, RegisterByte(steps)};
    chip.Write(aging);
    auto bytes = ControlAndStatus(chip);
    for (int i = 0; i < kBusyPolls && (bytes[1] & kStatusBusy) != 0; ++i) {
        Sys::SleepFor(kBusyPoll);
        bytes = ControlAndStatus(chip);
    }
    // Still busy, or CONV already set: the chip's own next conversion, within 64 s, puts it in force.
    if ((bytes[1] & kStatusBusy) == 0 && (bytes[0] & kControlConvert) == 0) {
        const std::array<std::uint8_t, 2> convert{kRegControl, static_cast<std::uint8_t>(bytes[0] | kControlConvert)};
        chip.Write(convert);
    }
    return ReadAging(chip);
}

} // namespace Chip
