#include "system/I2cDev.h"

#include "system/Error.h"
#include "system/Text.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace Sys {

namespace {

constexpr const char* kDevDir = "/dev";
// How a node's path begins, before its name.
constexpr std::string_view kNodeDir = "/dev/";
constexpr const char* kControllerGone =
    "the controller has gone, so check that the i2c-dev module is loaded (modprobe i2c-dev)";
constexpr std::string_view kNodePrefix = "i2c-";
constexpr int kMaxBusDigits = 9;
constexpr std::string_view kSysDevices = "/sys/bus/i2c/devices/";
constexpr std::string_view kSysDrivers = "/sys/bus/i2c/drivers/";
constexpr std::size_t kSmbusBlockMax = I2C_SMBUS_BLOCK_MAX;
// Room for about two thousand /dev entries (24 to 40 bytes each) in one call.
constexpr std::size_t kDirBufferSize = std::size_t{64} * 1024;
// The kernel's I2C_MAJOR: every i2c-dev node is a character device of it.
constexpr unsigned kI2cDevMajor = 89;

// The only ioctls this tool issues, each behind its own name.
int QueryFunctionality(int fd, unsigned long& functions) { return ::ioctl(fd, I2C_FUNCS, &functions); }
int TransferMessages(int fd, i2c_rdwr_ioctl_data& data) { return ::ioctl(fd, I2C_RDWR, &data); }
// I2C_SLAVE, not I2C_SLAVE_FORCE: the kernel refuses it with EBUSY while a
// driver is bound to the address.
int ClaimAddress(int fd, std::uint16_t address) { return ::ioctl(fd, I2C_SLAVE, static_cast<unsigned long>(address)); }
int SmbusAccess(int fd, i2c_smbus_ioctl_data& data) { return ::ioctl(fd, I2C_SMBUS, &data); }

// The digits of a /dev entry named "i2c-N", spelt as the kernel spells them
// (no sign, no leading zero), or none. Called for every entry of /dev: the
// prefix is one four-byte compare, which stays inside the entry's record (a
// name has at least five bytes of room there), and each digit is looked at
// once. Kept inline so that the listing's loop makes no call per entry.
[[gnu::always_inline]] inline std::string_view BusDigits(const char* name) {
    if (std::memcmp(name, kNodePrefix.data(), kNodePrefix.size()) != 0) return {};
    const char* const first = name + kNodePrefix.size();
    const char* const end = first + kMaxBusDigits;
    const char* digit = first;
    while (digit != end && static_cast<unsigned char>(*digit - '0') <= 9) ++digit;
    const auto length = static_cast<std::size_t>(digit - first);
    if (length == 0 || *digit != '\0' || (first[0] == '0' && length > 1)) return {};
    return {first, length};
}

unsigned NumberOf(std::string_view digits) {
    unsigned number = 0;
    for (const char digit : digits) number = number * 10 + static_cast<unsigned>(digit - '0');
    return number;
}

// Where a failure happened: listing /dev, opening a node, asking it what it
// can do, claiming the address, or a transfer to the chip.
enum class Step { List, Open, Functions, Claim, Transfer };

std::string LsHint(const std::string& node) { return "check what it is (ls -ld " + node + ")"; }

std::string OpenHint(int err, const std::string& node) {
    switch (err) {
        case ENOENT: return kControllerGone;
        case ENXIO:
        case ENODEV:
            return "no driver stands behind it or it is no device node (a socket, say), so " + LsHint(node) +
                   " and that the i2c-dev module is loaded (modprobe i2c-dev)";
        case EISDIR: return "it is a directory, not a device node, so " + LsHint(node);
        case ELOOP: return "it is a loop of symbolic links, not a device node, so " + LsHint(node);
        case EBUSY: return "another program holds it, so try again later";
        case EMFILE:
        case ENFILE: return "too many files are open, so raise the limit (ulimit -n) and try again";
        default: return std::string(kSeeKernelLog);
    }
}

std::string TransferHint(int err, const std::string& node) {
    const std::string onlyThisBus = " (rtcsync uses only the lowest-numbered controller, " + node +
                                    "; for a chip on another bus, see /usr/share/doc/rtcsync/examples/bus.conf)";
    switch (err) {
        case ENXIO:
        case EREMOTEIO:
            return "no chip acknowledged, so check the clock chip's wiring, power and address" + onlyThisBus;
        case ETIMEDOUT:
            return "the bus timed out, so check the clock chip's wiring, power and address and the pull-up resistors" +
                   onlyThisBus;
        case ENOENT:
        case ENODEV: return kControllerGone;
        case EBUSY: return "the bus is busy, so try again";
        case EAGAIN: return "another bus master won arbitration, so try again";
        case EIO: return "check the wiring and that the chip is powered";
        case EOPNOTSUPP:
        case EINVAL: return "the controller's driver cannot do this transfer";
        default: return std::string(kSeeKernelLog);
    }
}

// What the user can do about err at step, as the end of the error's sentence.
std::string Hint(int err, const std::string& node, Step step) {
    if (err == EACCES || err == EPERM) {
        if (step == Step::List)
            return "this user may not read " + node + ", so run as root or check its permissions (ls -ld " + node + ")";
        return "run as root, or join the group that owns " + node + " (ls -l " + node + " shows it)";
    }
    switch (step) {
        case Step::List:
            if (err == EMFILE || err == ENFILE) return OpenHint(err, node);
            return std::string(kSeeKernelLog);
        case Step::Open: return OpenHint(err, node);
        case Step::Functions:
        case Step::Claim:
            // An i2c-dev node answers both; anything else is some other device.
            return "it is not an i2c-dev controller, so " + LsHint(node);
        case Step::Transfer: return TransferHint(err, node);
    }
    return {};
}

[[noreturn]] void ThrowSystemError(const std::string& what, const std::string& node, Step step) {
    const int err = errno;
    throw CallFailed(err, what, Hint(err, node, step));
}

// The kernel driver bound to a client ("1-0068"), or "" if none can be named.
std::string BoundDriver(const std::string& client) {
    std::array<char, 256> target{};
    const std::string link = std::string(kSysDevices) + client + "/driver";
    const ssize_t length = ::readlink(link.c_str(), target.data(), target.size() - 1);
    if (length <= 0) return {};
    const std::string_view path(target.data(), static_cast<std::size_t>(length));
    return std::string(path.substr(path.rfind('/') + 1));
}

// The adapter behind an open node: an i2c-dev node's minor number is its bus
// number, whatever the node is called.
std::optional<unsigned> AdapterOf(int fd) {
    struct stat node {};
    if (::fstat(fd, &node) != 0 || !S_ISCHR(node.st_mode) || major(node.st_rdev) != kI2cDevMajor) return std::nullopt;
    return minor(node.st_rdev);
}

// The kernel's name of a client, "<bus>-<address in four hex digits>"; a
// bus that cannot be known is "*", a pattern for ls.
std::string ClientName(std::optional<unsigned> bus, std::uint16_t address) {
    return (bus ? std::to_string(*bus) : "*") + "-" + HexDigits(address, 4);
}

std::string HeldHint(std::optional<unsigned> bus, std::uint16_t address) {
    const std::string client = ClientName(bus, address);
    const std::string driver = bus ? BoundDriver(client) : "";
    if (driver.empty()) {
        return "a kernel driver holds the address, so see which (ls -l " + std::string(kSysDevices) + client +
               ") and unbind it, or leave the chip to it";
    }
    const std::string unbind = "echo " + client + " > " + std::string(kSysDrivers) + driver + "/unbind";
    const std::string readIt = driver.starts_with("rtc") ? "read the clock through it (hwclock --show) or " : "";
    return "the kernel driver " + driver + " holds the chip, so " + readIt + "unbind it (" + unbind +
           ") and run rtcsync again";
}

[[noreturn]] void ThrowClaimed(int fd, const std::string& node, std::uint16_t address) {
    const int err = errno;
    const std::string what = "Cannot claim address " + AddressText(address) + " on " + node;
    if (err != EBUSY) throw CallFailed(err, what, Hint(err, node, Step::Claim));
    throw AddressHeld(CallFailed(err, what, HeldHint(AdapterOf(fd), address)));
}

// A transfer, put into words only when it fails: most never do.
struct TransferOf {
    const char* verb; // "read from", "write to"
    std::uint16_t address;
    const std::string& node;
    [[nodiscard]] std::string Text() const {
        return std::string("The I2C ") + verb + " address " + AddressText(address) + " on " + node + " failed";
    }
};

[[noreturn]] void ThrowTransferFailed(const TransferOf& what) {
    const int err = errno;
    throw CallFailed(err, what.Text(), Hint(err, what.node, Step::Transfer));
}

// A transfer the kernel cut short; counted says of what ("bytes were read").
Error ShortTransfer(const std::string& what, std::size_t done, std::size_t wanted, const char* counted) {
    return Refused(EIO, what + ": only " + std::to_string(done) + " of " + std::to_string(wanted) + " " + counted +
                            ", so check the wiring and try again");
}

// An adapter that has neither transfer this needs; kind is "reads" or "writes".
Error NoTransferFor(const std::string& node, const char* kind, const char* verb, std::uint16_t address) {
    return Refused(EOPNOTSUPP, "The I2C controller " + node +
                                   " can do neither plain I2C transfers nor SMBus I2C-block " + kind +
                                   ", so it cannot " + verb + " address " + AddressText(address) +
                                   "; connect the chip to another controller");
}

// One I2C_RDWR call; every message must go through.
void Transfer(int fd, std::span<i2c_msg> messages, const TransferOf& what) {
    i2c_rdwr_ioctl_data data{messages.data(), static_cast<__u32>(messages.size())};
    const int done = TransferMessages(fd, data);
    if (done < 0) ThrowTransferFailed(what);
    if (static_cast<std::size_t>(done) != messages.size()) {
        throw ShortTransfer(what.Text(), static_cast<std::size_t>(done), messages.size(), "messages were transferred");
    }
}

void SmbusBlock(int fd, char direction, std::uint8_t command, i2c_smbus_data& data, const TransferOf& what) {
    i2c_smbus_ioctl_data args{static_cast<__u8>(direction), command, I2C_SMBUS_I2C_BLOCK_DATA, &data};
    if (SmbusAccess(fd, args) < 0) ThrowTransferFailed(what);
}

// Lists /dev and calls visit with the digits of each controller's name.
// getdents64 straight into one buffer: no directory stream to allocate and probe.
template <typename Visit>
void ForEachBus(Visit visit) {
    const auto fail = [] {
        ThrowSystemError(std::string("Cannot list the I2C controllers in ") + kDevDir, kDevDir, Step::List);
    };
    const FileDescriptor dir(::open(kDevDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.Get() < 0) fail();
    alignas(dirent64) static std::array<char, kDirBufferSize> buffer;
    for (;;) {
        const ssize_t got = ::getdents64(dir.Get(), buffer.data(), buffer.size());
        if (got < 0) fail();
        if (got == 0) return;
        for (ssize_t at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer.data() + at);
            if (const std::string_view digits = BusDigits(entry->d_name); !digits.empty()) visit(digits);
            at += entry->d_reclen;
        }
    }
}

} // namespace

std::string I2cNode(unsigned bus) { return std::string(kNodeDir) + std::string(kNodePrefix) + std::to_string(bus); }

I2cBuses FindI2cBuses() {
    I2cBuses found;
    // A bus with fewer digits is the lower one, so most names need no parse.
    std::size_t lowestDigits = kMaxBusDigits + 1;
    ForEachBus([&](std::string_view digits) {
        ++found.count;
        if (digits.size() > lowestDigits) return;
        const unsigned bus = NumberOf(digits);
        if (digits.size() < lowestDigits || bus < found.lowest) found.lowest = bus;
        lowestDigits = digits.size();
    });
    return found;
}

I2cController::I2cController(std::string node, FileDescriptor fd, unsigned long functions, std::uint16_t address)
    : node_(std::move(node)), fd_(std::move(fd)), functions_(functions), address_(address) {}

I2cController I2cController::Open(const std::string& node, std::uint16_t address) {
    FileDescriptor fd(::open(node.c_str(), O_RDWR | O_CLOEXEC));
    if (fd.Get() < 0) ThrowSystemError("Cannot open " + node, node, Step::Open);
    unsigned long functions = 0;
    if (QueryFunctionality(fd.Get(), functions) < 0) {
        ThrowSystemError("Cannot read the functions of the I2C controller " + node, node, Step::Functions);
    }
    if (ClaimAddress(fd.Get(), address) < 0) ThrowClaimed(fd.Get(), node, address);
    return {node, std::move(fd), functions, address};
}

void I2cController::WriteRead(std::span<const std::uint8_t> write, std::span<std::uint8_t> read) const {
    const TransferOf what{"read from", address_, node_};
    if (Can(I2C_FUNC_I2C)) {
        // The kernel only reads from a write message's buffer.
        std::array<i2c_msg, 2> messages{{
            {address_, 0, static_cast<__u16>(write.size()), const_cast<__u8*>(write.data())},
            {address_, I2C_M_RD, static_cast<__u16>(read.size()), read.data()},
        }};
        Transfer(fd_.Get(), messages, what);
        return;
    }
    if (!Can(I2C_FUNC_SMBUS_READ_I2C_BLOCK) || write.size() != 1 || read.size() > kSmbusBlockMax) {
        throw NoTransferFor(node_, "reads", "read", address_);
    }
    i2c_smbus_data data{};
    data.block[0] = static_cast<__u8>(read.size());
    SmbusBlock(fd_.Get(), I2C_SMBUS_READ, write[0], data, what);
    if (data.block[0] < read.size()) throw ShortTransfer(what.Text(), data.block[0], read.size(), "bytes were read");
    std::copy_n(data.block + 1, read.size(), read.begin());
}

void I2cController::Write(std::span<const std::uint8_t> data) const {
    const TransferOf what{"write to", address_, node_};
    if (Can(I2C_FUNC_I2C)) {
        i2c_msg message{address_, 0, static_cast<__u16>(data.size()), const_cast<__u8*>(data.data())};
        Transfer(fd_.Get(), {&message, 1}, what);
        return;
    }
    if (!Can(I2C_FUNC_SMBUS_WRITE_I2C_BLOCK) || data.empty() || data.size() - 1 > kSmbusBlockMax) {
        throw NoTransferFor(node_, "writes", "write", address_);
    }
    i2c_smbus_data block{};
    block.block[0] = static_cast<__u8>(data.size() - 1);
    std::copy(data.begin() + 1, data.end(), block.block + 1);
    SmbusBlock(fd_.Get(), I2C_SMBUS_WRITE, data[0], block, what);
}

} // namespace Sys
