#include "month/TrimMonth.h"

#include "timekeeping/Drift.h"
#include "timekeeping/Trim.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

namespace Month {

namespace {

using namespace std::chrono;
using namespace Timekeeping;

constexpr double kHour = 3600;
constexpr double kDay = 86400;
constexpr double kTenth = 0.1;
const sys_seconds kFirstSet = sys_days{year{2030} / 1 / 1};

double CelsiusAt(const TrimSetup& setup, double t) {
    return setup.celsius + setup.swing * std::sin(2 * std::numbers::pi * t / kDay);
}

// The chip's own rate at t with aging steps in force, as the simulated chip runs.
double RateAt(const TrimSetup& setup, int aging, double t) {
    const double off = (CelsiusAt(setup, t) - 25) / 50;
    return setup.nativePpm - aging * setup.stepPpm * (1 + off * off);
}

// What the chip gains over span seconds from t at aging, in ms (by the minute).
double GainedMs(const TrimSetup& setup, int aging, double t, double span) {
    double ms = 0;
    for (double s = 0; s < span; s += 60) ms += RateAt(setup, aging, t + s) * std::min(60.0, span - s) * 1e-3;
    return ms;
}

// Days until the rates (one an hour) stay within limit, or -1.
double DaysUntilWithin(const std::vector<double>& rates, double limit) {
    for (std::size_t i = rates.size(); i-- > 0;) {
        if (std::abs(rates[i]) > limit + 1e-9) return i + 1 == rates.size() ? -1 : static_cast<double>(i + 1) / 24;
    }
    return 0;
}

} // namespace

TrimResult SimulateTrim(const TrimSetup& setup) {
    std::mt19937 random(setup.seed);
    std::uniform_real_distribution<double> noise(-setup.noiseMs, setup.noiseMs);
    TrimResult result;
    DriftHistory history;
    int aging = 0;
    double leadMs = 0.5; // the chip minus true time, just after the first set
    std::vector<double> rates;
    const int hours = setup.days * 24;
    for (int h = 0; h <= hours; ++h) {
        const double t = h * kHour;
        DriftRecord r;
        r.at = kFirstSet + std::chrono::hours(h);
        r.realMinusBootNs = 0;
        if (h > 0) {
            leadMs += GainedMs(setup, aging, t - kHour, kHour);
            if (const DriftRecord* last = LastSet(history)) {
                const double corrected =
                    duration<double, std::milli>(CorrectionAt(history, r.at, SetMarkOf(*last)).expectedLead).count();
                const double error = std::abs(leadMs - corrected);
                if (EstimateDrift(history) && MayCorrect(*EstimateDrift(history)))
                    result.worstCorrectionMs = std::max(result.worstCorrectionMs, error);
                if (h >= 3 * 24) result.settledCorrectionMs = std::max(result.settledCorrectionMs, error);
            }
            r.chipLeadMs = leadMs + noise(random);
            r.aging = aging;
            r.celsius = std::round(CelsiusAt(setup, t) * 4) / 4;
            r.seen = ChipSeen::Own;
        }
        // The set: the chip left half a millisecond ahead, measured so, and the frame's 0 in force.
        leadMs = 0.5;
        r.afterMs = leadMs + noise(random) / 10;
        history.push_back(r);
        aging = 0;
        if (setup.trim) {
            const TrimChoice choice = ChooseTrim(history, TrimGround{true, false, std::nullopt});
            aging = choice.steps.value_or(0);
            history.back().trim = choice.steps;
        }
        rates.push_back(RateAt(setup, aging, t));
        if (h == 7 * 24) result.residualDay7 = RateAt(setup, aging, t);
        if (history.size() > kHistoryLimit) history.erase(history.begin());
    }
    result.residualDay30 = rates.back();
    result.finalAging = aging;
    result.daysToWithinTenth = DaysUntilWithin(rates, kTenth);
    result.daysToWithinStep = DaysUntilWithin(rates, setup.stepPpm);
    result.offlineSeconds = GainedMs(setup, aging, hours * kHour, 30 * kDay) / 1000;
    return result;
}

} // namespace Month
