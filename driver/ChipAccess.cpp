#include "driver/ChipAccess.h"

#include "platform/Async.h"
#include "platform/Time.h"
#include "rtc/Registers.h"
#include "system/Process.h"

#include <cstdio>
#include <thread>

namespace Driver {

namespace {
constexpr std::chrono::milliseconds kControllerPoll{100};
} // namespace

std::shared_ptr<Bus::I2cDevice> OpenChip(std::chrono::milliseconds wait) {
    const std::u16string selector = Bus::I2cDevice::GetDeviceSelector();
    const std::chrono::nanoseconds deadline = Platform::GetMonotonicTime() + wait;
    for (bool first = true;; first = false) {
        if (!first) std::this_thread::sleep_for(kControllerPoll);
        const auto controllers = Platform::Wait(Bus::DeviceInformation::FindAllAsync(selector));
        if (controllers.Size() > 0) {
            Bus::I2cConnectionSettings settings(Rtc::kChipAddress);
            return Platform::Wait(Bus::I2cDevice::FromIdAsync(controllers.GetAt(0).Id, settings));
        }
        if (Platform::GetMonotonicTime() >= deadline) return nullptr;
    }
}

std::string Clause(const std::exception& error) {
    std::string text = error.what();
    while (!text.empty() && (text.back() == '\n' || text.back() == '.')) text.pop_back();
    return text;
}

int Say(const char* program, Priority priority, int status, const std::string& text) {
    static const bool journal = Sys::StandardErrorIsJournal();
    if (journal && priority != Priority::Info) std::fprintf(stderr, "<%d>", static_cast<int>(priority));
    std::fprintf(stderr, "%s: %s\n", program, text.c_str());
    return status;
}

} // namespace Driver
