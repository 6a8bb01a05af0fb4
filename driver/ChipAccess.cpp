#include "driver/ChipAccess.h"

#include "platform/Async.h"
#include "rtc/Clock.h"
#include "system/Error.h"
#include "system/StateFile.h"

#include <chrono>
#include <cstdlib>
#include <thread>

namespace Driver {

namespace {

constexpr std::chrono::milliseconds kControllerPoll{100};
// A history of the most sets it keeps is under 50 KB.
constexpr std::size_t kHistoryBytes = std::size_t{256} * 1024;

} // namespace

std::shared_ptr<Bus::I2cDevice> OpenChip(int polls) {
    const std::u16string selector = Bus::I2cDevice::GetDeviceSelector();
    for (int poll = 0; poll < polls; ++poll) {
        if (poll > 0) std::this_thread::sleep_for(kControllerPoll);
        const auto controllers = Platform::Wait(Bus::DeviceInformation::FindAllAsync(selector));
        if (controllers.Size() > 0) {
            Bus::I2cConnectionSettings settings(Rtc::kChipAddress);
            return Platform::Wait(Bus::I2cDevice::FromIdAsync(controllers.GetAt(0).Id, settings));
        }
    }
    return nullptr;
}

std::string Clause(const std::exception& error) {
    std::string text = error.what();
    while (!text.empty() && (text.back() == '\n' || text.back() == '.')) text.pop_back();
    return text;
}

std::string DriftHistoryPath() {
    const char* dir = std::getenv("STATE_DIRECTORY");
    return std::string(dir != nullptr && *dir == '/' ? dir : "/var/lib/rtcsync") + "/drift";
}

Rtc::DriftHistory LoadDriftHistory(std::string& note) {
    const std::string path = DriftHistoryPath();
    try {
        const auto text = Sys::ReadStateFile(path, kHistoryBytes);
        if (!text) return {};
        if (auto history = Rtc::ParseHistory(*text)) return *history;
        note = "the drift history " + path + " is not one rtcsync wrote (corrupt or truncated), so it counts as none";
    } catch (const Sys::Error& error) {
        note = Clause(error) + "; the drift history counts as none";
    }
    return {};
}

} // namespace Driver
