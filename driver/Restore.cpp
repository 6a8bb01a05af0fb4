// The boot-time restore: sets the system clock from the clock chip at the
// moment the chip's second begins. Never over a synchronised clock, never
// backwards, only from registers a set could have written (BCD digits, a
// date of 2000 to 2099) and only from a chip that is running.
// Exit status: 0 when the clock was set or rightly left alone, 1 otherwise.
#include "bus/I2cBus.h"
#include "driver/ChipAccess.h"
#include "platform/Time.h"
#include "rtc/Clock.h"
#include "rtc/Tick.h"
#include "system/Process.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace {

using namespace std::chrono;

constexpr int kLeftAlone = 0;
constexpr int kFailed = 1;
// A running chip ticks within a second; a little more allows for the bus.
constexpr milliseconds kTickLimit{1'500};
// Two reads at 100 kHz bracket a tick to about a millisecond; a wider
// bracket means the program was held up beside a read.
constexpr milliseconds kTickWithin{2};
constexpr int kTickTries = 3;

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

// The controller and i2c-dev may come up through udev after the restore
// starts; it waits this many 100 ms polls for them, and time-set.target with it.
constexpr int kControllerPolls = 50;

// Tenths of a millisecond, for the journal.
std::string Milliseconds(nanoseconds span) {
    std::array<char, 32> text{};
    std::snprintf(text.data(), text.size(), "%.1f", duration<double, std::milli>(span).count());
    return text.data();
}

int LeftBehind(const Rtc::TimeRegisters& registers) {
    return Say(kLeftAlone, "the clock chip reads " + Rtc::UtcText(Rtc::DecodeTime(registers)) +
                               ", earlier than the system clock (" +
                               Rtc::UtcText(Platform::SystemTimeOf(Platform::GetSystemClock())) + "); left as it is");
}

// The narrowest bracket of a few ticks: a read held up by the scheduler then
// costs a second of waiting, not the accuracy.
std::optional<Rtc::Tick> NarrowTick(Bus::I2cDevice& device, const Rtc::TimeRegisters& first) {
    std::optional<Rtc::Tick> best = Rtc::WaitForTick(device, first, kTickLimit);
    std::optional<Rtc::Tick> last = best;
    for (int tries = 1; last && best->within > kTickWithin && tries < kTickTries; ++tries) {
        last = Rtc::WaitForTick(device, last->registers, kTickLimit);
        if (last && last->within < best->within) best = last;
    }
    return best;
}

// How far the chip is expected to have run ahead since its last timed set,
// and the words for it; nothing until the drift estimate is good enough.
struct DriftCorrection {
    nanoseconds lead{0};
    std::string text;
};

DriftCorrection CorrectionAt(sys_seconds chipTime) {
    std::string note;
    const Rtc::DriftHistory history = Driver::LoadDriftHistory(note);
    if (!note.empty()) return {nanoseconds::zero(), "; no drift correction: " + note};
    const auto estimate = Rtc::EstimateDrift(history);
    const Rtc::DriftRecord* last = Rtc::LastSet(history);
    if (!estimate || !Rtc::MayCorrect(*estimate) || last == nullptr || chipTime < last->at) return {};
    const nanoseconds lead = Rtc::ExpectedLead(*estimate, *last, chipTime);
    const double days = duration<double, std::ratio<86400>>(chipTime - last->at).count();
    std::array<char, 160> text{};
    std::snprintf(text.data(), text.size(), ", corrected by %+.3f s for its drift (%+.1f ppm over %.2f days since its last set)",
                  -duration<double>(lead).count(), estimate->ppm, days);
    return {lead, text.data()};
}

int SetFromTick(const Rtc::Tick& tick) {
    const sys_seconds second = Rtc::ChipTime(tick.registers);
    const DriftCorrection drift = CorrectionAt(second);
    // The chip's clock minus the system's: constant while both run, so the
    // step is right however long the kernel call waits to run.
    const nanoseconds ahead = second.time_since_epoch() - tick.at - Platform::GetClockStepOffset() - drift.lead;
    if (ahead < nanoseconds::zero()) return LeftBehind(tick.registers);
    Platform::StepSystemClock(ahead);
    return Say(kLeftAlone, "system clock set to " + Rtc::UtcText(Rtc::DecodeTime(tick.registers)) +
                               " from the clock chip, on its tick to within " + Milliseconds(tick.within) + " ms" +
                               drift.text + "; it was " + std::to_string(duration_cast<milliseconds>(ahead).count()) +
                               " ms behind");
}

int Restore() {
    if (Platform::IsClockSynchronised()) return Say(kLeftAlone, "the system clock is synchronised already; left as it is");
    const std::shared_ptr<Bus::I2cDevice> device = Driver::OpenChip(kControllerPolls);
    if (!device) return Say(kFailed, "no I2C controller appeared within 5 s (no /dev/i2c-N); check that the bus is enabled and "
                            "i2c-dev is loaded at boot (/etc/modules-load.d)");
    const Rtc::TimeRegisters first = Rtc::ReadTimeRegisters(*device);
    if (const Rtc::Invalid why = Rtc::CheckTimeRegisters(first); why != Rtc::Invalid::None) {
        return Say(kFailed, Refusal(why, first));
    }
    // A chip a whole second behind needs no wait for its tick to be left alone.
    if (Rtc::ChipTime(first) + seconds(1) <= Platform::GetSystemClock()) return LeftBehind(first);
    const std::optional<Rtc::Tick> tick = NarrowTick(*device, first);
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
