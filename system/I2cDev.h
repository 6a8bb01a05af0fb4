#pragma once

// Linux i2c-dev: the controllers /dev lists, and one open controller with its
// chip's address claimed. Failures raise Sys::Error.

#include "system/Error.h"
#include "system/FileDescriptor.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace Sys {

// How many i2c-dev controllers (/dev/i2c-N) the machine has, and the
// lowest bus number among them (0 when there are none).
struct I2cBuses {
    std::uint32_t count = 0;
    unsigned lowest = 0;
};
I2cBuses FindI2cBuses();

// The device node of a bus: "/dev/i2c-N".
std::string I2cNode(unsigned bus);

// The claim refused because a kernel driver holds the address (EBUSY): the
// chip is the driver's, which may write it.
class AddressHeld : public Error {
public:
    explicit AddressHeld(Error error) : Error(std::move(error)) {}
};

// One open i2c-dev controller with one address claimed, so that a kernel
// driver bound to that address refuses the open rather than sharing the
// chip. Transfers use I2C_RDWR where the adapter can do plain I2C, and SMBus
// I2C-block transfers where it can only do those.
class I2cController {
public:
    // Opens node read-write, reads the adapter's functionality and claims
    // address (I2C_SLAVE, never I2C_SLAVE_FORCE).
    static I2cController Open(const std::string& node, std::uint16_t address);

    // One combined transfer: write, then read after a repeated start.
    void WriteRead(std::span<const std::uint8_t> write, std::span<std::uint8_t> read) const;
    // One write transfer.
    void Write(std::span<const std::uint8_t> data) const;

private:
    I2cController(std::string node, FileDescriptor fd, unsigned long functions, std::uint16_t address);
    [[nodiscard]] bool Can(unsigned long functions) const { return (functions_ & functions) == functions; }

    std::string node_;
    FileDescriptor fd_;
    unsigned long functions_;
    std::uint16_t address_;
};

} // namespace Sys
