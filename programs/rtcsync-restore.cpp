// The boot-time restore: sets the system clock from the clock chip at the
// moment the chip's second begins. Never over a synchronised clock, never
// backwards, only from registers a set could have written (BCD digits, a
// date of 2000 to 2099) and only from a chip that is running and has not
// lost power since its last set.
// Exit status: 0 when the clock was set or rightly left alone, 1 otherwise.
#include "chip/Access.h"
#include "chip/Reading.h"
#include "chip/Validity.h"
#include "programs/Program.h"
#include "system/Clock.h"
#include "system/Error.h"
#include "timekeeping/Drift.h"
#include "timekeeping/History.h"
#include "timekeeping/Records.h"
#include "timekeeping/TimeText.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>

namespace {

using namespace std::chrono;
using Programs::kDone;
using Programs::kFailed;
using Programs::Priority;

constexpr const char* kProgram = "rtcsync-restore";
// The controller and i2c-dev may come up through udev after the restore
// starts; it waits this long for them, and time-set.target with it.
constexpr seconds kControllerWait{5};
// What the chip reads after a power loss that emptied its cell.
constexpr sys_days kPowerOnDay{year{Chip::kYearBase} / January / 1};

// What a run did: its journal line, kept for the status command and the metrics.
struct Outcome {
    Timekeeping::RestoreResult result;
    Priority priority;
    std::string line;
    double stepSeconds = 0;
    double correctionSeconds = 0;
    std::optional<bool> oscillatorStopped;
};

Outcome Info(const std::string& text) {
    return {Timekeeping::RestoreResult::Left, Priority::Info, text, 0, 0, std::nullopt};
}
Outcome LeftAlone(const std::string& text) {
    return {Timekeeping::RestoreResult::Left, Priority::Warning, text, 0, 0, std::nullopt};
}
Outcome Refuse(const std::string& text) {
    return {Timekeeping::RestoreResult::Refused, Priority::Warning, text, 0, 0, std::nullopt};
}
Outcome Fail(const std::string& text) {
    return {Timekeeping::RestoreResult::Failed, Priority::Error, text, 0, 0, std::nullopt};
}

constexpr const char* kSetItLater =
    "the system clock was left as it is; set the chip with \"rtcsync set-time\" once the "
    "system clock is right";

// Why registers are no time to set the clock to, and what they read.
std::string Refusal(Chip::Validity why, const Chip::TimeRegisters& registers) {
    return std::string(Chip::WhyNotATime(why)) + " (registers 0x00 to 0x06 read" + Chip::RegisterText(registers) +
           ", in hex); " + kSetItLater;
}

// A chip rtcsync never set has the flag from its first power-up: no word of its cell.
std::string PowerLost(const Chip::TimeRegisters& registers) {
    std::string note;
    const std::string read = " (registers 0x00 to 0x06 read" + Chip::RegisterText(registers) + ", in hex); ";
    if (!Timekeeping::EverSet(Timekeeping::LoadDriftHistory(note))) {
        return "the clock chip's oscillator-stop flag (bit 7 of register 0x0F) is set: it was never set, or it lost "
               "power, so its time is not to be trusted" +
               read + kSetItLater + " (a set clears the flag)";
    }
    return "the clock chip lost power since it was last set (its oscillator-stop flag, bit 7 of register 0x0F, is "
           "set: a flat or missing coin cell), so its time is not to be trusted" +
           read + "fit a good cell, and " + kSetItLater + " (a set clears the flag)";
}

using Timekeeping::SpanText;
using Timekeeping::UtcText;
using Timekeeping::UtcTextMs;

Outcome LeftBehind(sys_seconds chipTime) {
    const std::string powerOn =
        floor<days>(chipTime) == kPowerOnDay ? " (the day the chip reads after a power loss: check its coin cell)" : "";
    return LeftAlone("the clock chip reads " + UtcText(chipTime) + powerOn + ", earlier than the system clock (" +
                     UtcText(floor<seconds>(Sys::RealtimeNow())) + "); left as it is");
}

// The drift the history says the chip gained since its last set, and the words for it.
struct Correction {
    nanoseconds expectedLead{0};
    std::string text;
    bool unusual = false;
};

Correction LoadedCorrectionAt(sys_seconds chipTime, std::uint32_t chipMark) {
    std::string note;
    const Timekeeping::DriftHistory history = Timekeeping::LoadDriftHistory(note);
    if (!note.empty()) return {nanoseconds::zero(), "; no drift correction: " + note};
    const Timekeeping::DriftCorrection drift = Timekeeping::CorrectionAt(history, chipTime, chipMark);
    if (!drift.none.empty()) return {nanoseconds::zero(), "; no drift correction: " + drift.none};
    if (drift.expectedLead == nanoseconds::zero()) return {};
    std::array<char, 224> text{};
    const bool unusual = Timekeeping::IsUnusual(drift);
    std::snprintf(
        text.data(), text.size(),
        ", corrected by %+.3f s for its drift (%+.1f ppm over %.2f days since its last set)%s",
        -duration<double>(drift.expectedLead).count(), drift.ppm, duration<double, days::period>(drift.since).count(),
        unusual
            ? "; an unusual correction: check the module (rtcsync-status) and that the drift history is this board's"
            : "");
    return {drift.expectedLead, text.data(), unusual};
}

// second: what the tick's registers name; chipMark: the chip's set mark.
Outcome SetFromTick(const Chip::Tick& tick, const Chip::AtTick& clocks, sys_seconds second, std::uint32_t chipMark) {
    const Correction drift = LoadedCorrectionAt(second, chipMark);
    // Constant while both clocks run, so the step is right however long the kernel call waits to run.
    const nanoseconds chipLead = clocks.chipLead;
    const nanoseconds ahead = chipLead - drift.expectedLead;
    if (chipLead < nanoseconds::zero()) return LeftBehind(second);
    if (ahead < nanoseconds::zero()) {
        return LeftAlone("the clock chip reads " + UtcText(second) + ", " +
                         SpanText(duration<double, std::milli>(chipLead).count()) +
                         " ahead of the system clock, less than its drift since its last set" + drift.text +
                         "; left as it is");
    }
    Sys::StepRealtime(ahead);
    const std::string set = drift.expectedLead == nanoseconds::zero()
                                ? UtcText(second) + " from the clock chip"
                                : UtcTextMs(second - drift.expectedLead) + " from the clock chip's " + UtcText(second);
    return {Timekeeping::RestoreResult::Set,
            drift.unusual ? Priority::Warning : Priority::Info,
            "system clock set to " + set + ", on its tick to within " + Timekeeping::TenthsOfMsText(tick.bracket) +
                " ms" + drift.text + "; it was " + SpanText(duration<double, std::milli>(ahead).count()) + " behind",
            duration<double>(ahead).count(),
            -duration<double>(drift.expectedLead).count(),
            std::nullopt};
}

// No tick is sought where the first read settles it: a lost power or no time
// is refused, and a chip a whole second behind is left alone, without a wait.
bool TickWanted(const Chip::TimeRegisters& first, bool stopped) {
    const Chip::ChipInstant before = Chip::InstantOf(first);
    return !stopped && before.validity == Chip::Validity::Valid && before.at + seconds(1) > Sys::RealtimeNow();
}

// What the reading allows.
Outcome Checked(const Chip::Reading& read) {
    if (read.stopped) return Refuse(PowerLost(read.first));
    const Chip::ChipInstant before = Chip::InstantOf(read.first);
    if (before.validity != Chip::Validity::Valid) return Refuse(Refusal(before.validity, read.first));
    if (!read.tickSought) return LeftBehind(before.at);
    if (!read.chip.tick) {
        return Refuse("the clock chip's seconds did not change within " + Timekeeping::SecondsText(Chip::kTickLimit) +
                      ", so it is not running (its oscillator is stopped or halted, or what answers at 0x68 is no "
                      "clock); the system clock was left as it is");
    }
    if (!read.tick) return Refuse(Refusal(read.chip.instant.validity, read.chip.registers));
    return SetFromTick(*read.chip.tick, *read.tick, read.chip.instant.at, read.mark);
}

Outcome Restore() {
    if (Sys::ClockSynchronised()) return Info("the system clock is synchronised already; left as it is");
    const std::optional<Chip::Device> device = Chip::OpenChip(kControllerWait);
    if (!device) {
        return Fail("no I2C controller appeared within " + std::to_string(kControllerWait.count()) +
                    " s (no /dev/i2c-N); check that the bus is enabled and i2c-dev is loaded at boot "
                    "(/etc/modules-load.d); the restore runs again when a controller comes");
    }
    const Chip::Reading read = Chip::ReadChip(*device, {.family = false, .tickWanted = TickWanted, .beforeTick = {}});
    Outcome outcome = Checked(read);
    outcome.oscillatorStopped = read.stopped;
    return outcome;
}

Outcome Run() {
    try {
        Programs::MakeProcessSafe();
        return Restore();
    } catch (const std::exception& exc) {
        return Fail("the clock chip could not be read: " + Sys::WithoutFullStop(exc));
    }
}

} // namespace

int main() {
    const Outcome outcome = Run();
    const bool done =
        outcome.result == Timekeeping::RestoreResult::Set || outcome.result == Timekeeping::RestoreResult::Left;
    Programs::WriteJournalLine(kProgram, outcome.priority, kDone, outcome.line);
    Timekeeping::RestoreRecord record;
    record.at = floor<seconds>(Sys::RealtimeNow());
    record.result = outcome.result;
    record.stepSeconds = outcome.stepSeconds;
    record.correctionSeconds = outcome.correctionSeconds;
    record.oscillatorStopped = outcome.oscillatorStopped;
    record.line = std::string(kProgram) + ": " + outcome.line;
    if (const std::string unkept = Timekeeping::KeepRestore(record); !unkept.empty()) {
        Programs::WriteJournalLine(kProgram, Priority::Warning, kDone, "its run could not be kept: " + unkept);
    }
    return done ? kDone : kFailed;
}
