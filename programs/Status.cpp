// rtcsync-status: how the clock module is, at a glance, for a person or a
// monitoring check.
//   rtcsync-status            the chip read on its tick, its battery, its
//                             offset, its drift, the last set and restore,
//                             and a verdict: "healthy" or the one thing to do
//   rtcsync-status --metrics  the metrics the units write for node_exporter
// It changes nothing. Exit status: 0 healthy, 1 something to do (the verdict
// says what), 2 the chip could not be read, 3 usage, 4 the report could not
// be written (standard output full or closed).
#include "bus/I2cBus.h"
#include "platform/Async.h"
#include "platform/Error.h"
#include "platform/Host.h"
#include "platform/Text.h"
#include "platform/Time.h"
#include "rtc/Clock.h"
#include "rtc/Drift.h"
#include "rtc/History.h"
#include "rtc/Status.h"
#include "rtc/Tick.h"

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

namespace {

using namespace std::chrono;

constexpr int kHealthy = 0;
constexpr int kSomethingToDo = 1;
constexpr int kUnreadable = 2;
constexpr int kUsage = 3;
constexpr int kOutputLost = 4;
// The timer sets hourly; two hours without a set means it does not.
constexpr hours kSetsWithin{2};
// A synchronised chip further off than this is not being set.
constexpr double kFarOffMs = 1'000;

// Drops the sign: -250 and 250 give the same text, so callers add the direction in words where it
// matters.
std::string Ms(double ms) { return Rtc::SpanText(std::abs(ms)); }

std::string LocalText(sys_seconds at) {
    Platform::FILETIME utc{};
    Platform::FILETIME local{};
    Platform::SYSTEMTIME t{};
    if (!Platform::SystemTimeToFileTime(Platform::SystemTimeOf(at), utc) || !Platform::FileTimeToLocalFileTime(utc, local) ||
        !Platform::FileTimeToSystemTime(local, t)) {
        return "no local time";
    }
    std::array<char, 64> text{};
    std::snprintf(text.data(), text.size(), "%04u-%02u-%02u %02u:%02u:%02u local", unsigned{t.wYear}, unsigned{t.wMonth},
                  unsigned{t.wDay}, unsigned{t.wHour}, unsigned{t.wMinute}, unsigned{t.wSecond});
    return text.data();
}

// What the chip told, read once on its tick.
struct Reading {
    std::u16string node;
    Rtc::TimeRegisters registers{};
    Rtc::ChipInstant instant;
    // Empty when the first read held no valid time or no tick came; Runs turns on this.
    std::optional<Rtc::Tick> tick;
    bool stopped = false;
    std::uint32_t mark = 0;
};

// Reads the registers, the stop flag and the set mark first, so that they can be reported even if
// the chip does not tick, and waits for a tick only when the time is valid.
Reading ReadChip(const std::u16string& id) {
    const Bus::I2cConnectionSettings settings(Rtc::kChipAddress);
    const auto device = Platform::Wait(Bus::I2cDevice::FromIdAsync(id, settings));
    Reading reading;
    reading.node = id;
    reading.registers = Rtc::ReadTimeRegisters(*device);
    reading.stopped = Rtc::OscillatorStopped(*device);
    reading.mark = Rtc::ReadSetMark(*device);
    reading.instant = Rtc::InstantOf(reading.registers);
    if (reading.instant.validity != Rtc::Validity::Valid) return reading;
    reading.tick = Rtc::WaitForTick(*device);
    if (reading.tick) {
        reading.registers = reading.tick->registers;
        // The instant must belong to the tick, because OffsetMs compares the two. With a first
        // read of 12:00:05 and a tick at 12:00:06, keeping the first instant would put the offset
        // a second out.
        reading.instant = Rtc::InstantOf(reading.registers);
    }
    return reading;
}

// Both tests are needed: the registers taken on the tick replace the first ones and are decoded
// anew, so a tick alone does not prove a valid instant.
bool Runs(const Reading& r) { return r.tick && r.instant.validity == Rtc::Validity::Valid; }

// The label is padded to 14 columns. The longest, "last restore:", has 13 characters, which leaves
// one space before the text.
void Line(const char* label, const std::string& text) { std::printf("%-14s%s\n", label, text.c_str()); }

std::string ChipLine(const Reading& r) {
    if (r.instant.validity != Rtc::Validity::Valid) {
        return "holds no time a set wrote (registers 0x00 to 0x06 read" + Rtc::RegisterText(r.registers) + ", in hex)";
    }
    const std::string when = Rtc::UtcText(Platform::SystemTimeOf(r.instant.at)) + " (" + LocalText(r.instant.at) + ")";
    return when + (Runs(r) ? ", running" : ", not running: its seconds did not change within 1.5 s");
}

std::optional<double> OffsetMs(const Reading& r) {
    // Runs comes first because the next line dereferences the tick. Without a synchronised system
    // clock there is nothing to measure against, so the offset stays empty rather than zero.
    if (!Runs(r) || !Platform::IsClockSynchronised()) return std::nullopt;
    return duration<double, std::milli>(Rtc::ChipLead(*r.tick, r.instant.at)).count();
}

std::string OffsetLine(const std::optional<double>& ms, const Reading& r) {
    if (!Runs(r)) return "cannot be judged: the chip is not running";
    if (!ms) return "cannot be judged: the system clock is not synchronised (timedatectl shows it), so it is no reference";
    return "the chip is " + Ms(*ms) + (*ms < 0 ? " behind" : " ahead of") + " the synchronised system clock";
}

// Works down from no estimate, through an estimate that may not yet correct, a chip not running
// and a correction ruled out, to the correction itself; the first case that fits ends the text.
std::string DriftText(const Rtc::DriftHistory& history, const Reading& r) {
    const auto estimate = Rtc::EstimateDrift(history);
    if (!estimate) {
        return "no estimate yet: " + std::to_string(history.size()) + " records, no interval that counts; a restore corrects "
               "the drift once " + Rtc::CorrectNeeds() + " count";
    }
    std::array<char, 96> text{};
    std::snprintf(text.data(), text.size(), "%+.1f ppm (%.2f s a day) over %d intervals spanning %.1f h; ", estimate->ppm,
                  std::abs(Rtc::SecondsADay(estimate->ppm)), estimate->intervals, duration<double, std::ratio<3600>>(estimate->span).count());
    if (!Rtc::MayCorrect(*estimate)) return text.data() + std::string("a restore corrects it once ") + Rtc::CorrectNeeds() + " count";
    if (!Runs(r)) return text.data() + std::string("a restore would not set the clock from it now: the chip is not running");
    const Rtc::DriftCorrection correction = Rtc::CorrectionAt(history, r.instant.at, r.mark);
    if (!correction.none.empty()) return text.data() + std::string("a restore would not correct it: ") + correction.none;
    // Ms drops the sign, so the direction comes from the lead alone: a lead of +300 ms ends in "
    // back", one of -300 ms in " forward".
    return text.data() + std::string("a restore corrects it, now by ") + Ms(-duration<double, std::milli>(correction.lead).count()) +
           (correction.lead > nanoseconds::zero() ? " back" : " forward");
}

// How long ago at was, by the system clock.
std::string Since(sys_seconds at) { return Ms(duration<double, std::milli>(Platform::GetSystemClock() - at).count()); }

// A future time is caught first because Since drops the sign: a record five minutes ahead would
// otherwise read as five minutes ago.
std::string Ago(sys_seconds at) { return at > Platform::GetSystemClock() ? "later than the system clock" : Since(at) + " ago"; }

std::string SetLine(const Rtc::DriftHistory& history) {
    const Rtc::DriftRecord* last = Rtc::LastSet(history);
    if (last == nullptr) return "none recorded";
    if (last->setFailed) {
        const Rtc::DriftRecord* good = Rtc::LastGoodSet(history);
        return "failed at " + Rtc::UtcText(Platform::SystemTimeOf(last->at)) + ", " + Ago(last->at) +
               ": its frame did not reach the chip whole" +
               (good ? "; the last good one " + Rtc::UtcText(Platform::SystemTimeOf(good->at)) + ", " + Ago(good->at) : "");
    }
    const std::string when = Rtc::UtcText(Platform::SystemTimeOf(last->at)) + ", " + Ago(last->at);
    return when + (last->afterMs ? ", measured after: " + Ms(*last->afterMs) + (*last->afterMs < 0 ? " behind" : " ahead")
                                 : ", not measured after");
}

struct Facts {
    Reading reading;
    Rtc::Kept kept;
    std::optional<double> offsetMs;
};

// What the kept power loss says, and what has been done since.
std::string PowerLossText(const Facts& f) {
    // powerAt is read without a test here, so callers must have seen kept.power set, as
    // BatteryLine and PowerToDo do.
    std::string when = "the chip lost power before the boot of " + Rtc::UtcText(Platform::SystemTimeOf(f.kept.powerAt));
    const Rtc::DriftRecord* set = Rtc::LastGoodSet(f.kept.history);
    // A set counts as made since only if the stop flag is clear now and the good set is no older
    // than powerAt; equal times count. While the flag is up, the time is not called good, whatever
    // the history holds.
    if (!f.reading.stopped && set != nullptr && set->at >= f.kept.powerAt) {
        return when + "; set since, so the time is good again; the cell is unproven until the next boot finds the flag clear";
    }
    return when;
}

std::string BatteryLine(const Facts& f) {
    // The kept loss goes before the live flag: the flag may be clear again after a set, and
    // testing it first would call the battery good while the cell is unproven.
    if (f.kept.power) return PowerLossText(f) + " (its oscillator-stop flag was set: a flat or missing coin cell)";
    if (f.reading.stopped) return "the oscillator-stop flag is set: the chip was never set, or it lost power (a flat or missing coin cell)";
    return "good: the oscillator-stop flag is clear";
}

std::optional<std::string> PowerToDo(const Facts& f) {
    if (f.kept.power) return "replace the coin cell: " + PowerLossText(f) + (f.reading.stopped ? "; then set it: sudo rtcsync set-time" : "");
    if (!f.reading.stopped) return std::nullopt;
    if (Rtc::LastSet(f.kept.history) == nullptr) return std::string("the chip was never set, or it lost power: set it: sudo rtcsync set-time");
    return std::string("replace the coin cell: the chip lost power since its last set; then set it: sudo rtcsync set-time");
}

// What the last set, and the set service's last run, leave to do.
std::optional<std::string> SetToDo(const Facts& f) {
    const Rtc::DriftRecord* last = Rtc::LastGoodSet(f.kept.history);
    const auto now = Platform::GetSystemClock();
    // A failed attempt is looked for first because the age test below sees only good sets. With a
    // good set an hour ago and a failed one ten minutes ago, that test would pass.
    if (const Rtc::DriftRecord* tried = Rtc::LastSet(f.kept.history); tried != nullptr && tried->setFailed) {
        return "the last set failed (" + Rtc::UtcText(Platform::SystemTimeOf(tried->at)) +
               "): its frame did not reach the chip whole; journalctl -u rtcsync-set-time says why";
    }
    if (f.kept.set && !f.kept.set->succeeded) {
        return "the last timed set failed (status " + std::to_string(f.kept.set->status) + "): journalctl -u rtcsync-set-time says why";
    }
    // A set dated 30 minutes ahead has an age of -30 minutes, which the two-hour test below would
    // let pass. It is judged only against a synchronised clock, as any other could itself be the
    // wrong one.
    if (last != nullptr && last->at > now && Platform::IsClockSynchronised()) {
        return "the last set is dated " + Rtc::UtcText(Platform::SystemTimeOf(last->at)) + ", later than the synchronised clock: "
               "it was made from a wrong clock; set the chip again: sudo rtcsync set-time";
    }
    // The null test must stay first, since the age is read through last. An age of exactly two
    // hours still passes.
    if (last == nullptr || now - last->at > kSetsWithin) {
        const std::string since = last == nullptr ? "no set recorded" : "no set for " + Since(last->at);
        return since + ": is the timer enabled (systemctl enable --now rtcsync-set-time.timer) and the clock synchronised?";
    }
    return std::nullopt;
}

// The one thing to do, or none.
std::optional<std::string> ToDo(const Facts& f) {
    // The first match is the whole verdict, so the order is the priority: power, a chip that does
    // not run, a suspect module, the sets, the last restore and finally the offset.
    if (auto power = PowerToDo(f)) return power;
    if (!Runs(f.reading)) return "the chip does not keep time: check its crystal and coin cell, then set it: sudo rtcsync set-time";
    if (const auto estimate = Rtc::EstimateDrift(f.kept.history); estimate && Rtc::IsSuspect(*estimate)) {
        return "replace the module: it drifts " + std::string(estimate->ppm > 0 ? "+" : "") + std::to_string(std::lround(estimate->ppm)) +
               " ppm, likely faulty or counterfeit (a DS3231 keeps within 2 ppm)";
    }
    if (auto set = SetToDo(f)) return set;
    const auto& restore = f.kept.restore;
    if (restore && (restore->result == Rtc::RestoreResult::Refused || restore->result == Rtc::RestoreResult::Failed)) {
        return std::string("the last restore ") + (restore->result == Rtc::RestoreResult::Refused ? "refused" : "failed") +
               ": journalctl -u rtcsync-restore says why";
    }
    // The test holds in both directions: 1,250 ms behind is reported, exactly 1,000 ms is not. An
    // empty offset is skipped, not taken as zero.
    if (f.offsetMs && std::abs(*f.offsetMs) > kFarOffMs) return "the chip is " + Ms(*f.offsetMs) + " off: set it: sudo rtcsync set-time";
    return std::nullopt;
}

int Report(const Facts& f) {
    const std::string& note = f.kept.historyNote;
    Line("chip:", ChipLine(f.reading) + ", on " + Platform::ToUtf8(f.reading.node) + " at 0x68");
    Line("battery:", BatteryLine(f));
    Line("offset:", OffsetLine(f.offsetMs, f.reading));
    Line("drift:", note.empty() ? DriftText(f.kept.history, f.reading) : note);
    Line("last set:", SetLine(f.kept.history));
    const auto& restore = f.kept.restore;
    Line("last restore:", restore ? Rtc::UtcText(Platform::SystemTimeOf(restore->at)) + ": " + restore->line : "none recorded");
    const auto todo = ToDo(f);
    Line("verdict:", todo ? *todo : "healthy");
    return todo ? kSomethingToDo : kHealthy;
}

int Status() {
    const auto id = Rtc::LowestControllerId();
    if (!id) {
        std::fprintf(stderr, "rtcsync-status: no I2C controller found (no /dev/i2c-N); enable the bus and load i2c-dev "
                             "(modprobe i2c-dev).\n");
        return kUnreadable;
    }
    Facts facts;
    facts.reading = ReadChip(*id);
    facts.kept = Rtc::LoadKept();
    facts.offsetMs = OffsetMs(facts.reading);
    return Report(facts);
}

// A report that did not reach its reader is no verdict.
int Written(int status) {
    // Output may still sit in the stream's buffer, so a full disk can first show at this flush;
    // ferror catches a write that failed earlier. Either one replaces the status, even 0, with 4.
    if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) return status;
    std::fprintf(stderr, "rtcsync-status: cannot write to standard output; check where it goes (a full disk, a closed pipe).\n");
    return kOutputLost;
}

} // namespace

int main(int argc, char** argv) {
    try {
        Platform::MakeProcessSafe();
        if (argc == 2 && std::strcmp(argv[1], "--metrics") == 0) {
            // Built from the kept records without a call to ReadChip, so no tick is waited for.
            // The status here says only that the metrics were written, not that the chip is
            // healthy.
            std::fputs(Rtc::Metrics(Rtc::LoadKept()).c_str(), stdout);
            return Written(kHealthy);
        }
        if (argc != 1) {
            std::fprintf(stderr, "usage: rtcsync-status [--metrics]\n");
            return kUsage;
        }
        return Written(Status());
    } catch (const std::exception& exc) {
        // Pushes out whatever part of the report is already printed, so that it comes before the
        // error text when both streams go to one place.
        std::fflush(stdout);
        std::fprintf(stderr, "rtcsync-status: %s%s", exc.what(), std::string_view(exc.what()).ends_with('\n') ? "" : "\n");
        return kUnreadable;
    }
}
