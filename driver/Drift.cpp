// The chip's drift, measured around each timed set and kept in its history:
//   drift measure   before the set: the chip against the synchronised system
//                   clock on its tick, recorded, and one journal line
//   drift settled   after it: the chip's offset once set, so that the next
//                   interval starts from what the set left
//   drift status    the history's estimate, for a person
// A measurement never holds the set up for more than the tick's 1.5 s, and
// its failure never stops it (the unit ignores these exit statuses).
// Exit status: 0 done or rightly nothing to do, 1 failure, 2 usage.
#include "driver/ChipAccess.h"
#include "platform/Time.h"
#include "rtc/Clock.h"
#include "rtc/Drift.h"
#include "rtc/Tick.h"
#include "system/Clock.h"
#include "system/Error.h"
#include "system/Process.h"
#include "system/StateFile.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

namespace {

using namespace std::chrono;

constexpr int kDone = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;
constexpr milliseconds kTickLimit{1'500};
// A settled measurement belongs to the record of the set it follows.
constexpr minutes kSettleWithin{5};

int Say(int status, const std::string& text) {
    std::fprintf(stderr, "rtcsync-drift: %s\n", text.c_str());
    return status;
}

// The chip's clock minus the system's, in ms, on the chip's tick; none with why.
std::optional<double> MeasureChip(std::string& why) {
    const auto device = Driver::OpenChip(1);
    if (!device) {
        why = "no I2C controller found (no /dev/i2c-N)";
        return std::nullopt;
    }
    const Rtc::TimeRegisters first = Rtc::ReadTimeRegisters(*device);
    const auto tick = Rtc::CheckTimeRegisters(first) == Rtc::Invalid::None
                          ? Rtc::WaitForTick(*device, first, kTickLimit) : std::nullopt;
    if (!tick || Rtc::CheckTimeRegisters(tick->registers) != Rtc::Invalid::None) {
        why = "the clock chip holds no running time it could be measured by";
        return std::nullopt;
    }
    // The system clock at the tick, from the forward-only clock's reading of it.
    const nanoseconds systemAtTick = tick->at + duration_cast<nanoseconds>(Platform::GetClockStepOffset());
    const nanoseconds chip = Rtc::ChipTime(tick->registers).time_since_epoch();
    return duration<double, std::milli>(chip - systemAtTick).count();
}

Rtc::DriftRecord RecordNow(double offsetMs) {
    Rtc::DriftRecord record;
    record.at = floor<seconds>(Sys::RealtimeNow());
    record.offsetMs = offsetMs;
    record.realtimeMinusBootNs = Sys::RealtimeMinusBoottime().count();
    return record;
}

// Writes history, saying so if it cannot: the set goes ahead all the same.
bool Keep(Rtc::DriftHistory history) {
    if (history.size() > Rtc::kHistoryLimit) history.erase(history.begin(), history.end() - Rtc::kHistoryLimit);
    try {
        Sys::ReplaceStateFile(Driver::DriftHistoryPath(), Rtc::FormatHistory(history));
        return true;
    } catch (const Sys::Error& error) {
        Say(kFailed, Driver::Clause(error) + "; the drift history was left as it was");
        return false;
    }
}

Rtc::DriftHistory Load() {
    std::string note;
    Rtc::DriftHistory history = Driver::LoadDriftHistory(note);
    if (!note.empty()) Say(kDone, note);
    return history;
}

int Measure() {
    if (!Platform::IsClockSynchronised()) return Say(kDone, "the system clock is not synchronised; nothing measured");
    std::string why;
    const auto offset = MeasureChip(why);
    if (!offset) return Say(kFailed, why + "; nothing measured");
    Rtc::DriftHistory history = Load();
    Rtc::DriftRecord record = RecordNow(*offset);
    record.stepped = !history.empty() && Rtc::SteppedBetween(history.back(), record);
    history.push_back(record);
    const bool kept = Keep(history);
    Say(kDone, Rtc::DriftLine(history));
    return kept ? kDone : kFailed;
}

int Settled() {
    if (!Platform::IsClockSynchronised()) return Say(kDone, "the system clock is not synchronised; nothing measured");
    Rtc::DriftHistory history = Load();
    const sys_seconds now = floor<seconds>(Sys::RealtimeNow());
    if (history.empty() || history.back().afterMs || now - history.back().at > kSettleWithin) {
        return Say(kDone, "no measurement before this set to follow; nothing recorded");
    }
    std::string why;
    const auto offset = MeasureChip(why);
    if (!offset) return Say(kFailed, why + "; the next interval will not count");
    history.back().afterMs = *offset;
    return Keep(history) ? kDone : kFailed;
}

int Status() {
    std::string note;
    const Rtc::DriftHistory history = Driver::LoadDriftHistory(note);
    if (!note.empty()) return Say(kFailed, note);
    const auto estimate = Rtc::EstimateDrift(history);
    if (!estimate) {
        std::printf("no drift estimate yet: %zu sets in %s\n", history.size(), Driver::DriftHistoryPath().c_str());
        return kDone;
    }
    std::printf("%+.1f ppm (%.2f s a day) over %d sets spanning %.1f h; %s a restore\n", estimate->ppm,
                Rtc::SecondsADay(estimate->ppm), estimate->intervals, duration<double, std::ratio<3600>>(estimate->span).count(),
                Rtc::MayCorrect(*estimate) ? "corrects" : "does not yet correct (6 sets over 6 h needed)");
    return kDone;
}

} // namespace

int main(int argc, char** argv) {
    try {
        Sys::SecureStandardStreams();
        Sys::BlockOutputSignals();
        const char* word = argc == 2 ? argv[1] : "";
        if (std::strcmp(word, "measure") == 0) return Measure();
        if (std::strcmp(word, "settled") == 0) return Settled();
        if (std::strcmp(word, "status") == 0) return Status();
        return Say(kUsage, "usage: drift measure | settled | status");
    } catch (const std::exception& exc) {
        return Say(kFailed, "the clock chip could not be measured: " + Driver::Clause(exc));
    }
}
