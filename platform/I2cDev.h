#pragma once

// Linux i2c-dev: listing the controllers, and one open controller with its
// chip's address claimed.

#include "platform/FileDescriptor.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

struct i2c_msg;
union i2c_smbus_data;

namespace Platform {

// Device nodes of the machine's i2c-dev controllers ("/dev/i2c-N"), ordered
// by bus number as a number. Raises COMException if /dev cannot be read.
std::vector<std::string> ListI2cControllers();

// True for a node name ListI2cControllers can yield.
bool IsI2cControllerNode(const std::string& node);

// One open i2c-dev controller with one address claimed, so that a kernel
// driver bound to that address refuses the open rather than sharing the
// chip. Transfers use I2C_RDWR where the adapter can do plain I2C, and SMBus
// I2C-block transfers where it can only do those.
class I2cController {
public:
    // Opens the node read-write, reads the adapter's functionality and
    // claims address (I2C_SLAVE, never I2C_SLAVE_FORCE).
    static I2cController Open(const std::string& node, std::uint16_t address);

    // One combined transfer: write, then read after a repeated start.
    void WriteRead(std::span<const std::uint8_t> write, std::span<std::uint8_t> read) const;
    // One write transfer.
    void Write(std::span<const std::uint8_t> data) const;

private:
    I2cController(std::string node, FileDescriptor fd, unsigned long functions, std::uint16_t address);
    [[nodiscard]] bool Can(unsigned long functions) const { return (functions_ & functions) == functions; }
    void Transfer(std::span<i2c_msg> messages, const std::string& what) const;
    void SmbusBlock(char direction, std::uint8_t command, i2c_smbus_data& data, const std::string& what) const;

    std::string node_;
    FileDescriptor fd_;
    unsigned long functions_;
    std::uint16_t address_;
};

} // namespace Platform
