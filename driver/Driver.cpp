#include "bus/I2cBus.h"
#include "platform/Startup.h"
#include "rtc/Clock.h"
#include "rtc/Registers.h"

#include <iostream>
#include <optional>

namespace {

const std::u16string kSetTimeKeyword = u"set-time";

void WriteMessage(const Platform::COMException& exc) { std::cout << Platform::ToUtf8(exc.Message()); }

} // namespace

int Main(const std::vector<std::u16string>& args) {
    const bool setMode = args.size() > 1 && args[1] == kSetTimeKeyword;

    const std::u16string selector = Bus::I2cDevice::GetDeviceSelector();
    const Bus::DeviceInformationCollection controllers = Platform::Wait(Bus::DeviceInformation::FindAllAsync(selector));
    if (controllers.Size() < 1) {
        std::cout << "no i2c controller found " << std::endl;
        return -1;
    }

    std::optional<Bus::I2cConnectionSettings> settings;
    try {
        settings.emplace(Rtc::kChipAddress);
    } catch (const Platform::COMException& exc) {
        WriteMessage(exc);
        return -1;
    }
    settings->BusSpeed = Bus::I2cBusSpeed::StandardMode;

    const std::u16string id = controllers.GetAt(0).Id;
    const std::shared_ptr<Bus::I2cDevice> device = Platform::Wait(Bus::I2cDevice::FromIdAsync(id, *settings));

    try {
        if (setMode) {
            Rtc::SetTime(*device);
        } else {
            Rtc::ReadTime(*device);
        }
    } catch (const Platform::COMException& exc) {
        WriteMessage(exc);
        return -1;
    }
    return 0;
}
