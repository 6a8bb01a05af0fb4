#pragma once

// The six I2C bus operations the tool uses: the controller selector, the
// controller enumeration, connection settings, opening a device, and the
// write and write-then-read transfers. Every failure raises
// Platform::COMException; the two asynchronous operations deliver theirs at
// the wait.

#include "platform/Async.h"
#include "platform/Error.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace Bus {

enum class I2cBusSpeed { StandardMode = 0 };

struct I2cConnectionSettings {
    // Raises COMException unless slaveAddress is a 7-bit address.
    explicit I2cConnectionSettings(std::int32_t slaveAddress);

    std::int32_t SlaveAddress;
    // Set by the entry function, as its call sequence has it (StandardMode,
    // 100 kHz), and read by nothing: Linux sets a controller's bus clock in
    // the device tree (clock-frequency), not per open.
    I2cBusSpeed BusSpeed = I2cBusSpeed::StandardMode;
};

class DeviceInformationCollection;

struct DeviceInformation {
    // The controller's device node, "/dev/i2c-N".
    std::u16string Id;

    static Platform::AsyncOperation<DeviceInformationCollection> FindAllAsync(const std::u16string& selector);
};

// The controllers found. The listing keeps only their count and the lowest
// bus number, which is all the tool asks for.
class DeviceInformationCollection {
public:
    DeviceInformationCollection(std::uint32_t size, unsigned lowest) : size_(size), lowest_(lowest) {}

    [[nodiscard]] std::uint32_t Size() const { return size_; }
    // The lowest-numbered controller at index 0; raises COMException for any other index.
    [[nodiscard]] DeviceInformation GetAt(std::uint32_t index) const;

private:
    std::uint32_t size_;
    unsigned lowest_;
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
