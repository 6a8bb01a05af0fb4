// The chip's drift, measured around each timed set and kept in its history:
//   drift measure   before the set: the chip against the synchronised system
//                   clock on its tick, recorded, and one journal line
//   drift settled   after it: the chip's offset once set, so that the next
//                   interval starts from what the set left, its mark, and on
//                   a chip proven a DS3231 the aging offset its history chooses
//   drift check     at a clean shutdown: the chip against the synchronised
//                   clock and its history; a chip set by another hand, or
//                   another chip, recorded and its base dropped
//   drift status    the history's estimate, for a person
//   drift finished  after the set service's run (its ExecStopPost): what the
//                   run did, whether its set was recorded, what a killed run
//                   left, and the chip's stop flag, kept; then the metrics
//                   for node_exporter
//   drift cell-replaced  the operator's word that the coin cell is new: a
//                   power loss kept since is forgotten
//   drift trim-off | trim-on | trim-clear  the operator's word on trimming:
//                   off, on again, or off with 0 written now
// A measurement holds the set up by a few of the chip's ticks at most, and
// its failure never stops it (the unit ignores these exit statuses).
// Exit status: 0 done or rightly nothing to do, 1 failure, 2 usage.
#include "chip/Access.h"
#include "chip/Aging.h"
#include "chip/Reading.h"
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
#include "timekeeping/Trim.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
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
int Warn(int status, const std::string& text) {
    return Programs::WriteJournalLine(kProgram, Priority::Warning, status, text);
}
int Fail(const std::string& text) { return Programs::WriteJournalLine(kProgram, Priority::Error, kFailed, text); }

constexpr const char* kPowerLost =
    "the clock chip lost power since its last set (its oscillator-stop flag is set), so the time it "
    "lost is no drift";

// The chip as measured: its clock minus the system's, in ms, on its tick,
// its set mark, and what a look at its family found.
struct Measured {
    double chipLeadMs = 0;
    std::uint32_t mark = 0;
    Chip::Family family = Chip::Family::Unknown;
    std::optional<int> aging;
    std::optional<double> celsius;
};

// The chip measured; none with why (its stop flag set: stopped).
std::optional<Measured> MeasureChip(std::string& why, bool& stopped) {
    const auto device = Chip::OpenChip(milliseconds::zero());
    if (!device) {
        why = Chip::kNoController;
        return std::nullopt;
    }
    const Chip::Reading read = Chip::ReadChip(*device);
    stopped = read.stopped;
    if (stopped) {
        why = kPowerLost;
        return std::nullopt;
    }
    if (!read.tick) {
        why = "the clock chip holds no running time it could be measured by";
        return std::nullopt;
    }
    return Measured{duration<double, std::milli>(read.tick->chipLead).count(), read.mark, read.family, read.aging,
                    read.celsius};
}

Timekeeping::DriftRecord RecordNow(std::optional<double> chipLeadMs) {
    Timekeeping::DriftRecord record;
    record.at = floor<seconds>(Sys::RealtimeNow());
    record.chipLeadMs = chipLeadMs;
    record.realMinusBootNs = Sys::RealMinusBoot().count();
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

// Leaves mark in the chip; false with why.
bool WriteMark(std::uint32_t mark, std::string& why) {
    try {
        const auto device = Chip::OpenChip(milliseconds::zero());
        if (device) Chip::WriteSetMark(device->controller, mark);
        why = Chip::kNoController;
        return device.has_value();
    } catch (const Sys::Error& error) {
        why = Sys::WithoutFullStop(error);
        return false;
    }
}

// Leaves set's mark in the chip, so that a restore knows the set as the chip's own.
bool MarkChip(const Timekeeping::DriftRecord& set, std::string& why) {
    return WriteMark(Timekeeping::SetMarkOf(set), why);
}
// No mark: no restore corrects from any set. False, said, if it could not be cleared.
bool DropBase() {
    std::string why;
    if (WriteMark(0, why)) return true;
    Fail("the set mark could not be cleared (" + why +
         "), so a restore may correct from a set the chip no longer holds");
    return false;
}

// Records a synchronised clock dates later than now set aside, saying so; false if they could not be.
bool SetAsideAhead(Timekeeping::DriftHistory& history, sys_seconds now) {
    try {
        const std::size_t moved = Timekeeping::SetAsideRecordsAfter(history, now);
        if (moved > 0) {
            Warn(kDone, std::to_string(moved) +
                            " records of the drift history are dated after the synchronised clock (" +
                            Timekeeping::UtcText(now) + "): made from a wrong clock, they were moved to " +
                            Timekeeping::AheadHistoryPath() + " and count for nothing");
        }
        return true;
    } catch (const Sys::Error& error) {
        Fail(Sys::WithoutFullStop(error) + "; the records dated after the synchronised clock could not be set aside");
        return false;
    }
}

// What a measurement found of the chip, said where it is not the chip its history expects.
void SayWhatWasSeen(const Timekeeping::DriftHistory& history, const Timekeeping::DriftRecord& record, bool dropped) {
    const Timekeeping::DriftRecord* last = Timekeeping::LastSet(history);
    if (last == nullptr) return;
    const std::string set = "its last recorded set (" + Timekeeping::UtcText(last->at) + ")";
    const auto spell = Timekeeping::UnwatchedSpell(history);
    if (spell && record.seen == Timekeeping::ChipSeen::Own) {
        Info(Timekeeping::SpellText(*spell) + "; the chip is where its drift since " + set +
             " puts it, so that set stays its base");
    } else if (spell && record.seen == Timekeeping::ChipSeen::Other) {
        Warn(kDone, Timekeeping::SpellText(*spell) + ", and the chip is not where its drift since " + set +
                        " puts it: the intervals before count no more, and a new line of history begins here");
    } else if (record.seen == Timekeeping::ChipSeen::Other) {
        Warn(kDone, "the clock chip does not carry the mark of " + set +
                        ": another chip, or a drift history from another "
                        "board; the intervals before count no more, and a new line of history begins here");
    } else if (record.seen == Timekeeping::ChipSeen::Hand) {
        const double expected = Timekeeping::ExpectedLeadMs(history, record.at);
        Warn(kDone,
             "the clock chip is " + Timekeeping::SpanText(std::abs(*record.chipLeadMs)) +
                 (*record.chipLeadMs < 0 ? " behind" : " ahead") + " where its drift since " + set + " puts it " +
                 Timekeeping::SpanText(std::abs(expected)) + (expected < 0 ? " behind" : " ahead") +
                 ": it was set since by another hand, or its drift changed, so this interval does not count" +
                 (dropped ? "; its base is dropped, so no restore corrects from that set: after setting the chip "
                            "with another tool, run sudo systemctl start rtcsync-set-time.service"
                          : ""));
    }
}

// The chip measured and judged against its history, under the lock; none (and a journal line) if it cannot be.
struct Judged {
    Sys::FileDescriptor lock;
    Timekeeping::DriftHistory history;
    Timekeeping::DriftRecord record;
};

// That the chip was out of reach (seen) at a synchronised now, kept in its
// history: no restore corrects from its last set until a measurement finds
// it untouched.
int NoteOutOfReach(Timekeeping::ChipSeen seen, const std::string& why) {
    const std::string line = why + "; nothing measured";
    try {
        const Sys::FileDescriptor lock = Timekeeping::LockDriftHistory();
        Timekeeping::DriftHistory history = LoadHistorySayingWhy();
        Timekeeping::DriftRecord record = RecordNow(std::nullopt);
        record.seen = seen;
        if (!SetAsideAhead(history, record.at) || (!history.empty() && record.at < history.back().at)) {
            return Fail(line + ", and its spell out of reach could not be recorded");
        }
        record.stepped = !history.empty() && Timekeeping::SteppedBetween(history.back(), record);
        Timekeeping::NoteAway(history, record);
        if (!WriteHistory(history)) return kFailed;
    } catch (const Sys::Error& error) {
        return Fail(line + ", and its spell out of reach could not be recorded: " + Sys::WithoutFullStop(error));
    }
    return Fail(line + "; the chip is recorded as out of reach, so no restore corrects it from its last set until a "
                       "measurement finds it untouched");
}

std::optional<Judged> MeasureAndJudge(int& status) {
    std::string why;
    bool stopped = false;
    std::optional<Measured> measured;
    try {
        measured = MeasureChip(why, stopped);
        if (!measured && why == Chip::kNoController) {
            status = NoteOutOfReach(Timekeeping::ChipSeen::Unread, why);
            return std::nullopt;
        }
    } catch (const Sys::AddressHeld& error) {
        status = NoteOutOfReach(Timekeeping::ChipSeen::Driver, Sys::WithoutFullStop(error));
        return std::nullopt;
    } catch (const Sys::Error& error) {
        status = NoteOutOfReach(Timekeeping::ChipSeen::Unread,
                                "the clock chip could not be measured: " + Sys::WithoutFullStop(error));
        return std::nullopt;
    }
    if (!measured) {
        // Met here first, the loss is kept as the restore keeps it; the set is about to clear the flag.
        const std::string unkept = stopped ? Timekeeping::KeepPowerLost() : std::string();
        if (!unkept.empty()) why += "; the power loss could not be kept: " + unkept;
        status = stopped ? Warn(kDone, why + "; nothing measured") : Fail(why + "; nothing measured");
        return std::nullopt;
    }
    Judged judged{Timekeeping::LockDriftHistory(), LoadHistorySayingWhy(), RecordNow(measured->chipLeadMs)};
    judged.record.aging = measured->aging;
    judged.record.celsius = measured->celsius;
    if (!SetAsideAhead(judged.history, judged.record.at)) {
        status = kFailed;
        return std::nullopt;
    }
    if (!judged.history.empty() && judged.record.at < judged.history.back().at) {
        status =
            Warn(kFailed, "the system clock reads " + Timekeeping::UtcText(judged.record.at) +
                              ", earlier than the newest record of the drift history, so this measurement is left out");
        return std::nullopt;
    }
    judged.record.stepped =
        !judged.history.empty() && Timekeeping::SteppedBetween(judged.history.back(), judged.record);
    judged.record.seen = Timekeeping::JudgeChip(judged.history, judged.record.at, measured->chipLeadMs, measured->mark);
    status = kDone;
    return judged;
}

int Measure() {
    if (!Sys::ClockSynchronised()) return Info(kNotSynchronised);
    int status = kDone;
    auto judged = MeasureAndJudge(status);
    if (!judged) return status;
    Timekeeping::DriftHistory& history = judged->history;
    // Whatever the set after it does, the chip's base is gone.
    bool dropped = false;
    if (judged->record.seen == Timekeeping::ChipSeen::Hand) dropped = DropBase();
    SayWhatWasSeen(history, judged->record, dropped);
    history.push_back(judged->record);
    const bool written = WriteHistory(history);
    const auto estimate = Timekeeping::EstimateDrift(history);
    const bool suspect = estimate && Timekeeping::IsSuspect(*estimate);
    Programs::WriteJournalLine(kProgram, suspect ? Priority::Warning : Priority::Info, kDone,
                               Timekeeping::DriftLine(history));
    return written ? kDone : kFailed;
}

// At a clean shutdown: a chip set by another hand, or another chip, found
// while the clock can tell, so that the next boot's restore does not correct
// it from a set it no longer carries. A chip as its history expects leaves
// nothing recorded (a measurement between sets would break their interval).
int Check() {
    if (!Sys::ClockSynchronised()) return Info("the system clock is not synchronised; nothing checked");
    int status = kDone;
    auto judged = MeasureAndJudge(status);
    if (!judged) return status;
    Timekeeping::DriftRecord& record = judged->record;
    // Found untouched after a spell out of reach, it is kept: the spell ends there.
    const bool afterSpell = Timekeeping::UnwatchedSpell(judged->history).has_value();
    if (record.seen != Timekeeping::ChipSeen::Hand && record.seen != Timekeeping::ChipSeen::Other && !afterSpell) {
        return Info("the clock chip is " + Timekeeping::SpanText(std::abs(*record.chipLeadMs)) +
                    (*record.chipLeadMs < 0 ? " behind" : " ahead of") +
                    " the synchronised clock, as its drift history expects; nothing recorded");
    }
    const bool dropped = record.seen == Timekeeping::ChipSeen::Hand && DropBase();
    SayWhatWasSeen(judged->history, record, dropped);
    judged->history.push_back(record);
    return WriteHistory(judged->history) && (dropped || record.seen != Timekeeping::ChipSeen::Hand) ? kDone : kFailed;
}

// The aging offset steps written, put in force and read back; none, said, where it could not be.
std::optional<int> WriteAgingSayingWhy(int steps) {
    std::string why;
    try {
        const auto device = Chip::OpenChip(milliseconds::zero());
        if (device) return Chip::WriteAging(device->controller, steps);
        why = Chip::kNoController;
    } catch (const Sys::Error& error) {
        why = Sys::WithoutFullStop(error);
    }
    Warn(kDone, "the aging offset " + Timekeeping::StepsText(steps) + " could not be written (" + why +
                    "), so what the chip holds there is unknown, and no restore corrects it until its next set");
    return std::nullopt;
}

// The offset choice takes written after set: in force where it reads back so, else lost, said.
void KeepTrim(Timekeeping::DriftRecord& set, const Timekeeping::TrimChoice& choice) {
    const int steps = *choice.steps;
    const auto read = WriteAgingSayingWhy(steps);
    if (read != steps) {
        set.trimLost = true;
        if (read) {
            Warn(kDone, "the aging offset read back " + Timekeeping::StepsText(read) + " after " +
                            Timekeeping::StepsText(steps) +
                            " was written, so it is not counted in force, and no restore corrects the chip until its "
                            "next set");
        }
        return;
    }
    set.trim = steps;
    if (set.aging != steps || !choice.why.empty()) {
        Info("the aging offset is " + Timekeeping::StepsText(steps) + ", where it was " +
             Timekeeping::StepsText(set.aging.value_or(0)) + (choice.why.empty() ? "" : ": " + choice.why));
    }
}

// After a set (history's newest record, which the frame left at 0): the
// offset its history chooses written to a chip proven a DS3231, and recorded
// as in force only where it reads back so.
void Trim(Timekeeping::DriftHistory& history, bool ds3231) {
    const Timekeeping::KeptState kept = Timekeeping::LoadKeptState();
    if (!kept.trimNote.empty()) Warn(kDone, kept.trimNote);
    const Timekeeping::TrimGround ground = Timekeeping::GroundOf(kept, ds3231, floor<seconds>(Sys::RealtimeNow()));
    const Timekeeping::TrimChoice choice = Timekeeping::ChooseTrim(history, ground);
    if (choice.refused) Warn(kDone, "the aging offset is left at 0: " + choice.why);
    if (choice.steps) KeepTrim(history.back(), choice);
}

// Whether the newest record is a set made within the last few minutes, which a settled measurement belongs to.
bool FollowsASet(const Timekeeping::DriftHistory& history) {
    return !history.empty() && Timekeeping::WasSet(history.back()) &&
           floor<seconds>(Sys::RealtimeNow()) - history.back().at <= Timekeeping::kSetMeasuredWithin;
}

int Settled() {
    if (!Sys::ClockSynchronised()) return Info(kNotSynchronised);
    const std::string nothing = "no set in the last " + std::to_string(Timekeeping::kSetMeasuredWithin.count()) +
                                " min to follow; nothing recorded";
    if (!FollowsASet(LoadHistorySayingWhy())) return Info(nothing);
    std::string why;
    bool stopped = false;
    const auto measured = MeasureChip(why, stopped);
    const Sys::FileDescriptor lock = Timekeeping::LockDriftHistory();
    Timekeeping::DriftHistory history = LoadHistorySayingWhy();
    if (!FollowsASet(history)) return Info(nothing);
    // Unmarked, the set is no base: measured after, it would be judged by a mark the chip lacks.
    std::string unmarked;
    if (!MarkChip(history.back(), unmarked)) {
        return Fail("the set's mark could not be written to the chip (" + unmarked +
                    "), so the next restore is not corrected "
                    "for drift, and the next interval will not count");
    }
    if (!measured) return Fail(why + "; the next interval will not count");
    history.back().afterMs = measured->chipLeadMs;
    history.back().setUnmeasured = false;
    Trim(history, measured->family == Chip::Family::Ds3231);
    if (WriteHistory(history)) return kDone;
    // Unrecorded, a trim would have the chip run at a rate no correction from this set knows: the frame's 0 again.
    if (history.back().trim) WriteAgingSayingWhy(0);
    return kFailed;
}

// The chip's oscillator-stop flag, if the chip can be read at once.
std::optional<bool> StopFlag() {
    try {
        const auto device = Chip::OpenChip(milliseconds::zero());
        if (device) return Chip::OscillatorStopped(device->controller);
    } catch (const Sys::Error&) {}
    return std::nullopt;
}

// What the history holds of the run that just ended: the set it made, if
// one was recorded within the last few minutes, and the mark of the last
// good set before; why there is no such set.
struct RunRecorded {
    std::optional<Timekeeping::DriftRecord> set;
    std::optional<Timekeeping::DriftRecord> measured; // the run's own measurement before a set, if any
    std::optional<std::uint32_t> earlierMark;
    std::string why;
};

// Within the last few minutes, by a clock no earlier than it.
bool Recent(const Timekeeping::DriftRecord& r, sys_seconds now) {
    return r.at <= now && now - r.at <= Timekeeping::kSetMeasuredWithin;
}

RunRecorded WhatTheHistoryHolds() {
    RunRecorded held;
    try {
        const Sys::FileDescriptor lock = Timekeeping::LockDriftHistory();
        const Timekeeping::DriftHistory history = Timekeeping::LoadDriftHistory(held.why);
        if (!held.why.empty()) return held;
        const auto now = floor<seconds>(Sys::RealtimeNow());
        const Timekeeping::DriftRecord* last = Timekeeping::LastSet(history);
        if (last != nullptr && Recent(*last, now)) {
            held.set = *last;
            return held;
        }
        if (!history.empty() && !Timekeeping::TriedSet(history.back()) && Recent(history.back(), now))
            held.measured = history.back();
        if (const Timekeeping::DriftRecord* good = Timekeeping::LastGoodSet(history))
            held.earlierMark = Timekeeping::SetMarkOf(*good);
        held.why = !history.empty() && history.back().at > now
                       ? "the system clock reads " + Timekeeping::UtcText(now) +
                             ", earlier than the newest record of the drift history"
                       : "no record of it is in " + Timekeeping::DriftHistoryPath();
    } catch (const Sys::Error& error) {
        held.why = Sys::WithoutFullStop(error);
    }
    return held;
}

// The chip's set mark, if the chip can be read at once.
std::optional<std::uint32_t> ChipMark() {
    try {
        const auto device = Chip::OpenChip(milliseconds::zero());
        if (device) return Chip::ReadSetMark(device->controller);
    } catch (const Sys::Error&) {}
    return std::nullopt;
}

// What the chip holds when no set of the run's was recorded, from what its
// measurement saw before the set.
std::string HeldWithoutSet(const RunRecorded& held) {
    using Timekeeping::ChipSeen;
    const ChipSeen seen = held.measured ? held.measured->seen : ChipSeen::Unknown;
    const std::string found = " (found by the measurement before it)";
    if (seen == ChipSeen::Hand) {
        return "before the chip was set: it holds a set by another hand" + found +
               ", and no restore corrects it from an older set";
    }
    if (seen == ChipSeen::Other) {
        return "before the chip was set: it holds another chip's or another base's time" + found +
               ", and no restore corrects it from an older set";
    }
    if (Timekeeping::IsAway(seen)) {
        return "before the chip was set: the chip could not be reached" + found +
               ", so what it holds is unknown, and no restore corrects it from an older set";
    }
    const auto mark = ChipMark();
    if (mark && held.earlierMark && *mark == *held.earlierMark)
        return "before the chip was set: it holds its last recorded set";
    return "with no set recorded: the chip may have been set, and no restore corrects from an older set";
}

// What a run killed by signal left in the chip and the history.
std::string KilledLeft(const std::string& signal, const RunRecorded& held) {
    const std::string killed = "was killed (SIG" + signal + ") ";
    if (held.set && held.set->setFailed)
        return killed + "after a write to the chip that failed: what the chip holds is unknown";
    if (held.set) {
        const auto mark = ChipMark();
        return killed + "after the chip was set and recorded" +
               (mark && *mark == Timekeeping::SetMarkOf(*held.set)
                    ? " and marked: the set is whole"
                    : ", before it was marked: no restore corrects from it");
    }
    return killed + HeldWithoutSet(held);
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
    const auto code = Timekeeping::ParseNumber(status, 0.0, std::numeric_limits<double>::max());
    run.status = static_cast<int>(std::min(code.value_or(0), kStatusLimit));
    run.oscillatorStopped = StopFlag();
    const RunRecorded held = WhatTheHistoryHolds();
    int done = kDone;
    if (run.succeeded && !held.set) {
        run.recorded = false;
        run.left = "the set was not recorded: " + held.why;
        done = Fail(run.left + "; no restore corrects from it");
    } else if (!run.succeeded && !code && !status.empty()) {
        run.left = KilledLeft(status, held);
        Warn(kDone, "the set service's run " + run.left);
    } else if (!run.succeeded && !held.set) {
        run.left = "failed (status " + std::to_string(run.status) + ") " + HeldWithoutSet(held);
        Warn(kDone, "the set service's run " + run.left);
    }
    if (const std::string unkept = Timekeeping::KeepSetRun(run); !unkept.empty()) {
        Warn(kDone, "the set service's run could not be kept: " + unkept);
    }
    return done;
}

// What a restore now would do with the estimate, by the same rules (as if the chip carried its last set's mark).
std::string RestoreWouldNow(const Timekeeping::DriftHistory& history, const Timekeeping::DriftEstimate& estimate) {
    const Timekeeping::DriftRecord* last = Timekeeping::LastSet(history);
    const Timekeeping::DriftCorrection now = Timekeeping::CorrectionAt(history, floor<seconds>(Sys::RealtimeNow()),
                                                                       last ? Timekeeping::SetMarkOf(*last) : 0);
    return Timekeeping::RestoreWould(estimate, now);
}

int Status() {
    std::string note;
    const Timekeeping::DriftHistory history = Timekeeping::LoadDriftHistory(note);
    if (!note.empty()) return Fail(note);
    const auto estimate = Timekeeping::EstimateDrift(history);
    const std::string earlier = Timekeeping::EarlierLinesText(history);
    if (!estimate) {
        const std::string needs = Timekeeping::CorrectNeeds();
        std::printf("no drift estimate yet: %zu %s in %s, no interval that counts; a restore corrects the drift "
                    "once %s count%s\n",
                    history.size(), history.size() == 1 ? "record" : "records", Timekeeping::DriftHistoryPath().c_str(),
                    needs.c_str(), earlier.c_str());
        return kDone;
    }
    std::printf("%+.1f ppm (%.2f s a day) over %d intervals spanning %.1f h; %s%s\n", estimate->ppm,
                Timekeeping::SecondsADay(estimate->ppm), estimate->intervals,
                duration<double, std::ratio<3600>>(estimate->span).count(), RestoreWouldNow(history, *estimate).c_str(),
                earlier.c_str());
    const Timekeeping::KeptState kept = Timekeeping::LoadKeptState();
    const bool ds3231 = Timekeeping::MeasuredADs3231(history);
    const auto ground = Timekeeping::GroundOf(kept, ds3231, floor<seconds>(Sys::RealtimeNow()));
    std::printf("trim: %s\n", ds3231 ? Timekeeping::TrimStatus(history, ground).c_str()
                                     : "none: no measurement in the history read an aging offset (a DS1307-family chip "
                                       "has no aging register), so none is written");
    return kDone;
}

// The operator's word, once the coin cell is replaced.
int CellReplaced() {
    if (!Timekeeping::ForgetPowerLoss()) {
        return Fail("the power loss could not be forgotten: " + Timekeeping::StateDirectory() +
                    " is root's: run it with sudo");
    }
    return Info(
        "the coin cell is said replaced, and the power loss it caused is forgotten; if the chip's oscillator-stop flag "
        "is still set (rtcsync-status says), set it: sudo rtcsync set-time");
}

// The operator's word that the aging offset is not trimmed (on: it is again).
int TrimSetting(bool on) {
    try {
        const Sys::FileDescriptor lock = Timekeeping::LockDriftHistory();
        Timekeeping::KeepTrimming(on);
    } catch (const Sys::Error& error) {
        return Fail("the trim setting could not be changed: " + Sys::WithoutFullStop(error) + ": run it with sudo");
    }
    return Info(on ? "trimming is on: the timed set trims a DS3231's aging offset from its drift history"
                   : "trimming is off: the timed sets leave the aging offset at 0; to clear an offset in force now, "
                     "run drift trim-clear");
}

// Trimming turned off and the offset cleared now, recorded so that no
// correction counts on the offset the last set left.
int TrimClear() {
    if (const int off = TrimSetting(false); off != kDone) return off;
    std::string why;
    bool stopped = false;
    const auto measured = MeasureChip(why, stopped);
    if (!measured) return Fail(why + "; the aging offset was not cleared");
    if (measured->family != Chip::Family::Ds3231) {
        return Info("the chip is not proven a DS3231, so its aging offset is left alone; nothing cleared");
    }
    if (measured->aging == 0) return Info("the aging offset is 0 already; nothing cleared");
    const Sys::FileDescriptor lock = Timekeeping::LockDriftHistory();
    Timekeeping::DriftHistory history = LoadHistorySayingWhy();
    const auto read = WriteAgingSayingWhy(0);
    // Changed within an interval: the rate since the last set is no longer one rate.
    const auto last = std::ranges::find_if(history.rbegin(), history.rend(), Timekeeping::TriedSet);
    if (last != history.rend() && Timekeeping::WasSet(*last)) {
        last->trim.reset();
        last->trimLost = true;
        if (!WriteHistory(history)) return kFailed;
    }
    if (read != 0) return Fail("the aging offset read back " + Timekeeping::StepsText(read) + " after 0 was written");
    return Info("the aging offset is cleared to 0, and trimming is off; no restore corrects the chip until its next "
                "timed set");
}

} // namespace

int main(int argc, char** argv) {
    try {
        Programs::MakeProcessSafe();
        const char* word = argc == 2 ? argv[1] : "";
        if (std::strcmp(word, "measure") == 0) return Measure();
        if (std::strcmp(word, "settled") == 0) return Settled();
        if (std::strcmp(word, "check") == 0) return Check();
        if (std::strcmp(word, "status") == 0) return Status();
        if (std::strcmp(word, "finished") == 0) return Finished();
        if (std::strcmp(word, "cell-replaced") == 0) return CellReplaced();
        if (std::strcmp(word, "trim-off") == 0) return TrimSetting(false);
        if (std::strcmp(word, "trim-on") == 0) return TrimSetting(true);
        if (std::strcmp(word, "trim-clear") == 0) return TrimClear();
        return Programs::WriteJournalLine(
            kProgram, Priority::Error, kUsage,
            "usage: drift measure | settled | check | status | finished | cell-replaced | trim-off | trim-on | "
            "trim-clear");
    } catch (const std::exception& exc) {
        return Fail("the clock chip could not be measured: " + Sys::WithoutFullStop(exc));
    }
}
