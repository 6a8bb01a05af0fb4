#include "timekeeping/Trim.h"

#include "chip/Registers.h"
#include "timekeeping/Number.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

namespace Timekeeping {

namespace {

using namespace std::chrono;

// A trim follows a week of intervals, where a correction follows two days: a
// step's worth told from the noise of a Pi's readings.
constexpr std::size_t kTrimEstimateIntervals = 168;
// Within this much of a step of zero, a move would chase the noise.
constexpr double kHoldWithinSteps = 0.6;
// Past twice what the register can take out, the chip is no genuine DS3231.
constexpr double kBeyondReach = 2;

std::string FastOrSlow(double ppm) { return Formatted("%.1f", std::abs(ppm)) + (ppm < 0 ? " ppm slow" : " ppm fast"); }

// The history's records after the kept power loss: those before it ran at an offset the loss cleared.
DriftHistory SinceLoss(const DriftHistory& history, const TrimGround& ground) {
    if (!ground.powerLostAt) return history;
    const auto after = std::ranges::find_if(history, [&](const DriftRecord& r) { return r.at > *ground.powerLostAt; });
    return {after, history.end()};
}

bool Enough(const DriftEstimate& estimate) {
    return estimate.intervals >= kTrimIntervals && estimate.span >= kTrimSpan;
}

// The next offset toward target from now, at most move away.
int Toward(int now, int target, int move) { return now + std::clamp(target - now, -move, move); }

// Why an estimate that rests on enough intervals may not be trimmed by: a
// register that does not act as a DS3231's, or a chip beyond its reach.
std::optional<std::string> Distrusted(const DriftHistory& since, const DriftEstimate& estimate) {
    if (const auto learned = LearnedStepPpm(since); learned && (*learned < kLeastStepPpm || *learned > kMostStepPpm)) {
        return "its aging offset moved its rate by " + Formatted("%+.3f", *learned) +
               " ppm a step, where a DS3231's takes off about " + Formatted("%.2f", kNominalStepPpm) +
               ": the trim is taken back, and it is likely not a genuine DS3231";
    }
    if (std::abs(estimate.nativePpm) > kBeyondReach * Chip::kAgingLimit * estimate.stepPpm) {
        return "runs " + FastOrSlow(estimate.nativePpm) +
               ": beyond what its aging register can trim; likely not a genuine DS3231";
    }
    return std::nullopt;
}

// The offset that brings the rate at now nearest zero, a bounded move away.
TrimChoice Move(const DriftEstimate& estimate, int now) {
    // From the rate at the offset now: its error grows only with the distance to where the intervals were.
    const double target =
        std::clamp(now + estimate.ppm / estimate.stepPpm, -double{Chip::kAgingLimit}, double{Chip::kAgingLimit});
    const bool atStop = std::abs(estimate.nativePpm) > Chip::kAgingLimit * estimate.stepPpm;
    const std::string stop = atStop ? "it runs " + FastOrSlow(estimate.nativePpm) +
                                          ": beyond what its aging register can take out, so it is trimmed to its end"
                                    : "";
    if (std::abs(target - now) <= kHoldWithinSteps) return {now, stop, false};
    // Until the chip's own step is learned, a correction from the set rests on the data sheet's: a smaller
    // move keeps what a wrong one costs it small.
    const int move = estimate.stepLearned ? kTrimMove : kTrimMove / 4;
    return {Toward(now, static_cast<int>(std::lround(target)), move), stop, false};
}

TrimChoice Choose(const DriftHistory& history, const TrimGround& ground) {
    if (!ground.ds3231)
        return {std::nullopt, "the chip is not proven a DS3231, so its aging offset is never written", false};
    if (ground.off) return {std::nullopt, "trimming is turned off", false};
    const DriftHistory since = SinceLoss(history, ground);
    // The offset in force until this set's frame cleared it.
    const int now = history.empty() ? 0 : history.back().aging.value_or(0);
    const auto estimate = EstimateDriftAt(since, now, kTrimEstimateIntervals);
    if (!estimate || !Enough(*estimate)) {
        return {std::nullopt,
                "it trims once " + std::to_string(kTrimIntervals) + " intervals over " +
                    std::to_string(kTrimSpan.count()) + " h count" +
                    (ground.powerLostAt ? " since its power loss" : ""),
                false};
    }
    if (auto why = Distrusted(since, *estimate)) return {std::nullopt, std::move(*why), true};
    if (estimate->spreadPpm > estimate->stepPpm) {
        return {now,
                "the estimate's own spread, " + Formatted("%.2f", estimate->spreadPpm) +
                    " ppm, is more than a step: the offset is held",
                false};
    }
    return Move(*estimate, now);
}

} // namespace

TrimGround GroundOf(const KeptState& kept, bool ds3231, sys_seconds now) {
    TrimGround ground{ds3231, kept.trimOff, std::nullopt};
    if (kept.power) ground.powerLostAt = kept.powerAt.value_or(now);
    return ground;
}

TrimChoice ChooseTrim(const DriftHistory& history, const TrimGround& ground) {
    TrimChoice choice = Choose(history, ground);
    // The set frame left 0: writing it again would be a write for nothing.
    if (choice.steps == 0) choice.steps.reset();
    return choice;
}

bool MeasuredADs3231(const DriftHistory& history) {
    const auto measured =
        std::find_if(history.rbegin(), history.rend(), [](const DriftRecord& r) { return r.chipLeadMs.has_value(); });
    return measured != history.rend() && measured->aging.has_value();
}

std::optional<sys_seconds> TrimmedSince(const DriftHistory& history) {
    std::optional<sys_seconds> since;
    for (std::size_t i = LineStart(history); i < history.size(); ++i) {
        if (!TriedSet(history[i])) continue;
        since = history[i].trim ? (since ? since : history[i].at) : std::nullopt;
    }
    return since;
}

DriftHistory WithReading(const DriftHistory& history) {
    DriftHistory next = history;
    const DriftRecord* last = LastSet(history);
    DriftRecord reading;
    reading.at = history.empty() ? sys_seconds{} : history.back().at;
    reading.aging = last != nullptr ? last->trim.value_or(0) : 0;
    next.push_back(reading);
    return next;
}

std::string TrimStatus(const DriftHistory& history, const TrimGround& ground) {
    if (!ground.ds3231) return "none: the chip is not proven a DS3231, so its aging offset is never written";
    std::string text;
    const auto measured =
        std::find_if(history.rbegin(), history.rend(), [](const DriftRecord& r) { return r.celsius.has_value(); });
    if (measured != history.rend())
        text = Formatted("%.2f", *measured->celsius) + " degrees C at its last measurement; ";
    const auto estimate = EstimateDrift(history);
    const DriftRecord* last = LastSet(history);
    const int inForce = last != nullptr ? last->trim.value_or(0) : 0;
    text += estimate ? TrimText(*estimate) : "aging offset " + StepsText(inForce) + ", no estimate yet";
    if (ground.off) return text + "; trimming is off (sudo /usr/libexec/rtcsync/drift trim-on turns it on)";
    const TrimChoice choice = ChooseTrim(WithReading(history), ground);
    if (choice.refused) return text + "; not trimmed: " + choice.why;
    const std::string steps = StepsText(choice.steps.value_or(0));
    return text + "; the next timed set leaves it at " + steps + (choice.why.empty() ? "" : " (" + choice.why + ")");
}

std::string TrimText(const DriftEstimate& estimate) {
    return "the chip runs " + Formatted("%+.2f", estimate.nativePpm) + " ppm by itself, " +
           Formatted("%+.2f", estimate.ppm) + " ppm with its aging offset " + Formatted("%+.0f", estimate.aging) +
           " (" + Formatted("%.3f", estimate.stepPpm) + " ppm a step, " +
           (estimate.stepLearned ? "learned" : "the data sheet's") + ")";
}

} // namespace Timekeeping
