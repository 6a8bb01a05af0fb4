#include "month/OfflineMonth.h"

#include "system/Clock.h"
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

// The kernel's loop in nanokernel mode (ADJ_NANO), as Linux's ntp.c: the
// offset taken out a share each second, the frequency from offset times
// the time since the last one.
class KernelLoop {
public:
    // ADJ_OFFSET | ADJ_TIMECONST at system time now.
    void HandOffset(double offset, int constant, double now) {
        const double maxPhase = duration<double>(Sys::kMaxSlew).count();
        constant_ = std::clamp(constant, 0, 10);
        offset = std::clamp(offset, -maxPhase, maxPhase);
        const double secs = reftime_ < 0 ? 0 : std::floor(now) - reftime_;
        reftime_ = std::floor(now);
        const double shift = std::ldexp(1.0, 2 * (kShiftPll + 2 + constant_));
        frequency_ = std::clamp(frequency_ + offset * secs / shift, -kMaxFrequency, kMaxFrequency);
        remaining_ = offset;
    }
    // What the loop adds to a second: its frequency and a share of the offset.
    double Second() {
        const double share = remaining_ / std::ldexp(1.0, kShiftPll + constant_);
        remaining_ -= share;
        return frequency_ + share;
    }
    double Frequency() const { return frequency_; }

private:
    static constexpr int kShiftPll = 2;
    static constexpr double kMaxFrequency = 500e-6;
    double remaining_ = 0;
    double frequency_ = 0;
    double reftime_ = -1;
    int constant_ = 0;
};

// A day of hourly sets before the network went away, measured with the
// noise of a tick read: the history a restore corrects by.
DriftHistory HistoryBefore(double chipPpm, std::mt19937& random) {
    std::uniform_real_distribution<double> noise(-kReadWithin * 1000, kReadWithin * 1000);
    DriftHistory history;
    double after = 0.5;
    for (int hour = -24; hour <= 0; ++hour) {
        DriftRecord set;
        set.at = kOffline + hours(hour);
        set.offsetMs = after + chipPpm * 3.6 + noise(random);
        after = 0.5 + noise(random) / 10;
        set.afterMs = after;
        history.push_back(set);
    }
    return history;
}

struct State {
    double trueTime = 0;   // s since the last set
    double system = 0;     // the system clock, s since the last set
    double boot = 0;       // the boot-time clock, which the loop moves as it moves the system clock
};

} // namespace

Result Simulate(const Setup& setup) {
    std::mt19937 random(setup.seed);
    const DriftHistory history = HistoryBefore(setup.chipPpm, random);
    const std::uint32_t mark = SetMarkOf(history.back());
    const double chipAfter = *history.back().afterMs / 1000;
    const auto chipAt = [&](double t) { return t + chipAfter + setup.chipPpm * kPpm * t; };
    const auto correctionAt = [&](double chip) {
        return duration<double>(CorrectionAt(history, kOffline + seconds(static_cast<long long>(chip)), mark).lead).count();
    };
    std::uniform_real_distribution<double> bracket(-kReadWithin, kReadWithin);
    KernelLoop kernel;
    Result result;
    State s;
    // The restore at boot: the system clock set to the corrected chip.
    s.system = chipAt(0) - correctionAt(chipAt(0));
    std::optional<FollowAnchor> anchor;
    seconds interval = kFollowFirst;
    auto nextReading = static_cast<double>(interval.count());
    const double end = duration<double>(setup.span).count();
    for (; s.trueTime < end; s.trueTime += 1) {
        const double crystal = (setup.crystalPpm + setup.wanderPpm * std::sin(2 * std::numbers::pi * s.trueTime / kDay)) * kPpm;
        const double second = 1 + crystal + kernel.Second() * (1 + crystal);
        result.slowestSecond = std::min(result.slowestSecond, second);
        s.system += second;
        s.boot += second;
        result.worstFromTrue = std::max(result.worstFromTrue, std::abs(s.system - s.trueTime - 1));
        if (!setup.follow || s.trueTime + 1 < nextReading) continue;
        FollowReading r;
        r.validity = Chip::Validity::Valid;
        r.ticked = true;
        r.within = duration_cast<nanoseconds>(duration<double>(kReadWithin));
        const double chip = chipAt(s.trueTime + 1);
        r.chipLead = nanoseconds(std::llround((chip - s.system + bracket(random)) * kNs));
        r.bootAt = nanoseconds(std::llround(s.boot * kNs));
        r.chipMinusBoot = nanoseconds(std::llround((chip - s.boot) * kNs));
        r.realMinusBoot = nanoseconds(std::llround((s.system - s.boot) * kNs));
        r.mark = mark;
        r.markOfLastSet = true;
        r.correction = duration_cast<nanoseconds>(duration<double>(correctionAt(chip)));
        const FollowVerdict verdict = JudgeReading(r, anchor);
        ++result.readings;
        const bool followed = verdict.refusal == FollowRefusal::None;
        if (followed) {
            const double offset = duration<double>(verdict.offset).count();
            result.worstFromChipMs = std::max(result.worstFromChipMs, std::abs(offset) * 1000);
            kernel.HandOffset(offset, TimeConstantFor(interval), s.system);
            anchor = AnchorOf(r, std::clamp(verdict.offset, -Sys::kMaxSlew, Sys::kMaxSlew));
        } else {
            ++result.refused;
        }
        interval = NextInterval(interval, kFollowEvery, followed);
        nextReading += static_cast<double>(interval.count());
    }
    result.frequencyPpm = kernel.Frequency() / kPpm;
    return result;
}

} // namespace Month
