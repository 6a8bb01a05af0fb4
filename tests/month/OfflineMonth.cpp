#include "month/OfflineMonth.h"

#include "sim/KernelLoop.h"

#include "timekeeping/Drift.h"
#include "timekeeping/Follow.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

namespace Month {

namespace {

using namespace std::chrono;
using namespace Timekeeping;

constexpr double kPpm = 1e-6;
constexpr double kNs = 1e9;
constexpr double kDay = 86400;
// The chip's tick, read to within half a millisecond as on a 100 kHz bus.
constexpr double kReadWithin = 0.5e-3;
const sys_seconds kOffline = sys_days{year{2030} / 1 / 1};

// A day of hourly sets before the network went away, measured with the
// noise of a tick read: the history a restore corrects by.
DriftHistory HistoryBefore(double chipPpm, std::mt19937& random) {
    std::uniform_real_distribution<double> noise(-kReadWithin * 1000, kReadWithin * 1000);
    DriftHistory history;
    double after = 0.5;
    for (int hour = -24; hour <= 0; ++hour) {
        DriftRecord set;
        set.at = kOffline + hours(hour);
        set.chipLeadMs = after + chipPpm * 3.6 + noise(random);
        after = 0.5 + noise(random) / 10;
        set.afterMs = after;
        history.push_back(set);
    }
    return history;
}

struct State {
    double trueTime = 0; // s since the last set
    double system = 0;   // the system clock, s since the last set
    double boot = 0;     // the boot-time clock, which the loop moves as it moves the system clock
};

} // namespace

namespace {

// What the spell does at t: nothing, or keeps the follower from following.
bool InSpell(const Spell& spell, double t) {
    return spell.kind != Spell::Kind::None && t >= spell.at && t < spell.at + spell.length;
}

// The clock's distance to the corrected chip after the spell (or from the start, where there is none), each second.
struct AfterSpell {
    double from = 0;
    double startSign = 0;
    double lastOut = 0; // the last second it was more than 5 ms away
    void Add(double t, double chipMinusSystem, Result& result) {
        const double since = t - from;
        if (since < 0) return;
        if (startSign == 0) startSign = chipMinusSystem < 0 ? -1 : 1;
        result.overshootMs = std::max(result.overshootMs, -startSign * chipMinusSystem * 1000);
        if (std::abs(chipMinusSystem) > 5e-3) lastOut = since;
        result.settledAfter = lastOut;
        if (since >= 180) result.worstAfterMs = std::max(result.worstAfterMs, std::abs(chipMinusSystem) * 1000);
    }
};

} // namespace

Result Simulate(const Setup& setup) {
    std::mt19937 random(setup.seed);
    const DriftHistory history = HistoryBefore(setup.chipPpm, random);
    const std::uint32_t mark = SetMarkOf(history.back());
    const double chipAfter = *history.back().afterMs / 1000;
    const auto chipAt = [&](double t) { return t + chipAfter + setup.chipPpm * kPpm * t; };
    const auto correctionAt = [&](double chip) {
        return duration<double>(
                   CorrectionAt(history, kOffline + seconds(static_cast<long long>(chip)), mark).expectedLead)
            .count();
    };
    std::uniform_real_distribution<double> bracket(-kReadWithin, kReadWithin);
    Kernel::Loop kernel;
    Result result;
    State s;
    const Spell& spell = setup.spell;
    AfterSpell after{spell.kind != Spell::Kind::None ? spell.at + spell.length : 0};
    const bool measured = spell.kind != Spell::Kind::None || setup.startOffset != 0;
    // The restore at boot: the system clock set to the corrected chip.
    s.system = chipAt(0) - correctionAt(chipAt(0)) - setup.startOffset;
    FollowLoop loop;
    auto nextReading = static_cast<double>(loop.interval.count());
    const double end = duration<double>(setup.span).count();
    for (; s.trueTime < end; s.trueTime += 1) {
        const double moved = spell.kind != Spell::Kind::None && s.trueTime >= spell.at ? spell.crystalStepPpm : 0;
        const double crystal =
            (setup.crystalPpm + moved + setup.wanderPpm * std::sin(2 * std::numbers::pi * s.trueTime / kDay)) * kPpm;
        const double second = 1 + crystal + Kernel::Second(kernel) * (1 + crystal);
        result.slowestSecond = std::min(result.slowestSecond, second);
        s.system += second;
        s.boot += second;
        result.worstFromTrue = std::max(result.worstFromTrue, std::abs(s.system - s.trueTime - 1));
        if (measured) {
            const double chip = chipAt(s.trueTime + 1);
            after.Add(s.trueTime + 1, chip - correctionAt(chip) - s.system, result);
        }
        if (!setup.follow || s.trueTime + 1 < nextReading) continue;
        FollowReading r;
        r.validity = Chip::Validity::Valid;
        r.ticked = true;
        r.bracket = duration_cast<nanoseconds>(duration<double>(kReadWithin));
        const double chip = chipAt(s.trueTime + 1);
        r.chipLead = nanoseconds(std::llround((chip - s.system + bracket(random)) * kNs));
        r.bootAt = nanoseconds(std::llround(s.boot * kNs));
        r.chipMinusBoot = nanoseconds(std::llround((chip - s.boot) * kNs));
        r.realMinusBoot = nanoseconds(std::llround((s.system - s.boot) * kNs));
        r.mark = mark;
        r.markOfLastSet = true;
        r.expectedLead = duration_cast<nanoseconds>(duration<double>(correctionAt(chip)));
        if (InSpell(spell, s.trueTime + 1)) {
            const FollowOutcome outcome =
                spell.kind == Spell::Kind::Synchronised ? FollowOutcome::LeftToAnother : FollowOutcome::Refused;
            if (spell.kind == Spell::Kind::Restart) {
                // Stopped: no reading until it starts again, as a new process that finds the record.
                nextReading = spell.at + spell.length;
                loop.interval = kFollowFirst;
                loop.continues = false;
                continue;
            }
            AdvanceFollow(loop, r, {}, outcome, kFollowEvery);
            ++result.refused;
            nextReading += static_cast<double>(loop.interval.count());
            continue;
        }
        const FollowStep step = StepFollow(r, loop);
        ++result.readings;
        const bool followed = step.verdict.refusal == FollowRefusal::None;
        if (followed) {
            const double chipLeadMs = std::abs(duration<double>(step.verdict.offset).count()) * 1000;
            result.worstFromChipMs = std::max(result.worstFromChipMs, chipLeadMs);
            constexpr double kSettling = 3600;
            if (s.trueTime >= kSettling) result.worstSettledMs = std::max(result.worstSettledMs, chipLeadMs);
            Kernel::HandOffset(kernel, duration<double>(step.handed).count(), step.timeConstant, s.system,
                               step.holdFrequency);
        } else {
            ++result.refused;
        }
        AdvanceFollow(loop, r, step, followed ? FollowOutcome::Handed : FollowOutcome::Refused, kFollowEvery);
        nextReading += static_cast<double>(loop.interval.count());
    }
    result.frequencyPpm = kernel.frequency / kPpm;
    return result;
}

} // namespace Month
