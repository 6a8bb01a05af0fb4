/*
 * Finds the i2c-dev nodes in /dev and moves bytes to and from a chip through one of them. Open
 * reads the adapter's function mask once, and WriteRead and Write consult it on each call: plain
 * I2C goes through Transfer as I2C_RDWR messages, otherwise the request is squeezed into an SMBus
 * I2C-block transfer through SmbusBlock, or refused with EOPNOTSUPP if it does not fit. System
 * call failures go through ThrowSystemError, which joins errno, what was being done and a hint for
 * the user into one error.
 */
#include "platform/I2cDev.h"

#include "platform/Error.h"
#include "platform/Text.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/ioctl.h>

namespace Platform {

namespace {

constexpr const char* kDevDir = "/dev";
constexpr std::string_view kNodePrefix = "i2c-";
constexpr std::size_t kSmbusBlockMax = I2C_SMBUS_BLOCK_MAX;

// The only ioctls this tool issues, each behind its own name.
int QueryFunctionality(int fd, unsigned long& functions) { return ::ioctl(fd, I2C_FUNCS, &functions); }
int TransferMessages(int fd, i2c_rdwr_ioctl_data& data) { return ::ioctl(fd, I2C_RDWR, &data); }
// I2C_SLAVE, unlike I2C_SLAVE_FORCE, fails with EBUSY while a kernel driver is bound to the
// address.
int SelectSlave(int fd, std::uint16_t address) { return ::ioctl(fd, I2C_SLAVE, static_cast<unsigned long>(address)); }
int SmbusAccess(int fd, i2c_smbus_ioctl_data& data) { return ::ioctl(fd, I2C_SMBUS, &data); }

// Bus number of a /dev entry named "i2c-N", or -1.
long BusNumber(std::string_view name) {
    if (!name.starts_with(kNodePrefix)) return -1;
    const std::string_view digits = name.substr(kNodePrefix.size());
    long number = -1;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // from_chars succeeds on a leading number alone, so end must also reach the last character:
    // "i2c-1x" parses as 1 but is rejected here.
    const bool whole = ec == std::errc() && end == digits.data() + digits.size();
    // Only the kernel's own spelling: no sign, no leading zero.
    const bool canonical = !digits.empty() && digits.front() != '+' && (digits.size() == 1 || digits.front() != '0');
    return whole && canonical ? number : -1;
}

std::string Hex(unsigned value) { return "0x" + HexDigits(value, 2); }

// Where a failure happened: reaching the controller, or the chip through it.
enum class Step { Controller, Transfer };

// What the user can do about err, as the end of the error's sentence.
std::string Hint(int err, const std::string& node, Step step) {
    switch (err) {
    case EACCES:
    case EPERM:
        return "run as root, or join the group that owns " + node + " (ls -l " + node + " shows it)";
    case ENXIO:
    case EREMOTEIO:
        // The same codes mean different things by step: during a transfer the chip did not answer,
        // while on opening or querying the node they fall through to the missing-controller hint.
        if (step == Step::Transfer) return "no chip acknowledged, so check the clock chip's wiring, power and address";
        [[fallthrough]];
    case ENOENT:
    case ENODEV:
        return "the controller has gone, so check that the i2c-dev module is loaded (modprobe i2c-dev)";
    case EBUSY:
        if (step == Step::Transfer) {
            return "the bus or the address is in use, perhaps by the kernel's RTC driver, so try again or unbind that driver";
        }
        return "another program holds it, so try again later";
    case ETIMEDOUT:
        return "the bus timed out, so check the clock chip's wiring, power and address and the pull-up resistors";
    case EAGAIN:
        return "another bus master won arbitration, so try again";
    case EIO:
        return "check the wiring and that the chip is powered";
    case EOPNOTSUPP:
    case EINVAL:
        return "the controller's driver cannot do this transfer";
    case ENOTTY:
        return "it is not an i2c-dev controller";
    default:
        return "the kernel log (dmesg) may tell more";
    }
}

[[noreturn]] void ThrowSystemError(const std::string& what, const std::string& node, Step step) {
    // Copied first, because building the hint may overwrite errno. For the same reason callers
    // come here straight after the failed call.
    const int err = errno;
    throw ErrnoError(err, what, Hint(err, node, step));
}

std::string TransferWhat(const char* verb, std::uint16_t address, const std::string& node) {
    return std::string("The I2C ") + verb + " address " + Hex(address) + " on " + node + " failed";
}

} // namespace

bool IsI2cControllerNode(const std::string& node) {
    const std::string dir = std::string(kDevDir) + "/";
    // The prefix is tested first, so substr cannot start past the end of a short name and throw.
    return node.starts_with(dir) && BusNumber(std::string_view(node).substr(dir.size())) >= 0;
}

std::vector<std::string> ListI2cControllers() {
    // unique_ptr skips its deleter for null, so a failed opendir closes nothing, while an open
    // directory is closed even if a later push_back throws.
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(kDevDir), ::closedir);
    if (!dir) ThrowSystemError(std::string("Cannot list the I2C controllers in ") + kDevDir, kDevDir, Step::Controller);
    std::vector<long> numbers;
    while (const dirent* entry = ::readdir(dir.get())) {
        const long number = BusNumber(entry->d_name);
        if (number >= 0) numbers.push_back(number);
    }
    // readdir promises no order, and sorting the names as text would put i2c-10 before i2c-2.
    std::sort(numbers.begin(), numbers.end());
    const std::string prefix = std::string(kDevDir) + "/" + std::string(kNodePrefix);
    std::vector<std::string> nodes;
    nodes.reserve(numbers.size());
    for (const long number : numbers) nodes.push_back(prefix + std::to_string(number));
    return nodes;
}

I2cController::I2cController(std::string node, FileDescriptor fd, unsigned long functions)
    : node_(std::move(node)), fd_(std::move(fd)), functions_(functions) {}

I2cController I2cController::Open(const std::string& node) {
    FileDescriptor fd(::open(node.c_str(), O_RDWR | O_CLOEXEC));
    if (fd.Get() < 0) ThrowSystemError("Cannot open " + node, node, Step::Controller);
    unsigned long functions = 0;
    // The mask decides the transfer path for the object's whole life, so a controller that cannot
    // report it is not opened at all.
    if (QueryFunctionality(fd.Get(), functions) < 0) {
        ThrowSystemError("Cannot read the functions of the I2C controller " + node, node, Step::Controller);
    }
    return {node, std::move(fd), functions};
}

void I2cController::Transfer(std::span<i2c_msg> messages, const std::string& what) const {
    i2c_rdwr_ioctl_data data{messages.data(), static_cast<__u32>(messages.size())};
    const int done = TransferMessages(fd_.Get(), data);
    // Tested before the count below, since a negative result carries its reason in errno and a
    // short count does not.
    if (done < 0) ThrowSystemError(what, node_, Step::Transfer);
    // I2C_RDWR returns how many messages went through. A result of 1 for the two messages of
    // WriteRead is a failure without an errno, hence the EIO supplied here.
    if (static_cast<std::size_t>(done) != messages.size()) {
        throw PlainError(EIO, what + ": only " + std::to_string(done) + " of " + std::to_string(messages.size()) +
                                  " messages were transferred, so check the wiring and try again");
    }
}

void I2cController::SmbusBlock(std::uint16_t address, char direction, std::uint8_t command, i2c_smbus_data& data,
                               const std::string& what) const {
    // An SMBus request has no address field: the kernel uses the one last set on this descriptor.
    // Setting it before each access lets one controller serve several addresses, as I2C_RDWR does
    // with an address in each message.
    if (SelectSlave(fd_.Get(), address) < 0) ThrowSystemError(what, node_, Step::Transfer);
    // args only points at data, so on a read the kernel fills the caller's union in place.
    i2c_smbus_ioctl_data args{static_cast<__u8>(direction), command, I2C_SMBUS_I2C_BLOCK_DATA, &data};
    if (SmbusAccess(fd_.Get(), args) < 0) ThrowSystemError(what, node_, Step::Transfer);
}

void I2cController::WriteRead(std::uint16_t address, std::span<const std::uint8_t> write,
                              std::span<std::uint8_t> read) const {
    const std::string what = TransferWhat("read from", address, node_);
    // Both messages go down in one I2C_RDWR call, so no stop condition separates the write from
    // the read. Two calls would let another transfer on the bus come between them.
    if (Can(I2C_FUNC_I2C)) {
        // The kernel only reads from a write message's buffer.
        std::array<i2c_msg, 2> messages{{
            {address, 0, static_cast<__u16>(write.size()), const_cast<__u8*>(write.data())},
            {address, I2C_M_RD, static_cast<__u16>(read.size()), read.data()},
        }};
        Transfer(messages, what);
        return;
    }
    // An SMBus I2C-block read sends one command byte and returns at most 32 bytes, so only a
    // one-byte write followed by a read of that size can be expressed this way.
    if (!Can(I2C_FUNC_SMBUS_READ_I2C_BLOCK) || write.size() != 1 || read.size() > kSmbusBlockMax) {
        throw PlainError(EOPNOTSUPP, "The I2C controller " + node_ +
                                         " can do neither plain I2C transfers nor SMBus I2C-block reads, so it cannot read address " +
                                         Hex(address) + "; connect the chip to another controller");
    }
    i2c_smbus_data data{};
    // block[0] carries the length both ways: the count wanted going in, the count received coming
    // out. For a 7-byte read it is set to 7 and the bytes arrive in block[1] to block[7].
    data.block[0] = static_cast<__u8>(read.size());
    SmbusBlock(address, I2C_SMBUS_READ, write[0], data, what);
    // A short block is not an ioctl error. Without this test the zeros left from data{} would be
    // copied out as if the chip had sent them.
    if (data.block[0] < read.size()) {
        throw PlainError(EIO, what + ": only " + std::to_string(data.block[0]) + " of " + std::to_string(read.size()) +
                                  " bytes were read, so check the wiring and try again");
    }
    std::copy_n(data.block + 1, read.size(), read.begin());
}

void I2cController::Write(std::uint16_t address, std::span<const std::uint8_t> data) const {
    const std::string what = TransferWhat("write to", address, node_);
    if (Can(I2C_FUNC_I2C)) {
        i2c_msg message{address, 0, static_cast<__u16>(data.size()), const_cast<__u8*>(data.data())};
        Transfer({&message, 1}, what);
        return;
    }
    // The first byte travels as the SMBus command and the rest as the block, so there must be at
    // least one byte and may be up to 33 (1 + 32).
    if (!Can(I2C_FUNC_SMBUS_WRITE_I2C_BLOCK) || data.empty() || data.size() - 1 > kSmbusBlockMax) {
        throw PlainError(EOPNOTSUPP, "The I2C controller " + node_ +
                                         " can do neither plain I2C transfers nor SMBus I2C-block writes, so it cannot write address " +
                                         Hex(address) + "; connect the chip to another controller");
    }
    i2c_smbus_data block{};
    // For three bytes {c, x, y}, c becomes the command, block[0] is 2, and x and y go to block[1]
    // and block[2].
    block.block[0] = static_cast<__u8>(data.size() - 1);
    std::copy(data.begin() + 1, data.end(), block.block + 1);
    SmbusBlock(address, I2C_SMBUS_WRITE, data[0], block, what);
}

} // namespace Platform
