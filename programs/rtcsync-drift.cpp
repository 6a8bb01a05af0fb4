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
#include "chip/Access.h"
#include "chip/Tick.h"
#include "chip/Validity.h"
#include "programs/Program.h"
#include "system/Clock.h"
#include "system/Error.h"
#include "system/Process.h"
#include "timekeeping/Drift.h"
#include "timekeeping/History.h"
#include "timekeeping/Number.h"
#include "timekeeping/Records.h"
#include "timekeeping/TimeText.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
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
constexpr const char* kNotSynchronised = "the system clock is not synchronised; nothing measured";

int Info(const std::string& text) { return Programs::WriteJournalLine(kProgram, Priority::Info, kDone, text); }
int Warn(int status, const std::string& text) { return Programs::WriteJournalLine(kProgram, Priority::Warning, status, text); }
int Fail(const std::string& text) { return Programs::WriteJournalLine(kProgram, Priority::Error, kFailed, text); }

constexpr const char* kPowerLost = "the clock chip lost power since its last set (its oscillator-stop flag is set), so the time it "
                                   "lost is no drift";

// The chip's clock minus the system's, in ms, on the chip's tick; none with why.
std::optional<double> MeasureChip(std::string& why) {
    const auto device = Chip::OpenChip(milliseconds::zero());
    if (!device) {
        why = Chip::kNoController;
        return std::nullopt;
    }
    if (Chip::OscillatorStopped(device->controller)) {
        why = kPowerLost;
        return std::nullopt;
    }
    const Chip::TickReading read = Chip::ReadOnTick(device->controller, Chip::ReadTimeRegisters(device->controller));
    if (!read.tick || read.instant.validity != Chip::Validity::Valid) {
        why = "the clock chip holds no running time it could be measured by";
        return std::nullopt;
    }
    return duration<double, std::milli>(Chip::ChipLead(*read.tick, read.instant.at)).count();
}

Timekeeping::DriftRecord RecordNow(std::optional<double> offsetMs) {
    Timekeeping::DriftRecord record;
    record.at = floor<seconds>(Sys::RealtimeNow());
    record.offsetMs = offsetMs;
    record.realtimeMinusBootNs = Sys::RealtimeMinusBoottime().count();
    return record;
}

// The history, with a journal line where it counts as none.
Timekeeping::DriftHistory LoadHistorySayingWhy() {
    std::string note;
    Timekeeping::DriftHistory history = Timekeeping::LoadDriftHistory(note);
    if (!note.empty()) Warn(kDone, note);
    return history;
}

// Writes history, saying so if it cannot: the set goes ahead all the same.
bool WriteHistory(const Timekeeping::DriftHistory& history) {
    try {
        Timekeeping::KeepDriftHistory(history);
        return true;
    } catch (const Sys::Error& error) {
        Fail(Sys::WithoutFullStop(error) + "; the drift history was left as it was");
        return false;
    }
}

int Measure() {
    if (!Sys::ClockSynchronised()) return Info(kNotSynchronised);
    std::string why;
    const auto offset = MeasureChip(why);
    if (!offset && why == kPowerLost) return Warn(kDone, why + "; nothing measured");
    if (!offset) return Fail(why + "; nothing measured");
    const Sys::FileDescriptor lock = Timekeeping::LockDriftHistory();
    Timekeeping::DriftHistory history = LoadHistorySayingWhy();
    Timekeeping::DriftRecord record = RecordNow(offset);
    if (!history.empty() && record.at < history.back().at) {
        return Warn(kFailed, "the system clock reads " + Timekeeping::UtcText(record.at) +
                                 ", earlier than the newest record of the drift history, so this measurement is left out");
    }
    record.stepped = !history.empty() && Timekeeping::SteppedBetween(history.back(), record);
    history.push_back(record);
    const bool kept = WriteHistory(history);
    const auto estimate = Timekeeping::EstimateDrift(history);
    const bool suspect = estimate && Timekeeping::IsSuspect(*estimate);
    Programs::WriteJournalLine(kProgram, suspect ? Priority::Warning : Priority::Info, kDone, Timekeeping::DriftLine(history));
    return kept ? kDone : kFailed;
}

// Whether the newest record is a set made within the last few minutes, which a settled measurement belongs to.
bool FollowsASet(const Timekeeping::DriftHistory& history) {
    return !history.empty() && Timekeeping::WasSet(history.back()) &&
           floor<seconds>(Sys::RealtimeNow()) - history.back().at <= Timekeeping::kSetMeasuredWithin;
}

// Leaves set's mark in the chip, so that a restore knows the set as the chip's own; false with why.
bool MarkChip(const Timekeeping::DriftRecord& set, std::string& why) {
    try {
        const auto device = Chip::OpenChip(milliseconds::zero());
        if (device) Chip::WriteSetMark(device->controller, Timekeeping::SetMarkOf(set));
        why = Chip::kNoController;
        return device.has_value();
    } catch (const Sys::Error& error) {
        why = Sys::WithoutFullStop(error);
        return false;
    }
}

int Settled() {
    if (!Sys::ClockSynchronised()) return Info(kNotSynchronised);
    const std::string nothing = "no set in the last " + std::to_string(Timekeeping::kSetMeasuredWithin.count()) + " min to follow; nothing recorded";
    if (!FollowsASet(LoadHistorySayingWhy())) return Info(nothing);
    std::string why;
    const auto offset = MeasureChip(why);
    const Sys::FileDescriptor lock = Timekeeping::LockDriftHistory();
    Timekeeping::DriftHistory history = LoadHistorySayingWhy();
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
        const auto device = Chip::OpenChip(milliseconds::zero());
        if (device) return Chip::OscillatorStopped(device->controller);
    } catch (const Sys::Error&) {
    }
    return std::nullopt;
}

// systemd gives a stop command the run's result and exit status.
int Finished() {
    const auto result = Sys::Environment("SERVICE_RESULT");
    // A run its condition skipped set nothing, and failed at nothing.
    if (!result || *result == "exec-condition") return kDone;
    Timekeeping::SetRun run;
    run.at = floor<seconds>(Sys::RealtimeNow());
    run.succeeded = *result == "success";
    // A number (past 255, or past what an int holds, 255), or a signal's name (then 0).
    const std::string status = Sys::Environment("EXIT_STATUS").value_or("");
    constexpr double kStatusLimit = 255;
    const double code = Timekeeping::ParseNumber(status, 0.0, std::numeric_limits<double>::max()).value_or(0);
    run.status = static_cast<int>(std::min(code, kStatusLimit));
    run.oscillatorStopped = StopFlag();
    Timekeeping::KeepSetRun(run);
    return kDone;
}

// What a restore now would do with the estimate, by the same rules (as if the chip carried its last set's mark).
std::string RestoreWould(const Timekeeping::DriftHistory& history, const Timekeeping::DriftEstimate& estimate) {
    const Timekeeping::DriftRecord* last = Timekeeping::LastSet(history);
    const Timekeeping::DriftCorrection now =
        Timekeeping::CorrectionAt(history, floor<seconds>(Sys::RealtimeNow()), last ? Timekeeping::SetMarkOf(*last) : 0);
    return Timekeeping::RestoreWould(estimate, now);
}

int Status() {
    std::string note;
    const Timekeeping::DriftHistory history = Timekeeping::LoadDriftHistory(note);
    if (!note.empty()) return Fail(note);
    const auto estimate = Timekeeping::EstimateDrift(history);
    if (!estimate) {
        const std::string needs = Timekeeping::CorrectNeeds();
        std::printf("no drift estimate yet: %zu records in %s, no interval that counts; a restore corrects the drift "
                    "once %s count\n", history.size(), Timekeeping::DriftHistoryPath().c_str(), needs.c_str());
        return kDone;
    }
    std::printf("%+.1f ppm (%.2f s a day) over %d intervals spanning %.1f h; %s\n", estimate->ppm,
                Timekeeping::SecondsADay(estimate->ppm), estimate->intervals, duration<double, std::ratio<3600>>(estimate->span).count(),
                RestoreWould(history, *estimate).c_str());
    return kDone;
}

} // namespace

int main(int argc, char** argv) {
    try {
        Programs::MakeProcessSafe();
        const char* word = argc == 2 ? argv[1] : "";
        if (std::strcmp(word, "measure") == 0) return Measure();
        if (std::strcmp(word, "settled") == 0) return Settled();
        if (std::strcmp(word, "status") == 0) return Status();
        if (std::strcmp(word, "finished") == 0) return Finished();
        return Programs::WriteJournalLine(kProgram, Priority::Error, kUsage, "usage: drift measure | settled | status | finished");
    } catch (const std::exception& exc) {
        return Fail("the clock chip could not be measured: " + Sys::WithoutFullStop(exc));
    }
}
