#pragma once

// The six I2C bus operations the tool uses: the controller selector, the
// controller enumeration, connection settings, opening a device, and the
// write and write-then-read transfers. Every failure raises
// Platform::COMException; the two asynchronous operations deliver theirs at
// the wait.

#include "platform/Async.h"
#include "platform/Error.h"
#include "platform/Text.h"
#include "system/I2cDev.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace Bus {

enum class I2cBusSpeed { StandardMode = 0, FastMode = 1 };
enum class I2cSharingMode { Exclusive = 0, Shared = 1 };

struct I2cConnectionSettings {
    // Raises COMException unless slaveAddress is a 7-bit address.
    explicit I2cConnectionSettings(std::int32_t slaveAddress);

    std::int32_t SlaveAddress;
    // Kept for the record only: Linux sets a controller's bus clock in the
    // device tree (clock-frequency), not per open.
    I2cBusSpeed BusSpeed = I2cBusSpeed::StandardMode;
    // Exclusive is what opening gives: the address is claimed, and refused
    // while a kernel driver holds it.
    I2cSharingMode SharingMode = I2cSharingMode::Exclusive;
};

class DeviceInformationCollection;

// A controller's Id: its device node, "/dev/i2c-N", in UTF-16.
inline std::u16string ControllerId(unsigned bus) { return Platform::ToUtf16(Sys::I2cNode(bus)); }

struct DeviceInformation {
    std::u16string Id;

    static Platform::AsyncOperation<DeviceInformationCollection> FindAllAsync(const std::u16string& selector);
};

// The controllers found, in bus-number order. Only as much order as is asked
// for is made: the lowest first at once, the rest when a later one is asked
// for; a record's Id is made when it is asked for.
class DeviceInformationCollection {
public:
    explicit DeviceInformationCollection(std::vector<unsigned> buses) : buses_(std::move(buses)), sorted_(buses_.size() < 2) {
        if (!sorted_) std::iter_swap(buses_.begin(), std::ranges::find(buses_, std::ranges::min(buses_)));
    }

    [[nodiscard]] std::uint32_t Size() const { return static_cast<std::uint32_t>(buses_.size()); }
    // Raises COMException for an index past the end.
    [[nodiscard]] DeviceInformation GetAt(std::uint32_t index) const {
        if (index >= buses_.size()) {
            throw Platform::PlainError(ERANGE, "There is no I2C controller number " + std::to_string(index));
        }
        if (index > 0 && !sorted_) {
            std::sort(buses_.begin() + 1, buses_.end());
            sorted_ = true;
        }
        return {ControllerId(buses_[index])};
    }

private:
    mutable std::vector<unsigned> buses_;
    mutable bool sorted_;
};

// An open chip on one controller. Opening never yields a null handle: a
// failed open raises at the wait.
class I2cDevice {
public:
    struct Impl;
    explicit I2cDevice(std::unique_ptr<Impl> impl);
    ~I2cDevice();
    I2cDevice(const I2cDevice&) = delete;
    I2cDevice& operator=(const I2cDevice&) = delete;

    static std::u16string GetDeviceSelector();
    static Platform::AsyncOperation<std::shared_ptr<I2cDevice>> FromIdAsync(const std::u16string& id,
                                                                            const I2cConnectionSettings& settings);

    void Write(std::span<const std::uint8_t> buffer);
    void WriteRead(std::span<const std::uint8_t> writeBuffer, std::span<std::uint8_t> readBuffer);

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace Bus
