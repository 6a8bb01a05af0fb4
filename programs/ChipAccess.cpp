/*
 * Opens the clock chip, polling for a controller until a deadline, and writes the programs'
 * journal lines with a priority prefix where standard error is the journal.
 */
#include "programs/ChipAccess.h"

#include "platform/Async.h"
#include "platform/Host.h"
#include "platform/Time.h"
#include "rtc/Clock.h"
#include "rtc/Registers.h"

#include <cstdio>
#include <thread>

namespace Programs {

namespace {
constexpr std::chrono::milliseconds kControllerPoll{100};
} // namespace

std::shared_ptr<Bus::I2cDevice> OpenChip(std::chrono::milliseconds wait) {
    // Taken from the monotonic clock, so setting the system time does not stretch or cut the wait.
    const std::chrono::nanoseconds deadline = Platform::GetMonotonicTime() + wait;
    for (bool first = true;; first = false) {
        if (!first) std::this_thread::sleep_for(kControllerPoll);
        if (const auto id = Rtc::LowestControllerId()) {
            const Bus::I2cConnectionSettings settings(Rtc::kChipAddress);
            return Platform::Wait(Bus::I2cDevice::FromIdAsync(*id, settings));
        }
        // Tested after the look, so a zero wait still looks once, without sleeping.
        if (Platform::GetMonotonicTime() >= deadline) return nullptr;
    }
}

int WriteJournalLine(const char* program, Priority priority, int status, const std::string& text) {
    // Asked once per process and remembered.
    static const bool journal = Platform::StandardErrorIsJournal();
    // Info lines go out without a prefix.
    if (journal && priority != Priority::Info) std::fprintf(stderr, "<%d>", static_cast<int>(priority));
    std::fprintf(stderr, "%s: %s\n", program, text.c_str());
    return status;
}

} // namespace Programs
