// The boot-time restore: sets the system clock from the clock chip at the
// moment the chip's second begins. Never over a synchronised clock, never
// backwards, only from registers a set could have written (BCD digits, a
// date of 2000 to 2099) and only from a chip that is running.
// Exit status: 0 when the clock was set or rightly left alone, 1 otherwise.
#include "bus/I2cBus.h"
#include "platform/Time.h"
#include "rtc/Clock.h"
#include "rtc/Tick.h"
#include "system/Process.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

namespace {

using namespace std::chrono;

constexpr int kLeftAlone = 0;
constexpr int kFailed = 1;
// A running chip ticks within a second; a little more allows for the bus.
constexpr milliseconds kTickLimit{1'500};

int Say(int status, const std::string& text) {
    std::fprintf(stderr, "rtcsync-restore: %s\n", text.c_str());
    return status;
}

// Why registers are no time to set the clock to, and what they read.
std::string Refusal(Rtc::Invalid why, const Rtc::TimeRegisters& registers) {
    const char* reason = why == Rtc::Invalid::Halted       ? "the clock chip is halted (seconds bit 7 set, its oscillator stopped)"
                         : why == Rtc::Invalid::NotBcd      ? "the clock chip holds digits that are not BCD"
                         : why == Rtc::Invalid::PastCentury ? "the clock chip's century flag is set: a year past 2099, which no set writes"
                                                            : "the clock chip holds no valid date and time";
    return std::string(reason) + " (registers 0x00 to 0x06 read" + Rtc::RegisterText(registers) +
           ", in hex); the system clock was left as it is; set the chip with \"rtcsync set-time\" once the system "
           "clock is right";
}

std::shared_ptr<Bus::I2cDevice> OpenChip() {
    const auto controllers = Platform::Wait(Bus::DeviceInformation::FindAllAsync(Bus::I2cDevice::GetDeviceSelector()));
    if (controllers.Size() < 1) return nullptr;
    Bus::I2cConnectionSettings settings(Rtc::kChipAddress);
    return Platform::Wait(Bus::I2cDevice::FromIdAsync(controllers.GetAt(0).Id, settings));
}

int SetFromTick(const Rtc::Tick& tick) {
    const sys_seconds second = Rtc::ChipTime(tick.registers);
    const auto chipNow = [&] { return second + (Platform::GetMonotonicTime() - tick.at); };
    const std::string chipText = Rtc::UtcText(Rtc::DecodeTime(tick.registers));
    const sys_time<nanoseconds> system = Platform::GetSystemClock();
    if (chipNow() < system) {
        return Say(kLeftAlone, "the clock chip reads " + chipText + ", earlier than the system clock (" +
                                   Rtc::UtcText(Platform::SystemTimeOf(system)) + "); left as it is");
    }
    const sys_time<nanoseconds> target = chipNow();
    Platform::SetSystemClock(target);
    const auto behind = duration_cast<milliseconds>(target - system);
    return Say(kLeftAlone, "system clock set to " + chipText + " from the clock chip, on its tick; it was " +
                               std::to_string(behind.count()) + " ms behind");
}

int Restore() {
    if (Platform::IsClockSynchronised()) return Say(kLeftAlone, "the system clock is synchronised already; left as it is");
    const std::shared_ptr<Bus::I2cDevice> device = OpenChip();
    if (!device) return Say(kFailed, "no I2C controller found (no /dev/i2c-N); check that i2c-dev is loaded");
    const Rtc::TimeRegisters first = Rtc::ReadTimeRegisters(*device);
    if (const Rtc::Invalid why = Rtc::CheckTimeRegisters(first); why != Rtc::Invalid::None) {
        return Say(kFailed, Refusal(why, first));
    }
    const std::optional<Rtc::Tick> tick = Rtc::WaitForTick(*device, first, kTickLimit);
    if (!tick) {
        return Say(kFailed, "the clock chip's seconds did not change within 1.5 s, so it is not running (its "
                            "oscillator is stopped or halted, or what answers at 0x68 is no clock); the system "
                            "clock was left as it is");
    }
    if (const Rtc::Invalid why = Rtc::CheckTimeRegisters(tick->registers); why != Rtc::Invalid::None) {
        return Say(kFailed, Refusal(why, tick->registers));
    }
    return SetFromTick(*tick);
}

} // namespace

int main() {
    try {
        Sys::SecureStandardStreams();
        Sys::BlockOutputSignals();
        return Restore();
    } catch (const std::exception& exc) {
        std::string text = exc.what();
        if (text.ends_with('\n')) text.pop_back();
        return Say(kFailed, "the clock chip could not be read: " + text);
    }
}
