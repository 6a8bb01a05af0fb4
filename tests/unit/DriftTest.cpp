// The drift history's file form, the intervals that count, the estimate and
// the journal line.
#include "timekeeping/Drift.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace std::chrono;

constexpr sys_seconds kStart = sys_days{year{2026} / 12 / 1};
constexpr long long kApart = 1'766'000'000'000'000'000;

// Hourly sets of a chip gaining ppm, each set leaving it afterMs off.
Timekeeping::DriftHistory Hourly(int sets, double ppm, double afterMs = 0.5) {
    Timekeeping::DriftHistory history;
    for (int i = 0; i < sets; ++i) {
        const double offset = i == 0 ? 0 : afterMs + ppm * 3.6;
        history.push_back({kStart + hours(i), offset, afterMs, false, kApart});
    }
    return history;
}

TEST(DriftHistory, ReadsBackWhatItWrites) {
    Timekeeping::DriftHistory history = Hourly(3, -3.3);
    history[1].afterMs.reset();
    history[2].stepped = true;
    history[2].realMinusBootNs = -5;
    history[2].seen = Timekeeping::ChipSeen::Hand;
    const std::string text = Timekeeping::FormatHistory(history);
    EXPECT_EQ(text.substr(text.rfind("\n", text.size() - 2) + 1),
              "2026-12-01T02:00:00Z -11.380 +0.500 yes -5 hand - - -\n");
    const auto back = Timekeeping::ParseHistory(text);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), 3u);
    EXPECT_EQ(Timekeeping::FormatHistory(*back), text);
    EXPECT_FALSE((*back)[1].afterMs);
    EXPECT_TRUE((*back)[2].stepped);
    EXPECT_EQ((*back)[2].seen, Timekeeping::ChipSeen::Hand);
}

TEST(DriftHistory, RefusesWhatItDidNotWrite) {
    const std::string header = "# rtcsync drift history, version 4\n";
    const std::string good = "2026-12-01T00:00:00Z +1.000 -0.500 no 12 own\n";
    const std::string away = "2026-12-01T00:00:00Z - - no 12 driver\n";
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"no header", good},
        {"another version", "# rtcsync drift history, version 6\n" + good},
        {"before 2000, which no set writes", header + "1999-12-31T23:59:59Z +1.000 -0.500 no 12 own\n"},
        {"after 2099", header + "2100-01-01T00:00:00Z +1.000 -0.500 no 12 own\n"},
        {"a failed set with no measurement or set", header + "2026-12-01T00:00:00Z - - no 12 own\n"},
        {"failed spelt otherwise", header + "2026-12-01T00:00:00Z - fail no 12 own\n"},
        {"cut mid-line", header + good.substr(0, 30)},
        {"a field short", header + "2026-12-01T00:00:00Z +1.000 -0.500 no 12\n"},
        {"a field more", header + "2026-12-01T00:00:00Z +1.000 -0.500 no 12 own x\n"},
        {"not a number", header + "2026-12-01T00:00:00Z +1.0x0 -0.500 no 12 own\n"},
        {"not finite", header + "2026-12-01T00:00:00Z nan -0.500 no 12 own\n"},
        {"no such day", header + "2026-02-29T00:00:00Z +1.000 -0.500 no 12 own\n"},
        {"another spelling", header + "2026-12-1T00:00:00Z +1.000 -0.500 no 12 own\n"},
        {"neither yes nor no", header + "2026-12-01T00:00:00Z +1.000 -0.500 maybe 12 own\n"},
        {"going back in time", header + "2026-12-02T00:00:00Z +1.000 - no 12 own\n" + good},
        {"a chip judged otherwise", header + "2026-12-01T00:00:00Z +1.000 -0.500 no 12 mine\n"},
        {"a set nothing measured, judged", header + "2026-12-01T00:00:00Z - set no 12 own\n"},
        {"an older version with the chip", "# rtcsync drift history, version 2\n" + good},
        {"a spell out of reach in a version before them", "# rtcsync drift history, version 3\n" + away},
        {"a spell out of reach, measured", header + "2026-12-01T00:00:00Z +1.000 - no 12 unread\n"},
        {"a spell out of reach, set", header + "2026-12-01T00:00:00Z - set no 12 driver\n"},
    };
    for (const auto& c : cases) EXPECT_FALSE(Timekeeping::ParseHistory(c.text)) << c.name;
    EXPECT_TRUE(Timekeeping::ParseHistory(header + good));
    EXPECT_TRUE(Timekeeping::ParseHistory(header + good + away));
    EXPECT_TRUE(Timekeeping::ParseHistory("# rtcsync drift history, version 3\n" + good));
    // The forms before failed sets were kept, and before the chip was judged, read as they did.
    for (const char* older : {"# rtcsync drift history, version 1\n", "# rtcsync drift history, version 2\n"}) {
        const auto read = Timekeeping::ParseHistory(older + std::string("2026-12-01T00:00:00Z +1.000 -0.500 no 12\n"));
        ASSERT_TRUE(read) << older;
        EXPECT_EQ(read->back().seen, Timekeeping::ChipSeen::Unknown);
    }
}

// A failed set keeps the intervals measured before it and leaves no base to correct from.
TEST(DriftHistory, AFailedSetKeepsTheEstimateAndGivesNoBase) {
    Timekeeping::DriftHistory history = Hourly(9, 20);
    history.back().afterMs.reset();
    history.back().setFailed = true;
    const auto back = Timekeeping::ParseHistory(Timekeeping::FormatHistory(history));
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->back().setFailed);
    EXPECT_NE(Timekeeping::FormatHistory(history).find(" failed no "), std::string::npos);
    const auto estimate = Timekeeping::EstimateDrift(*back);
    ASSERT_TRUE(estimate);
    EXPECT_EQ(estimate->intervals, 8) << "the interval up to the failed set still counts";
    EXPECT_EQ(Timekeeping::LastGoodSet(*back), &(*back)[7]);
    const Timekeeping::DriftCorrection correction =
        Timekeeping::CorrectionAt(*back, kStart + days(3), Timekeeping::SetMarkOf(back->back()));
    EXPECT_EQ(correction.expectedLead, nanoseconds::zero());
    EXPECT_EQ(correction.none, "its last set (2026-12-01T08:00:00Z) failed, so what the chip holds since is unknown");
}

// Only the chip that carries its last set's mark is corrected from it.
TEST(DriftHistory, TheBaseIsTheChipsOnlyWhenItCarriesItsMark) {
    const Timekeeping::DriftHistory history = Hourly(9, 20);
    const std::uint32_t mark = Timekeeping::SetMarkOf(history.back());
    EXPECT_NE(mark, 0u) << "every set frame zeroes the mark's registers";
    EXPECT_EQ(mark & ~0xFFFFFFu, 0u);
    Timekeeping::DriftRecord elsewhere = history.back();
    elsewhere.realMinusBootNs += 1;
    EXPECT_NE(Timekeeping::SetMarkOf(elsewhere), mark) << "another board's set of the same second";
    EXPECT_NE(Timekeeping::CorrectionAt(history, kStart + days(3), mark).expectedLead, nanoseconds::zero());
    for (const std::uint32_t other : {0u, mark ^ 1u}) {
        const Timekeeping::DriftCorrection none = Timekeeping::CorrectionAt(history, kStart + days(3), other);
        EXPECT_EQ(none.expectedLead, nanoseconds::zero());
        EXPECT_TRUE(none.none.starts_with("the chip does not carry the mark of its last recorded set")) << none.none;
    }
}

// A record that the chip was out of reach, as a timed run that could not read it leaves one.
Timekeeping::DriftRecord Away(sys_seconds at, Timekeeping::ChipSeen seen = Timekeeping::ChipSeen::Driver) {
    Timekeeping::DriftRecord r{at, std::nullopt, std::nullopt, false, kApart};
    r.seen = seen;
    return r;
}

// A chip found set by another hand loses its base at once, whatever the run
// after it does; the next set is a base again, and the intervals before it
// still count: the same chip, its drift its own.
TEST(DriftHistory, AnotherHandsSetDropsTheBaseAndKeepsTheLine) {
    Timekeeping::DriftHistory history = Hourly(9, 20);
    const std::uint32_t mark = Timekeeping::SetMarkOf(history.back());
    Timekeeping::DriftRecord hand{history.back().at + hours(1), 0.2, std::nullopt, false, kApart};
    hand.seen = Timekeeping::ChipSeen::Hand;
    history.push_back(hand);
    const Timekeeping::DriftCorrection none = Timekeeping::CorrectionAt(history, kStart + days(1), mark);
    EXPECT_EQ(none.expectedLead, nanoseconds::zero());
    EXPECT_EQ(none.none, "the chip was found set by another hand at 2026-12-01T09:00:00Z, after its last set "
                         "(2026-12-01T08:00:00Z): its base is dropped");
    EXPECT_EQ(Timekeeping::JudgeChip(history, kStart + hours(10), 0.3, mark), Timekeeping::ChipSeen::Unknown)
        << "nothing to judge by until a new set";
    // The next timed set, then an hour of drift from it.
    Timekeeping::DriftRecord set{kStart + hours(10), 0.3, 0.5, false, kApart};
    history.push_back(set);
    history.push_back({kStart + hours(11), 0.5 + 72, 0.5, false, kApart});
    const auto estimate = Timekeeping::EstimateDrift(history);
    ASSERT_TRUE(estimate);
    EXPECT_EQ(estimate->intervals, 9) << "the eight before the other hand's set, and the one since";
    EXPECT_NEAR(estimate->ppm, 20, 1e-9);
    EXPECT_EQ(Timekeeping::CorrectionAt(history, kStart + days(1), Timekeeping::SetMarkOf(history.back())).none, "");
}

// While a kernel driver holds the chip (or it cannot be read), whoever writes
// it is unseen: no base stands across the spell unless a measurement after it
// finds the chip where its drift puts it.
TEST(DriftHistory, NoBaseAcrossASpellOutOfReach) {
    const Timekeeping::DriftHistory hourly = Hourly(9, 20);
    const std::uint32_t mark = Timekeeping::SetMarkOf(hourly.back());
    const sys_seconds last = hourly.back().at;
    Timekeeping::DriftHistory history = hourly;
    for (int hour = 1; hour <= 24 * 90; ++hour) Timekeeping::NoteAway(history, Away(last + hours(hour)));
    ASSERT_EQ(history.size(), hourly.size() + 2) << "a spell keeps its first and latest record";
    const auto spell = Timekeeping::UnwatchedSpell(history);
    ASSERT_TRUE(spell);
    EXPECT_EQ(spell->from, last + hours(1));
    EXPECT_EQ(spell->to, last + hours(24 * 90));
    const auto back = Timekeeping::ParseHistory(Timekeeping::FormatHistory(history));
    ASSERT_TRUE(back);
    EXPECT_EQ(Timekeeping::FormatHistory(*back), Timekeeping::FormatHistory(history));
    const Timekeeping::DriftCorrection none = Timekeeping::CorrectionAt(history, last + days(91), mark);
    EXPECT_EQ(none.expectedLead, nanoseconds::zero());
    EXPECT_EQ(none.none, "the chip was in a kernel driver's hands from 2026-12-01T09:00:00Z to "
                         "2027-03-01T08:00:00Z, after its last set (2026-12-01T08:00:00Z): its base is dropped");
    const sys_seconds found = last + days(91);
    const double drifted = 0.5 + 20e-3 * 91 * 86400; // where 20 ppm puts it, in ms
    const struct {
        const char* name;
        double chipLeadMs;
        std::uint32_t mark;
        Timekeeping::ChipSeen seen;
    } cases[] = {
        {"untouched", drifted + 3, mark, Timekeeping::ChipSeen::Own},
        {"set by the kernel", 4, mark, Timekeeping::ChipSeen::Other},
        {"its drift changed by 2 ppm", drifted + 2e-3 * 91 * 86400, mark, Timekeeping::ChipSeen::Other},
        {"another chip", drifted, mark ^ 1u, Timekeeping::ChipSeen::Other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Timekeeping::ChipSeen seen = Timekeeping::JudgeChip(history, found, c.chipLeadMs, c.mark);
        EXPECT_EQ(seen, c.seen);
        Timekeeping::DriftHistory after = history;
        after.push_back({found, c.chipLeadMs, std::nullopt, false, kApart});
        after.back().seen = seen;
        const bool stands = seen == Timekeeping::ChipSeen::Own;
        EXPECT_EQ(Timekeeping::UnwatchedSpell(after).has_value(), !stands);
        EXPECT_EQ(Timekeeping::CorrectionAt(after, found, c.mark).expectedLead != nanoseconds::zero(), stands);
        EXPECT_EQ(Timekeeping::LineStart(after), stands ? 0 : after.size() - 1);
    }
    // Near the clock where its drift puts it near too, the chip proves nothing: a correction from it could be worse
    // than none.
    Timekeeping::DriftHistory brief = Hourly(9, 0.1);
    Timekeeping::NoteAway(brief, Away(brief.back().at + hours(1), Timekeeping::ChipSeen::Unread));
    EXPECT_EQ(Timekeeping::JudgeChip(brief, brief.back().at + hours(1), 0.8, Timekeeping::SetMarkOf(brief[8])),
              Timekeeping::ChipSeen::Other);
    EXPECT_EQ(Timekeeping::SpellText(*Timekeeping::UnwatchedSpell(brief)),
              "the chip could not be read at 2026-12-01T09:00:00Z, and another program may have set it");
}

TEST(DriftEstimate, CountsOnlyWholeUnsteppedIntervals) {
    Timekeeping::DriftHistory history = Hourly(5, 10);
    EXPECT_NEAR(*Timekeeping::IntervalPpm(history, 1), 10, 1e-9);
    EXPECT_FALSE(Timekeeping::IntervalPpm(history, 0)) << "nothing before the first";
    history[1].afterMs.reset();
    EXPECT_FALSE(Timekeeping::IntervalPpm(history, 2)) << "the set before it was not measured after";
    history[3].stepped = true;
    EXPECT_FALSE(Timekeeping::IntervalPpm(history, 3));
    history[4].at = history[3].at + minutes(10);
    EXPECT_FALSE(Timekeeping::IntervalPpm(history, 4)) << "too short for a millisecond to stay below 0.5 ppm";
    EXPECT_NEAR(Timekeeping::EstimateDrift(history)->ppm, 10, 1e-9);
    EXPECT_EQ(Timekeeping::EstimateDrift(history)->intervals, 1);
}

TEST(DriftEstimate, OneSpoiltIntervalMovesItLittle) {
    Timekeeping::DriftHistory history = Hourly(8, -150);
    *history[4].chipLeadMs += 900; // a set held up on the bus
    const auto estimate = Timekeeping::EstimateDrift(history);
    ASSERT_TRUE(estimate);
    EXPECT_NEAR(estimate->ppm, -150, 1e-9);
    EXPECT_EQ(estimate->intervals, 7);
    EXPECT_EQ(estimate->span, hours(7));
    EXPECT_TRUE(Timekeeping::MayCorrect(*estimate));
    EXPECT_FALSE(Timekeeping::MayCorrect(*Timekeeping::EstimateDrift(Hourly(6, -150)))) << "five intervals";
    Timekeeping::DriftHistory quick = Hourly(8, -150);
    for (std::size_t i = 0; i < quick.size(); ++i) quick[i].at = kStart + minutes(45 * static_cast<int>(i));
    EXPECT_FALSE(Timekeeping::MayCorrect(*Timekeeping::EstimateDrift(quick))) << "seven intervals, but 5.25 h";
    // Three days after the last set, the chip is ahead by its offset then plus the drift since.
    const auto lead = Timekeeping::ExpectedLead(*estimate, history.back(), history.back().at + days(3));
    EXPECT_NEAR(duration<double>(lead).count(), 0.0005 - 150e-6 * 3 * 86400, 1e-6);
}

TEST(DriftEstimate, StepsAreTheClocksMovingApart) {
    const Timekeeping::DriftRecord before{kStart, 0, 0.0, false, kApart};
    Timekeeping::DriftRecord after = before;
    after.realMinusBootNs += 9'000'000;
    EXPECT_FALSE(Timekeeping::SteppedBetween(before, after));
    after.realMinusBootNs = kApart - 11'000'000;
    EXPECT_TRUE(Timekeeping::SteppedBetween(before, after));
    after.realMinusBootNs = kApart + 3600LL * 1'000'000'000; // another boot
    EXPECT_TRUE(Timekeeping::SteppedBetween(before, after));
}

TEST(DriftLine, SaysWhatTheJournalShould) {
    EXPECT_EQ(Timekeeping::DriftLine(Hourly(1, 0)),
              "the clock chip was 0 ms ahead; this interval does not count (it is the first set in the history); no "
              "drift estimate yet");
    EXPECT_EQ(Timekeeping::DriftLine(Hourly(25, -3.3)),
              "the clock chip was 12 ms behind after 1.0 h: -3.3 ppm; over 24 sets -3.3 ppm, 0.29 s a day");
    EXPECT_EQ(
        Timekeeping::DriftLine(Hourly(3, 150)),
        "the clock chip was 540 ms ahead after 1.0 h: +150.0 ppm; over 2 sets +150.0 ppm, 12.96 s a day; more "
        "than 100 ppm: the module is likely faulty or counterfeit (a DS3231 keeps within 2 ppm, and costs little)");
}

} // namespace
