#include "fakes/FakeBus.h"
#include "platform/Text.h"
#include "system/I2cDev.h"

#include <algorithm>
#include <cstdio>

namespace FakeBus {

State& Get() {
    static State state;
    return state;
}

void Reset() { Get() = State{}; }

Platform::COMException InjectedError(const char* where) {
    return Platform::PlainError(EIO, std::string("Injected failure in ") + where);
}

} // namespace FakeBus

namespace {

std::string Hex(std::span<const std::uint8_t> bytes) {
    std::string text;
    for (const std::uint8_t b : bytes) {
        char part[4];
        std::snprintf(part, sizeof part, "%02x", static_cast<unsigned>(b));
        text += part;
    }
    return text;
}

template <typename T>
Platform::AsyncOperation<T> Finish(bool fails, T result, const char* where) {
    using Operation = Platform::AsyncOperation<T>;
    return fails ? Operation::Failed(FakeBus::InjectedError(where)) : Operation::Completed(std::move(result));
}

} // namespace

namespace Bus {

struct I2cDevice::Impl {
    std::uint8_t pointer = 0;
};

I2cConnectionSettings::I2cConnectionSettings(std::int32_t slaveAddress) : SlaveAddress(slaveAddress) {
    FakeBus::Get().calls.push_back("settings " + std::to_string(slaveAddress));
}

Platform::AsyncOperation<DeviceInformationCollection> DeviceInformation::FindAllAsync(const std::u16string& selector) {
    FakeBus::Get().calls.push_back("find " + Platform::ToUtf8(selector));
    const std::vector<unsigned>& buses = FakeBus::Get().controllers;
    // Index 0 is whichever the fake lists first: the real listing's rule is its own to keep.
    const DeviceInformationCollection found(static_cast<std::uint32_t>(buses.size()), buses.empty() ? 0 : buses.front());
    return Finish(FakeBus::Get().enumerationFails, found, "enumeration");
}

DeviceInformation DeviceInformationCollection::GetAt(std::uint32_t index) const {
    return {Platform::ToUtf16(Sys::I2cNode(FakeBus::Get().controllers.at(index)))};
}

I2cDevice::I2cDevice(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
I2cDevice::~I2cDevice() = default;

std::u16string I2cDevice::GetDeviceSelector() {
    FakeBus::Get().calls.emplace_back("selector");
    return u"fake-selector";
}

Platform::AsyncOperation<std::shared_ptr<I2cDevice>> I2cDevice::FromIdAsync(const std::u16string& id,
                                                                           const I2cConnectionSettings& settings) {
    FakeBus::Get().calls.push_back("open " + Platform::ToUtf8(id) + " address " + std::to_string(settings.SlaveAddress) +
                                   " speed " + std::to_string(static_cast<int>(settings.BusSpeed)));
    auto device = std::make_shared<I2cDevice>(std::make_unique<Impl>());
    return Finish(FakeBus::Get().openFails, std::move(device), "open");
}

void I2cDevice::Write(std::span<const std::uint8_t> buffer) {
    FakeBus::Get().calls.push_back("write " + Hex(buffer));
    if (FakeBus::Get().transferError) throw *FakeBus::Get().transferError;
    auto& registers = FakeBus::Get().registers;
    if (buffer.empty()) return;
    impl_->pointer = buffer[0];
    for (const std::uint8_t b : buffer.subspan(1)) registers[impl_->pointer++] = b;
}

void I2cDevice::WriteRead(std::span<const std::uint8_t> writeBuffer, std::span<std::uint8_t> readBuffer) {
    FakeBus::Get().calls.push_back("writeread " + Hex(writeBuffer) + " " + std::to_string(readBuffer.size()));
    if (FakeBus::Get().transferError) throw *FakeBus::Get().transferError;
    auto& registers = FakeBus::Get().registers;
    if (!writeBuffer.empty()) impl_->pointer = writeBuffer[0];
    auto& ticking = FakeBus::Get().ticking;
    if (impl_->pointer == 0 && !ticking.empty()) {
        std::ranges::copy(ticking.front(), registers.begin());
        if (ticking.size() > 1) ticking.erase(ticking.begin());
    }
    for (std::uint8_t& b : readBuffer) b = registers[impl_->pointer++];
}

} // namespace Bus
