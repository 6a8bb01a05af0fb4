#include "bus/I2cBus.h"

#include "platform/I2cDev.h"
#include "platform/Text.h"


namespace Bus {

namespace {

constexpr std::int32_t kLastSevenBitAddress = 0x7F;
constexpr std::u16string_view kSelector = u"i2c-dev:/dev/i2c-*";

std::string AddressText(std::int32_t address) { return "0x" + Platform::HexDigits(static_cast<unsigned>(address), 1); }

} // namespace

struct I2cDevice::Impl {
    Platform::I2cController controller;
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
        std::vector<DeviceInformation> found;
        for (const std::string& node : Platform::ListI2cControllers()) found.push_back({Platform::ToUtf16(node)});
        return Operation::Completed(DeviceInformationCollection(std::move(found)));
    } catch (const Platform::COMException& exc) {
        return Operation::Failed(exc);
    }
}

I2cDevice::I2cDevice(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
I2cDevice::~I2cDevice() = default;

std::u16string I2cDevice::GetDeviceSelector() { return std::u16string(kSelector); }

Platform::AsyncOperation<std::shared_ptr<I2cDevice>> I2cDevice::FromIdAsync(const std::u16string& id,
                                                                           const I2cConnectionSettings& settings) {
    const std::string node = Platform::ToUtf8(id);
    if (!Platform::IsI2cControllerNode(node)) {
        throw Platform::PlainError(EINVAL, "\"" + node + "\" is not an I2C controller's device node");
    }
    using Operation = Platform::AsyncOperation<std::shared_ptr<I2cDevice>>;
    try {
        auto impl = std::make_unique<Impl>(
            Impl{Platform::I2cController::Open(node, static_cast<std::uint16_t>(settings.SlaveAddress))});
        return Operation::Completed(std::make_shared<I2cDevice>(std::move(impl)));
    } catch (const Platform::COMException& exc) {
        return Operation::Failed(exc);
    }
}

void I2cDevice::Write(std::span<const std::uint8_t> buffer) { impl_->controller.Write(buffer); }

void I2cDevice::WriteRead(std::span<const std::uint8_t> writeBuffer, std::span<std::uint8_t> readBuffer) {
    impl_->controller.WriteRead(writeBuffer, readBuffer);
}

} // namespace Bus
