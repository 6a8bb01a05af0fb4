#include "bus/I2cBus.h"

#include "platform/Text.h"
#include "system/Error.h"
#include "system/I2cDev.h"

#include <cerrno>
#include <optional>
#include <string_view>

namespace Bus {

namespace {

constexpr std::int32_t kLastSevenBitAddress = 0x7F;
constexpr std::u16string_view kSelector = u"i2c-dev:/dev/i2c-*";

std::string AddressText(std::int32_t address) { return "0x" + Platform::HexDigits(static_cast<unsigned>(address), 1); }

// The bus of an id that ControllerId makes: the device node, in UTF-16.
std::optional<unsigned> BusOfId(std::u16string_view id) { return Sys::BusOfNode(Platform::ToUtf8(id)); }

// Runs one call of the Linux layer, its failure raised as the platform's error.
template <typename Call>
auto Translated(Call call) {
    try {
        return call();
    } catch (const Sys::Error& error) {
        throw Platform::FromSystemError(error);
    }
}

} // namespace

struct I2cDevice::Impl {
    Sys::I2cController controller;
};

I2cConnectionSettings::I2cConnectionSettings(std::int32_t slaveAddress) : SlaveAddress(slaveAddress) {
    if (slaveAddress < 0 || slaveAddress > kLastSevenBitAddress) {
        throw Platform::PlainError(EINVAL, "The I2C address " + AddressText(slaveAddress) +
                                               " is not a 7-bit address (0x0 to 0x7f)");
    }
}

Platform::AsyncOperation<DeviceInformationCollection> DeviceInformation::FindAllAsync(const std::u16string& selector) {
    if (selector != kSelector) {
        throw Platform::PlainError(EINVAL, "The device selector \"" + Platform::ToUtf8(selector) +
                                               "\" selects no I2C controllers");
    }
    using Operation = Platform::AsyncOperation<DeviceInformationCollection>;
    try {
        return Operation::Completed(DeviceInformationCollection(Translated(Sys::ListI2cBuses)));
    } catch (const Platform::COMException& exc) {
        return Operation::Failed(exc);
    }
}

I2cDevice::I2cDevice(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
I2cDevice::~I2cDevice() = default;

std::u16string I2cDevice::GetDeviceSelector() { return std::u16string(kSelector); }

Platform::AsyncOperation<std::shared_ptr<I2cDevice>> I2cDevice::FromIdAsync(const std::u16string& id,
                                                                           const I2cConnectionSettings& settings) {
    const std::optional<unsigned> bus = BusOfId(id);
    if (!bus) {
        throw Platform::PlainError(EINVAL, "\"" + Platform::ToUtf8(id) + "\" is not an I2C controller's device node");
    }
    using Operation = Platform::AsyncOperation<std::shared_ptr<I2cDevice>>;
    try {
        const auto address = static_cast<std::uint16_t>(settings.SlaveAddress);
        auto impl = std::make_unique<Impl>(Impl{Translated([&] { return Sys::I2cController::Open(*bus, address); })});
        return Operation::Completed(std::make_shared<I2cDevice>(std::move(impl)));
    } catch (const Platform::COMException& exc) {
        return Operation::Failed(exc);
    }
}

void I2cDevice::Write(std::span<const std::uint8_t> buffer) {
    Translated([&] { impl_->controller.Write(buffer); });
}

void I2cDevice::WriteRead(std::span<const std::uint8_t> writeBuffer, std::span<std::uint8_t> readBuffer) {
    Translated([&] { impl_->controller.WriteRead(writeBuffer, readBuffer); });
}

} // namespace Bus
