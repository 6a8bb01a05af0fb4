// The chip's drift, measured around each timed set and kept in its history:
//   drift measure   before the set: the chip against the synchronised system
//                   clock on its tick, recorded, and one journal line
//   drift settled   after it: the chip's offset once set, so that the next
//                   interval starts from what the set left
//   drift status    the history's estimate, for a person
//   drift finished  after the set service's run (its ExecStopPost): what the
//                   run did and the chip's stop flag, kept; then the metrics
//                   for node_exporter
// A measurement holds the set up by a few of the chip's ticks at most, and
// its failure never stops it (the unit ignores these exit statuses).
// Exit status: 0 done or rightly nothing to do, 1 failure, 2 usage.
#include "platform/Error.h"
#include "platform/Host.h"
#include "platform/Text.h"
#include "platform/Time.h"
#include "programs/ChipAccess.h"
#include "rtc/Clock.h"
#include "rtc/Drift.h"
#include "rtc/History.h"
#include "rtc/Status.h"
#include "rtc/Tick.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

namespace {

using namespace std::chrono;

using Programs::kDone;
using Programs::kFailed;
using Programs::Priority;

constexpr const char* kProgram = "rtcsync-drift";
constexpr int kUsage = 2;

int Info(const std::string& text) { return Programs::WriteJournalLine(kProgram, Priority::Info, kDone, text); }
int Warn(int status, const std::string& text) { return Programs::WriteJournalLine(kProgram, Priority::Warning, status, text); }
int Fail(const std::string& text) { return Programs::WriteJournalLine(kProgram, Priority::Error, kFailed, text); }

// The chip's clock minus the system's, in ms, on the chip's tick; none with why.
std::optional<double> MeasureChip(std::string& why) {
    const auto device = Programs::OpenChip(milliseconds::zero());
    if (!device) {
        why = "no I2C controller found (no /dev/i2c-N)";
        return std::nullopt;
    }
    const auto tick = Rtc::InstantOf(Rtc::ReadTimeRegisters(*device)).validity == Rtc::Validity::Valid
                          ? Rtc::NarrowTick(*device) : std::nullopt;
    const Rtc::ChipInstant named = tick ? Rtc::InstantOf(tick->registers) : Rtc::ChipInstant{};
    if (named.validity != Rtc::Validity::Valid) {
        why = "the clock chip holds no running time it could be measured by";
        return std::nullopt;
    }
    return duration<double, std::milli>(Rtc::ChipLead(*tick, named.at)).count();
}

Rtc::DriftRecord RecordNow(std::optional<double> offsetMs) {
    Rtc::DriftRecord record;
    record.at = floor<seconds>(Platform::GetSystemClock());
    record.offsetMs = offsetMs;
    record.realtimeMinusBootNs = Platform::GetClockMinusBootClock().count();
    return record;
}

// The history, with a journal line where it counts as none.
Rtc::DriftHistory LoadHistorySayingWhy() {
    std::string note;
    Rtc::DriftHistory history = Rtc::LoadDriftHistory(note);
    if (!note.empty()) Warn(kDone, note);
    return history;
}

// Writes history, saying so if it cannot: the set goes ahead all the same.
bool WriteHistory(const Rtc::DriftHistory& history) {
    try {
        Rtc::KeepDriftHistory(history);
        return true;
    } catch (const Platform::COMException& error) {
        Fail(Platform::WithoutFullStop(error) + "; the drift history was left as it was");
        return false;
    }
}

int Measure() {
    if (!Platform::IsClockSynchronised()) return Info("the system clock is not synchronised; nothing measured");
    std::string why;
    const auto offset = MeasureChip(why);
    if (!offset) return Fail(why + "; nothing measured");
    const std::shared_ptr<void> lock = Rtc::LockDriftHistory();
    Rtc::DriftHistory history = LoadHistorySayingWhy();
    Rtc::DriftRecord record = RecordNow(offset);
    if (!history.empty() && record.at < history.back().at) {
        return Warn(kFailed, "the system clock reads " + Rtc::UtcText(Platform::SystemTimeOf(record.at)) +
                                 ", earlier than the newest record of the drift history, so this measurement is left out");
    }
    record.stepped = !history.empty() && Rtc::SteppedBetween(history.back(), record);
    history.push_back(record);
    const bool kept = WriteHistory(history);
    const auto estimate = Rtc::EstimateDrift(history);
    const bool suspect = estimate && Rtc::IsSuspect(*estimate);
    Programs::WriteJournalLine(kProgram, suspect ? Priority::Warning : Priority::Info, kDone, Rtc::DriftLine(history));
    return kept ? kDone : kFailed;
}

// Whether the newest record is a set made within the last few minutes, which a settled measurement belongs to.
bool FollowsASet(const Rtc::DriftHistory& history) {
    return !history.empty() && Rtc::WasSet(history.back()) &&
           floor<seconds>(Platform::GetSystemClock()) - history.back().at <= Rtc::kSetWithin;
}

// Leaves set's mark in the chip, so that a restore knows the set as the chip's own; false with why.
bool MarkChip(const Rtc::DriftRecord& set, std::string& why) {
    try {
        const auto device = Programs::OpenChip(milliseconds::zero());
        if (device) Rtc::WriteSetMark(*device, Rtc::SetMarkOf(set));
        why = "no I2C controller found (no /dev/i2c-N)";
        return device != nullptr;
    } catch (const Platform::COMException& error) {
        why = Platform::WithoutFullStop(error);
        return false;
    }
}

int Settled() {
    if (!Platform::IsClockSynchronised()) return Info("the system clock is not synchronised; nothing measured");
    const std::string nothing = "no set in the last " + std::to_string(Rtc::kSetWithin.count()) + " min to follow; nothing recorded";
    if (!FollowsASet(LoadHistorySayingWhy())) return Info(nothing);
    std::string why;
    const auto offset = MeasureChip(why);
    const std::shared_ptr<void> lock = Rtc::LockDriftHistory();
    Rtc::DriftHistory history = LoadHistorySayingWhy();
    if (!FollowsASet(history)) return Info(nothing);
    std::string unmarked;
    if (!MarkChip(history.back(), unmarked)) {
        Warn(kDone, "the set's mark could not be written to the chip (" + unmarked + "), so the next restore is not corrected for drift");
    }
    if (!offset) return Fail(why + "; the next interval will not count");
    history.back().afterMs = *offset;
    history.back().setUnmeasured = false;
    return WriteHistory(history) ? kDone : kFailed;
}

// The chip's oscillator-stop flag, if the chip can be read at once.
std::optional<bool> StopFlag() {
    try {
        const auto device = Programs::OpenChip(milliseconds::zero());
        if (device) return Rtc::OscillatorStopped(*device);
    } catch (const Platform::COMException&) {
    }
    return std::nullopt;
}

// systemd gives a stop command the run's result and exit status.
int Finished() {
    const auto result = Platform::Environment("SERVICE_RESULT");
    // A run its condition skipped set nothing, and failed at nothing.
    if (!result || *result == "exec-condition") return kDone;
    Rtc::SetRun run;
    run.at = floor<seconds>(Platform::GetSystemClock());
    run.succeeded = *result == "success";
    // A number, or a signal's name (then 0).
    const std::string status = Platform::Environment("EXIT_STATUS").value_or("");
    constexpr int kStatusLimit = 255;
    int code = 0;
    const auto parsed = std::from_chars(status.data(), status.data() + status.size(), code);
    run.status = parsed.ec == std::errc::result_out_of_range ? kStatusLimit : parsed.ec == std::errc{} ? std::clamp(code, 0, kStatusLimit) : 0;
    run.oscillatorStopped = StopFlag();
    Rtc::KeepSetRun(run);
    return kDone;
}

// What a restore now would do with the estimate, by the same rules (as if the chip carried its last set's mark).
std::string RestoreWould(const Rtc::DriftHistory& history, const Rtc::DriftEstimate& estimate) {
    if (!Rtc::MayCorrect(estimate)) return "a restore corrects it once " + Rtc::CorrectNeeds() + " count";
    const Rtc::DriftRecord* last = Rtc::LastSet(history);
    const Rtc::DriftCorrection now =
        Rtc::CorrectionAt(history, floor<seconds>(Platform::GetSystemClock()), last ? Rtc::SetMarkOf(*last) : 0);
    return now.none.empty() ? "a restore corrects it" : "a restore would not correct it: " + now.none;
}

int Status() {
    std::string note;
    const Rtc::DriftHistory history = Rtc::LoadDriftHistory(note);
    if (!note.empty()) return Fail(note);
    const auto estimate = Rtc::EstimateDrift(history);
    if (!estimate) {
        const std::string needs = Rtc::CorrectNeeds();
        std::printf("no drift estimate yet: %zu records in %s, no interval that counts; a restore corrects the drift "
                    "once %s count\n", history.size(), Rtc::DriftHistoryPath().c_str(), needs.c_str());
        return kDone;
    }
    std::printf("%+.1f ppm (%.2f s a day) over %d intervals spanning %.1f h; %s\n", estimate->ppm,
                Rtc::SecondsADay(estimate->ppm), estimate->intervals, duration<double, std::ratio<3600>>(estimate->span).count(),
                RestoreWould(history, *estimate).c_str());
    return kDone;
}

} // namespace

int main(int argc, char** argv) {
    try {
        Platform::MakeProcessSafe();
        const char* word = argc == 2 ? argv[1] : "";
        if (std::strcmp(word, "measure") == 0) return Measure();
        if (std::strcmp(word, "settled") == 0) return Settled();
        if (std::strcmp(word, "status") == 0) return Status();
        if (std::strcmp(word, "finished") == 0) return Finished();
        return Programs::WriteJournalLine(kProgram, Priority::Error, kUsage, "usage: drift measure | settled | status | finished");
    } catch (const std::exception& exc) {
        return Fail("the clock chip could not be measured: " + Platform::WithoutFullStop(exc));
    }
}
