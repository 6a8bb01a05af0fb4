// A DS3231's aging offset in the history, the estimate across trims, the
// choice of trim, and the month model's chips converging.
#include "timekeeping/Trim.h"
#include "month/TrimMonth.h"
#include "timekeeping/Drift.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using namespace std::chrono;
using namespace Timekeeping;

constexpr sys_seconds kStart = sys_days{year{2026} / 12 / 1};

// Hourly timed sets of a DS3231 of native ppm, each interval at the trim
// trims(i) gives (written after set i), a step taking stepPpm off.
template <typename Trims>
DriftHistory Trimmed(int sets, double native, double stepPpm, Trims trims) {
    DriftHistory history;
    for (int i = 0; i < sets; ++i) {
        DriftRecord r{kStart + hours(i), std::nullopt, 0.5, false, 0};
        if (i > 0) {
            const int aging = trims(i - 1);
            r.chipLeadMs = 0.5 + (native - aging * stepPpm) * 3.6;
            r.aging = aging;
            r.celsius = 24.75;
            r.seen = ChipSeen::Own;
        }
        const int next = trims(i);
        if (next != 0) r.trim = next;
        history.push_back(r);
    }
    return history;
}

DriftHistory Untrimmed(int sets, double native) {
    return Trimmed(sets, native, kNominalStepPpm, [](int) { return 0; });
}

TEST(AgingHistory, ReadsBackAndRefusesWhatNoChipHolds) {
    DriftHistory history = Trimmed(3, 2, 0.1, [](int i) { return i == 0 ? 0 : -12; });
    history[2].trim.reset();
    history[2].trimLost = true;
    const std::string text = FormatHistory(history);
    EXPECT_NE(text.find("\n2026-12-01T01:00:00Z +7.700 +0.500 no 0 own +0 -12 24.75\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" own -12 lost 24.75\n"), std::string::npos) << text;
    const auto back = ParseHistory(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(FormatHistory(*back), text);
    // An older version reads as a chip with no offset in force.
    const auto v4 = ParseHistory("# rtcsync drift history, version 4\n2026-12-01T00:00:00Z +1.000 +0.500 no 0 own\n");
    ASSERT_TRUE(v4);
    EXPECT_FALSE((*v4)[0].aging || (*v4)[0].trim || (*v4)[0].celsius);

    const std::string header = "# rtcsync drift history, version 5\n";
    const struct {
        const char* name;
        std::string line;
    } bad[] = {
        {"an offset past 127", "2026-12-01T00:00:00Z +1.000 +0.500 no 0 own +128 - 25.00\n"},
        {"half a step", "2026-12-01T00:00:00Z +1.000 +0.500 no 0 own +1.5 - 25.00\n"},
        {"a temperature no sensor reads", "2026-12-01T00:00:00Z +1.000 +0.500 no 0 own +0 - 125.00\n"},
        {"an offset read where nothing was measured", "2026-12-01T00:00:00Z - +0.500 no 0 - +3 - -\n"},
        {"a trim where nothing was set", "2026-12-01T00:00:00Z +1.000 - no 0 own +0 +3 25.00\n"},
        {"a trim after a failed set", "2026-12-01T00:00:00Z +1.000 failed no 0 own +0 +3 25.00\n"},
        {"the aging columns missing", "2026-12-01T00:00:00Z +1.000 +0.500 no 0 own\n"},
        {"a trim spelt otherwise", "2026-12-01T00:00:00Z +1.000 +0.500 no 0 own +0 gone 25.00\n"},
    };
    for (const auto& c : bad) EXPECT_FALSE(ParseHistory(header + c.line)) << c.name;
}

// Intervals at different trims count together at the chip's native rate;
// the rate a correction uses is the one with the trim now in force; an
// interval whose offset changed unseen does not count.
TEST(AgingEstimate, CountsEveryTrimAtTheNativeRateAndCorrectsAtTheOneInForce) {
    const auto steps = [](int i) { return i < 12 ? 0 : i < 20 ? 16 : 30; };
    const DriftHistory history = Trimmed(30, 3.2, 0.12, steps);
    const auto estimate = EstimateDrift(history);
    ASSERT_TRUE(estimate);
    EXPECT_EQ(estimate->intervals, 29);
    EXPECT_TRUE(estimate->stepLearned);
    EXPECT_NEAR(estimate->stepPpm, 0.12, 1e-9);
    EXPECT_NEAR(estimate->nativePpm, 3.2, 1e-9);
    EXPECT_EQ(estimate->aging, 30);
    EXPECT_NEAR(estimate->ppm, 3.2 - 30 * 0.12, 1e-9);

    DriftHistory changed = history;
    changed.back().aging = 0; // another program cleared it: the measurement reads 0 where 30 was left
    const auto after = EstimateDrift(changed);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->intervals, 28);
    EXPECT_EQ(IntervalPpm(changed, changed.size() - 1), std::nullopt);

    DriftHistory lost = history;
    lost.back().trim.reset();
    lost.back().trimLost = true;
    const DriftCorrection none = CorrectionAt(lost, lost.back().at + hours(1), SetMarkOf(lost.back()));
    EXPECT_EQ(none.expectedLead, nanoseconds::zero());
    EXPECT_NE(none.none.find("did not read back as written"), std::string::npos) << none.none;
}

TEST(TrimChoice, TrimsOnlyWhatTheHistoryVouchesFor) {
    const auto pingPong = [](int i) { return i < 12 ? 0 : (i % 2 == 0 ? 16 : 0); };
    const TrimGround ds3231{true, false, std::nullopt};
    const struct {
        const char* name;
        DriftHistory history;
        TrimGround ground;
        std::optional<int> steps;
        const char* why; // a part of it, or "" for none
        bool refused;
    } cases[] = {
        {"a DS1307 is never written", Untrimmed(30, 2), {false, false, {}}, {}, "not proven a DS3231", false},
        {"turned off", Untrimmed(30, 2), {true, true, {}}, {}, "trimming is turned off", false},
        {"too few intervals", Untrimmed(12, 2), ds3231, {}, "it trims once 12 intervals over 12 h count", false},
        {"a first move, on the data sheet's step, is bounded to 4", Untrimmed(30, 2.5), ds3231, 4, "", false},
        {"it goes the other way for a slow chip", Untrimmed(30, -1.04), ds3231, -4, "", false},
        {"a move on a learned step is bounded to 16", Trimmed(30, 4, 0.1, [](int i) { return i < 12 ? 0 : 8; }), ds3231,
         24, "", false},
        {"within a step of true it holds", Trimmed(30, 1.62, 0.1, [](int i) { return i < 12 ? 0 : 16; }), ds3231, 16,
         "", false},
        {"a chip already true needs nothing", Untrimmed(30, 0.04), ds3231, {}, "", false},
        {"beyond its reach it goes to its end", Trimmed(30, 14.0, 0.1, [](int i) { return i < 12 ? 0 : 120; }), ds3231,
         127, "beyond what its aging register can take out", false},
        {"a counterfeit is refused",
         Untrimmed(30, 150),
         ds3231,
         {},
         "runs 150.0 ppm fast: beyond what its aging register can trim; likely not a genuine DS3231",
         true},
        {"a register that does nothing is taken back", Trimmed(30, 2, 0, pingPong), ds3231, {}, "taken back", true},
        {"after a power loss only intervals since count",
         Untrimmed(30, 2),
         {true, false, kStart + hours(20)},
         {},
         "since its power loss",
         false},
    };
    // The chip moved to another board: its new line trims only once it has intervals of its own.
    DriftHistory moved = Trimmed(40, 2, 0.1, [](int i) { return i < 12 ? 0 : 16; });
    moved[32].seen = ChipSeen::Other;
    moved.back().aging = 0;
    const TrimChoice fresh = ChooseTrim(moved, ds3231);
    EXPECT_EQ(fresh.steps, std::nullopt);
    EXPECT_NE(fresh.why.find("it trims once 12 intervals"), std::string::npos) << fresh.why;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TrimChoice choice = ChooseTrim(c.history, c.ground);
        EXPECT_EQ(choice.steps, c.steps);
        EXPECT_EQ(choice.refused, c.refused);
        if (*c.why == '\0') {
            EXPECT_EQ(choice.why, "");
        } else {
            EXPECT_NE(choice.why.find(c.why), std::string::npos) << choice.why;
        }
    }
}

TEST(TrimChoice, AnEstimateThatSwingsHoldsTheOffset) {
    DriftHistory history = Trimmed(30, 2, 0.1, [](int i) { return i < 12 ? 0 : 16; });
    for (std::size_t i = 1; i < history.size(); ++i) *history[i].chipLeadMs += (i % 2 == 0 ? 5.0 : -5.0);
    const TrimChoice choice = ChooseTrim(history, {true, false, std::nullopt});
    EXPECT_EQ(choice.steps, 16);
    EXPECT_NE(choice.why.find("is more than a step: the offset is held"), std::string::npos) << choice.why;
}

// The goal: a DS3231's own rate within 0.1 ppm of true within 3 days of its
// first set, and within a step from then on, with a Pi's reading noise; the
// restore's correction as good through every change of trim.
TEST(TrimMonth, TheChipsOwnRateComesWithinATenthInThreeDays) {
    const struct {
        const char* name;
        double native;
        double step;
        double swing;
    } chips[] = {
        {"DS3231SN -5 ppm", -5, 0.1, 0},    {"DS3231SN -1 ppm", -1, 0.1, 0},
        {"DS3231SN +1 ppm", 1, 0.1, 0},     {"DS3231SN +5 ppm, a room that swings 3 degrees", 5, 0.1, 3},
        {"DS3231M -15 ppm", -15, 0.12, 0},  {"DS3231M +15 ppm", 15, 0.12, 0},
        {"DS3231M +3.3 ppm", 3.3, 0.12, 1},
    };
    for (const auto& c : chips) {
        for (unsigned seed = 1; seed <= 3; ++seed) {
            SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
            const Month::TrimResult r = Month::SimulateTrim({c.native, c.step, 25, c.swing, 0.5, 30, true, seed});
            EXPECT_GE(r.daysToWithinTenth, 0);
            EXPECT_LE(r.daysToWithinTenth, 3);
            EXPECT_LE(r.daysToWithinStep, 3);
            EXPECT_LE(std::abs(r.offlineSeconds), 0.3);
            // Untrimmed, the same noise leaves it within 0.3 ms: a move costs it a little until it is measured.
            EXPECT_LT(r.worstCorrectionMs, 1.5);
            EXPECT_LT(r.settledCorrectionMs, 0.4);
        }
    }
}

} // namespace
