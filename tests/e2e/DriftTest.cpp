// The drift measurement around the timed sets and the restore's correction,
// on a simulated chip that runs fast or slow, over simulated days: the
// simulator's clocks jump ahead between sets, as hours would pass.
#include "e2e/SimChip.h"
#include "e2e/TimedSets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono;

double StatusPpm(const Drift& drift) {
    const SimChip::Result status = drift.Run("status");
    std::smatch ppm;
    EXPECT_TRUE(std::regex_search(status.out, ppm, std::regex("^([+-][0-9]+\\.[0-9]) ppm ")))
        << status.out << status.err;
    return ppm.empty() ? NAN : std::stod(ppm[1].str());
}

class DriftRate : public testing::TestWithParam<double> {};

// Eight sets three hours apart, a day; then three days offline and a restore.
TEST_P(DriftRate, IsMeasuredAndCorrectsTheRestore) {
    const double ppm = GetParam();
    const Drift drift(ppm);
    EXPECT_EQ(drift.Run("status").out, "no drift estimate yet: 0 records in " + drift.Sim().Dir() +
                                           "/drift, no interval that counts; a restore corrects the drift once 6 "
                                           "intervals over 6 h count\n");
    std::string line = drift.TimedSet();
    EXPECT_TRUE(line.find("this interval does not count (it is the first set in the history)") != std::string::npos)
        << line;
    for (int set = 0; set < 8; ++set) {
        drift.Sim().AdvanceTime(3 * kHour);
        line = drift.TimedSet();
    }
    const double expectedMs = ppm * 1e-6 * 3 * 3600 * 1000;
    EXPECT_TRUE(line.starts_with("rtcsync-drift: the clock chip was ")) << line;
    EXPECT_NE(line.find(std::string(ppm > 0 ? " ms ahead" : " ms behind") + " after 3.0 h: "), std::string::npos)
        << line;
    EXPECT_NE(line.find("; over 8 sets "), std::string::npos) << line;
    EXPECT_EQ(line.find("more than 100 ppm") != std::string::npos, std::abs(ppm) > 100) << line;
    EXPECT_NEAR(StatusPpm(drift), ppm, 0.5) << "one interval is about " << expectedMs << " ms";

    // Three days offline: the board boots with its clock at 2000, unsynchronised.
    drift.Sim().Configure("ticks\nrate-ppm " + std::to_string(ppm) + "\n");
    drift.Sim().AdvanceTime(72 * kHour);
    drift.Sim().SetClockOffset(-duration_cast<nanoseconds>(years(40)).count());
    const SimChip::Result restored =
        drift.Sim().RunProgram(RESTORE_BINARY, {}, {"STATE_DIRECTORY=" + drift.Sim().Dir(), "I2CSIM_LOG=off"});
    EXPECT_EQ(restored.status, 0) << restored.err;
    EXPECT_NE(restored.err.find(", corrected by " + std::string(ppm > 0 ? "-" : "+")), std::string::npos)
        << restored.err;
    const double uncorrected = ppm * 1e-6 * 72 * 3600;
    const double off = static_cast<double>(drift.Sim().ClockOffset()) / kNs;
    EXPECT_LT(std::abs(off), 0.2) << "the restored clock is " << off << " s off; uncorrected it would be about "
                                  << uncorrected << " s";
    EXPECT_GT(std::abs(uncorrected), 9.0);
}

INSTANTIATE_TEST_SUITE_P(FastAndSlow, DriftRate, testing::Values(37.0, -150.0),
                         [](const testing::TestParamInfo<double>& info) {
                             return info.param > 0 ? "Fast37" : "Slow150";
                         });

// A history that is not the program's counts as none, says so, and never stops a set.
TEST(Drift, AnUnreadableHistoryCountsAsNone) {
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"foreign", "[Time]\nNTPSynchronized=yes\n"},
        {"truncated", "# rtcsync drift history, version 1\n2040-02-28T12:00:00Z +1.000 +0.2"},
        {"corrupt line", "# rtcsync drift history, version 1\n2040-02-28T12:00:00Z +1.0x0 - no 0\n"},
        {"impossible date", "# rtcsync drift history, version 1\n2040-02-30T12:00:00Z +1.000 - no 0\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Drift drift(0);
        std::ofstream(drift.Sim().Dir() + "/drift") << c.text;
        const std::string line = drift.TimedSet();
        EXPECT_NE(line.find("rtcsync-drift: the drift history " + drift.Sim().Dir() +
                            "/drift is not one rtcsync wrote (corrupt or truncated), so it counts as none\n"),
                  std::string::npos)
            << line;
        EXPECT_NE(line.find("it is the first set in the history"), std::string::npos) << line;
        EXPECT_TRUE(drift.History().starts_with("# rtcsync drift history, version 5\n")) << drift.History();
    }
}

sys_seconds RealNowSeconds() { return floor<seconds>(system_clock::now()); }

// Whatever the history says, a restore is never worse than none: its
// correction rests on numbers a chip and a set could give, and on no more
// than 500 ppm of the time since its last set. The chip reads 2040-02-28
// 12:00:00 and runs true.
TEST(Drift, TheRestoresCorrectionIsBounded) {
    const sys_seconds day = sys_days{year{2040} / 2 / 27};
    const struct {
        const char* name;
        std::string history;
        std::string said;
        double correction; // the clock minus the chip after the restore, in s
        bool ownChip = true;
    } cases[] = {
        {"a good history", HistoryText(day, 8, 37, 0.5), ", corrected by -3.86", -(0.0005 + 37e-6 * 29 * 3600)},
        // A history copied from another board's card, or this board's moved to another chip.
        {"another chip's history", HistoryText(day, 8, 37, 0.5) + "2040-02-27T08:00:00Z +1.000 +0.500 no 1\n",
         "; no drift correction: the chip does not carry the mark of its last recorded set", 0, false},
        {"-1e6 ppm", HistoryText(day, 8, -1e6, 0.5),
         "; no drift correction: the drift estimate, -1000000 ppm, is beyond the 500 ppm that no crystal module drifts",
         0},
        {"-1e7 ppm", HistoryText(day, 8, -1e7, 0.5),
         "; no drift correction: the drift estimate, -10000000 ppm, is beyond", 0},
        {"+600 ppm", HistoryText(day, 8, 600, 0.5), "; no drift correction: the drift estimate, +600 ppm, is beyond",
         0},
        // The 500 ppm and the 1000 ms a set leaves, at both sides.
        {"+499 ppm", HistoryText(day, 8, 499, 0.5), ", corrected by -52.09", -(0.0005 + 499e-6 * 29 * 3600)},
        {"+501 ppm", HistoryText(day, 8, 501, 0.5), "; no drift correction: the drift estimate, +501 ppm, is beyond",
         0},
        {"a set left it 999 ms off", HistoryText(day, 8, 37, 999), ", corrected by -4.86",
         -(0.999 + 37e-6 * 29 * 3600)},
        {"a set left it 1001 ms off", HistoryText(day, 8, 37, 1001),
         "; no drift correction: the offset its last set left, ", 0},
        {"a set left it -1e12 ms off", HistoryText(day, 8, 37, -1e12),
         "; no drift correction: the offset its last set left, 11574 days 1 h 46 min 40 s, is beyond the 1000 ms a set "
         "leaves",
         0},
        {"a set left it -3e12 ms off", HistoryText(day, 8, 37, -3e12),
         "; no drift correction: the offset its last set left, ", 0},
        {"an offset of 1e300", HistoryText(day, 8, 37, 0.5) + "2040-02-27T09:00:00Z +1e300 +0.500 no 0\n",
         "; no drift correction: the drift history ", 0},
        {"an offset of -9.3e15 ms", HistoryText(day, 8, 37, 0.5) + "2040-02-27T09:00:00Z -9.3e15 +0.500 no 0\n",
         "is not one rtcsync wrote (corrupt or truncated), so it counts as none", 0},
        {"sets later than the chip", HistoryText(day + days(3), 8, 37, 0.5),
         "; no drift correction: its last set (2040-03-01T07:00:00Z) is later than the chip's time", 0},
        // 10 min after its last set: 0.9 s + 400 ppm of 600 s, held to 500 ppm of 600 s.
        {"more than 500 ppm of the time since", HistoryText(day + hours(28) + minutes(50), 8, 400, 900),
         ", corrected by -0.30", -500e-6 * 600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimChip sim;
        sim.Configure("ticks\n");
        sim.SetRegisters(k2040);
        sim.SetClockOffset(-duration_cast<nanoseconds>(years(40)).count());
        std::ofstream(sim.Dir() + "/drift") << c.history;
        // The chip carries its history's last set, or, for another chip's history, the set before.
        if (Timekeeping::ParseHistory(c.history))
            CarryMarkOf(sim, c.ownChip ? c.history : HistoryText(day, 8, 37, 0.5));
        const SimChip::Result restored = sim.RunProgram(RESTORE_BINARY, {}, {"I2CSIM_LOG=off"});
        EXPECT_EQ(restored.status, 0) << restored.err;
        EXPECT_NE(restored.err.find(c.said), std::string::npos) << restored.err;
        EXPECT_EQ(restored.err.find("earlier than"), std::string::npos) << restored.err;
        const long long phase = sim.ClockOffset() + sim.SecondBegan() - sim.SecondNamed();
        // The tick's second or two since the chip read 12:00:00 move the bound by under a millisecond;
        // the tick itself is as near as the restore says (a loaded machine widens it).
        std::smatch within;
        ASSERT_TRUE(std::regex_search(restored.err, within, std::regex("on its tick to within ([0-9]+\\.[0-9]) ms")))
            << restored.err;
        EXPECT_NEAR(static_cast<double>(phase) / kNs, c.correction, 0.002 + std::stod(within[1].str()) / 1000);
    }
}

// A chip ahead of the clock by less than its expected drift is left alone:
// the restore never steps the clock back, by any amount.
TEST(Drift, AChipAheadByLessThanItsDriftIsLeftAlone) {
    SimChip sim;
    sim.Configure("ticks\n");
    sim.SetRegisters(k2040);
    // 10 min after its last set at 400 ppm: 0.3 s expected ahead (500 ppm of 600 s).
    const std::string history = HistoryText(sys_days{year{2040} / 2 / 28} + hours(4) + minutes(50), 8, 400, 900);
    std::ofstream(sim.Dir() + "/drift") << history;
    CarryMarkOf(sim, history);
    ASSERT_EQ(sim.Run({}, {"I2CSIM_LOG=off"}).status, 0) << "the chip starts on its second";
    const long long behind = 100'000'000; // the clock 0.1 s behind the chip
    sim.SetClockOffset(sim.SecondNamed() - sim.SecondBegan() - behind);
    const long long before = sim.ClockOffset();
    const SimChip::Result restored = sim.RunProgram(RESTORE_BINARY, {});
    EXPECT_EQ(restored.status, 0) << restored.err;
    EXPECT_NE(restored.err.find(" ahead of the system clock, less than its drift since its last set"),
              std::string::npos)
        << restored.err;
    EXPECT_EQ(sim.ClockOffset(), before);
    EXPECT_EQ(sim.Log().find("step"), std::string::npos) << sim.Log();
}

// The history rtcsync 0.1.0 put aside when it could not record a set: its
// intervals are carried over, and the next restore takes no base from it.
TEST(Drift, AHistoryPutAsideIsCarriedOver) {
    const Drift drift(0);
    const std::string aside = HistoryText(RealNowSeconds() - hours(20), 8, 20, 0.5);
    std::ofstream(drift.Sim().Dir() + "/drift.unrecorded") << aside;
    const SimChip::Result status = drift.Run("status");
    EXPECT_TRUE(status.out.starts_with("+20.0 ppm ")) << status.out;
    EXPECT_NE(status.out.find("; a restore would not correct it: its last set ("), std::string::npos) << status.out;
    EXPECT_EQ(drift.Run("measure").status, 0);
    const std::string history = drift.History();
    EXPECT_NE(history.find(WrittenRecords(aside)), std::string::npos) << history;
    EXPECT_NE(history.find(" - failed no "), std::string::npos) << history;
}

// A restore after the board's reboot: the clock 40 years behind and unsynchronised; how far off it leaves the clock, in
// s.
double RestoredOff(const Drift& drift, double ppm, std::string& said) {
    drift.Sim().Configure("ticks\nrate-ppm " + std::to_string(ppm) + "\n");
    drift.Sim().SetClockOffset(-duration_cast<nanoseconds>(years(40)).count());
    const SimChip::Result restored =
        drift.Sim().RunProgram(RESTORE_BINARY, {}, {"STATE_DIRECTORY=" + drift.Sim().Dir(), "I2CSIM_LOG=off"});
    EXPECT_EQ(restored.status, 0) << restored.err;
    said = restored.err;
    return static_cast<double>(drift.Sim().ClockOffset()) / kNs;
}

// How many intervals the estimate rests on, as drift status says it.
std::string IntervalsCounted(const Drift& drift) {
    std::smatch over;
    const std::string out = drift.Run("status").out;
    EXPECT_TRUE(std::regex_search(out, over, std::regex(" over ([0-9]+) intervals "))) << out;
    return over.empty() ? "" : over[1].str();
}

// A day of timed sets three hours apart: an estimate a restore corrects by.
void ADayOfSets(const Drift& drift) {
    drift.TimedSet();
    for (int set = 0; set < 8; ++set) {
        drift.Sim().AdvanceTime(3 * kHour);
        drift.TimedSet();
    }
}

// Another tool sets a chip 20 ppm fast 30 days after its last timed set,
// leaving rtcsync's mark: the shutdown's check, or the next timed set,
// sees a chip much nearer the clock than its drift allows, and no restore
// corrects the fresh set by 30 days' drift (52 s). A chip as its history
// expects is left to its correction.
TEST(Drift, ASetByAnotherHandIsNoticed) {
    const struct {
        const char* name;
        bool anotherHand;
        bool byTimedSet; // else by the check at shutdown
    } cases[] = {
        {"seen at shutdown", true, false}, {"seen by the next timed set", true, true}, {"no other hand", false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Drift drift(20, true);
        ADayOfSets(drift);
        const std::string counted = IntervalsCounted(drift);
        drift.Sim().AdvanceTime(30 * 24 * kHour);
        if (c.anotherHand) SetByAnotherHand(drift);
        const SimChip::Result status = drift.Sim().RunProgram(STATUS_BINARY, {}, {"I2CSIM_LOG=off"});
        EXPECT_EQ(status.out.find("a restore corrects it, now by 5") == std::string::npos, c.anotherHand) << status.out;
        EXPECT_EQ(status.out.find("it was set since by another hand") != std::string::npos, c.anotherHand)
            << status.out;
        const std::string said = c.byTimedSet ? drift.TimedSet() : drift.Run("check").err;
        EXPECT_EQ(said.find("it was set since by another hand, or its drift changed") != std::string::npos,
                  c.anotherHand)
            << said;
        if (c.byTimedSet) {
            EXPECT_NE(drift.History().find(" hand "), std::string::npos) << drift.History();
            EXPECT_EQ(IntervalsCounted(drift), counted) << "its interval does not count";
        } else {
            const auto regs = drift.Sim().Registers();
            EXPECT_EQ(regs[0x08] == 0 && regs[0x09] == 0 && regs[0x0A] == 0, c.anotherHand)
                << "the base dropped with the mark";
        }
        drift.Sim().AdvanceTime(kHour);
        std::string restored;
        const double off = RestoredOff(drift, 20, restored);
        // An hour's drift is 72 ms; the wrong correction 52 s. Corrected for 30 days, what is left is the
        // estimate's error over them (a loaded machine measures each 3 h interval less finely).
        EXPECT_LT(std::abs(off), c.anotherHand ? 0.2 : 2.0) << restored;
        EXPECT_EQ(restored.find(", corrected by -5") != std::string::npos, !c.anotherHand) << restored;
    }
}

// Another hand's set found by the timed run's measurement drops the base
// then, whatever the set after it does: failed before its frame (the bus
// refused it, or it was busy) or killed, the run says what the chip holds,
// and no restore corrects the other hand's set by the drift since rtcsync's.
TEST(Drift, AnotherHandsSetFoundBeforeAFailedSetDropsItsBase) {
    const struct {
        const char* name;
        const char* fault; // the set's, after the measurement
        const char* result;
        const char* status;
        const char* left;
    } cases[] = {
        {"the bus refused", "fail-open EIO\n", "exit-code", "1", "failed (status 1) before the chip was set: "},
        {"the bus busy", "fail-slave EBUSY\n", "exit-code", "1", "failed (status 1) before the chip was set: "},
        {"killed", nullptr, "signal", "KILL", "was killed (SIGKILL) before the chip was set: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Drift drift(20, true);
        ADayOfSets(drift);
        drift.Sim().AdvanceTime(3 * 24 * kHour);
        SetByAnotherHand(drift);
        const SimChip::Result measured = drift.Run("measure");
        EXPECT_NE(measured.err.find("its base is dropped"), std::string::npos) << measured.err;
        if (c.fault != nullptr) {
            drift.Sim().Configure(std::string("ticks\nclock-synced\nrate-ppm 20\n") + c.fault);
            const SimChip::Result set = drift.Set();
            EXPECT_EQ(set.status, 1) << set.out << set.err;
            drift.Sim().Configure("ticks\nclock-synced\nrate-ppm 20\n");
        }
        const SimChip::Result finished =
            drift.Run("finished", {std::string("SERVICE_RESULT=") + c.result, std::string("EXIT_STATUS=") + c.status});
        const std::string left = std::string(c.left) + "it holds a set by another hand (found by the measurement "
                                                       "before it), and no restore corrects it from an older set";
        EXPECT_NE(finished.err.find(left), std::string::npos) << finished.err;
        const SimChip::Result status = drift.Sim().RunProgram(STATUS_BINARY, {}, {"I2CSIM_LOG=off"});
        EXPECT_NE(status.out.find("verdict:      the last timed set " + left), std::string::npos) << status.out;
        EXPECT_NE(status.out.find("a restore would not correct it: the chip was found set by another hand at "),
                  std::string::npos)
            << status.out;
        drift.Sim().AdvanceTime(kHour);
        std::string restored;
        const double off = RestoredOff(drift, 20, restored);
        EXPECT_LT(std::abs(off), 0.2) << restored; // an hour's drift is 72 ms; the old base's correction 5 s
        EXPECT_EQ(restored.find(", corrected by"), std::string::npos) << restored;
    }
}

// A kernel driver bound for a week (the i2c-rtc overlay tried, then taken
// out): every timed run finds the chip held, and what the kernel wrote
// meanwhile is unseen, its mark rtcsync's own. No restore corrects across the
// spell, unless the first measurement after it finds the chip where its
// drift puts it; a chip the kernel set begins a new line of history.
TEST(Drift, NoBaseAcrossAKernelDriversSpell) {
    for (const bool kernelSetIt : {true, false}) {
        SCOPED_TRACE(kernelSetIt ? "the kernel set it" : "untouched");
        const Drift drift(20, true);
        ADayOfSets(drift);
        const std::string counted = IntervalsCounted(drift);
        drift.Sim().BindDriver(0, "rtc-ds1307");
        for (int day = 0; day < 7; ++day) {
            drift.Sim().AdvanceTime(24 * kHour);
            const SimChip::Result measured = drift.Run("measure");
            EXPECT_EQ(measured.status, 1);
            EXPECT_NE(measured.err.find("the kernel driver rtc-ds1307 holds the chip"), std::string::npos)
                << measured.err;
            EXPECT_EQ(drift.Set().status, 1);
            drift.Finished("exit-code", 1);
        }
        std::filesystem::remove_all(drift.Sim().Dir() + "/sys");
        if (kernelSetIt) SetByAnotherHand(drift);
        // Seven runs that found the chip held: the spell's first and latest are kept.
        const std::string history = drift.History();
        int records = 0;
        std::istringstream lines(history);
        for (std::string line; std::getline(lines, line);) records += line.ends_with(" driver - - -") ? 1 : 0;
        EXPECT_EQ(records, 2) << history;
        const std::string spell = "the chip was in a kernel driver's hands from ";
        EXPECT_NE(drift.Run("status").out.find("a restore would not correct it: " + spell), std::string::npos)
            << drift.Run("status").out;
        std::string restored;
        const double off = RestoredOff(drift, 20, restored);
        if (kernelSetIt) {
            EXPECT_LT(std::abs(off), 0.2) << restored;
        }
        EXPECT_NE(restored.find("no drift correction: " + spell), std::string::npos) << restored;
        drift.Sim().Configure("ticks\nclock-synced\nrate-ppm 20\n");
        drift.Sim().SetClockOffset(0);
        const std::string said = drift.TimedSet();
        EXPECT_NE(said.find(kernelSetIt ? "a new line of history begins here" : "so that set stays its base"),
                  std::string::npos)
            << said;
        drift.Sim().AdvanceTime(3 * kHour);
        drift.TimedSet();
        const std::string now = drift.Run("status").out;
        if (kernelSetIt) {
            EXPECT_NE(now.find(" over 1 intervals "), std::string::npos) << now;
        } else {
            EXPECT_NE(now.find(" over " + std::to_string(std::stoi(counted) + 1) + " intervals "), std::string::npos)
                << now;
        }
    }
}

// A drift history from another board (a card cloned from a golden image, or
// a chip moved into another board) never corrects this chip by the other's
// drift, before or after any number of timed sets: its intervals start a
// line of their own.
TEST(Drift, AnotherChipsHistoryIsNotItsDrift) {
    const Drift board(20, true);
    ADayOfSets(board);
    const struct {
        const char* name;
        std::uint32_t mark; // what the chip carries
        int sets;           // timed sets on it before the restore
    } cases[] = {{"a fresh chip, one set", 0, 1},
                 {"a chip from another board, one set", 0x5a5a5a, 1},
                 {"a fresh chip, 12 sets", 0, 12}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Drift drift(0, true);
        // The same day passes on this board, so that the history is no later than its clock.
        drift.Sim().AdvanceTime(25 * kHour);
        std::ofstream(drift.Sim().Dir() + "/drift") << board.History();
        drift.Sim().ChangeRegisters([&](auto& regs) {
            for (std::size_t i = 0; i < 3; ++i) regs[0x08 + i] = static_cast<std::uint8_t>(c.mark >> (8 * i));
        });
        for (int set = 0; set < c.sets; ++set) {
            if (set > 0) drift.Sim().AdvanceTime(kHour);
            const std::string said = drift.TimedSet();
            if (set == 0) {
                EXPECT_NE(said.find("a new line of history begins here"), std::string::npos) << said;
            }
        }
        const SimChip::Result status = drift.Run("status");
        // Each of the other board's set tries is a record (a busy machine makes more of them).
        EXPECT_NE(status.out.find("; the " + std::to_string(board.SetsRun()) + " records up to "), std::string::npos)
            << status.out;
        EXPECT_NE(status.out.find(" are another chip's or another base's: kept, and not counted"), std::string::npos)
            << status.out;
        drift.Sim().AdvanceTime(72 * kHour);
        std::string restored;
        const double off = RestoredOff(drift, 0, restored);
        // The other chip's 20 ppm over three days would be 5.2 s; this chip keeps time.
        EXPECT_LT(std::abs(off), 0.2) << restored;
    }
}

// drift status says what a restore would do with the estimate, by the restore's own rules.
TEST(Drift, TheStatusSaysWhatARestoreWouldDo) {
    const Drift drift(0);
    std::ofstream(drift.Sim().Dir() + "/drift") << HistoryText(RealNowSeconds() - hours(20), 8, -1e6, 0.5);
    const SimChip::Result status = drift.Run("status");
    EXPECT_EQ(status.status, 0) << status.err;
    const std::string estimate = status.out.substr(0, status.out.find('\n') + 1);
    EXPECT_TRUE(estimate.ends_with("; a restore would not correct it: the drift estimate, -1000000 ppm, is beyond the "
                                   "500 ppm that no crystal module drifts\n"))
        << status.out;
    EXPECT_NE(status.out.find("\ntrim: none: no measurement in the history read an aging offset"), std::string::npos)
        << status.out;
}

// The correction starts from the chip's last set, whoever made it and
// whatever went wrong around it: three days of -150 ppm, then a set, then a
// restore an hour later must correct by the hour's drift, not four days',
// or not at all where the set leaves no mark the restore can trust.
TEST(Drift, TheCorrectionStartsFromTheChipsLastSet) {
    const struct {
        const char* name;
        const char* config; // while the measure before the last set runs
        bool byHand;        // rtcsync set-time alone, as a user would run it
        std::optional<rlim_t> maxFileSize;
        const char* said;
    } cases[] = {
        // The hour's 0.54 s, and what the set left (more on a loaded machine); four days' would be 52 s.
        {"timed, its measure before failed", "fail-read EIO\n", false, std::nullopt, ", corrected by +0.5"},
        // Recorded, but only the set service marks the chip: uncorrected until the next timed set.
        {"set by hand", "", true, std::nullopt,
         "; no drift correction: the chip does not carry the mark of its last recorded set"},
        // No room for the set's record: the history stays as it was, and the zeroed mark leaves the restore
        // uncorrected.
        {"no room for its record", "", true, 200,
         "; no drift correction: the chip does not carry the mark of its last recorded set"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Drift drift(-150);
        drift.TimedSet();
        for (int set = 0; set < 8; ++set) {
            drift.Sim().AdvanceTime(3 * kHour);
            drift.TimedSet();
        }
        const std::string before = drift.History();
        drift.Sim().AdvanceTime(72 * kHour);
        drift.Sim().Configure(std::string("ticks\nclock-synced\nrate-ppm -150\n") + c.config);
        if (!c.byHand) {
            EXPECT_EQ(drift.Run("measure").status, 1);
        }
        drift.Sim().Configure("ticks\nclock-synced\nrate-ppm -150\n");
        SimChip::Launch limited;
        limited.maxFileSize = c.maxFileSize;
        const SimChip::Result set = drift.Set(limited);
        EXPECT_TRUE(Drift::SetTheChip(set)) << set.out << set.err;
        if (!c.byHand) {
            EXPECT_EQ(drift.Run("settled").status, 0);
        }

        drift.Sim().Configure("ticks\nrate-ppm -150\n");
        drift.Sim().AdvanceTime(kHour);
        drift.Sim().SetClockOffset(-duration_cast<nanoseconds>(years(40)).count());
        const SimChip::Result restore =
            drift.Sim().RunProgram(RESTORE_BINARY, {}, {"STATE_DIRECTORY=" + drift.Sim().Dir(), "I2CSIM_LOG=off"});
        EXPECT_EQ(restore.status, 0) << restore.err;
        EXPECT_NE(restore.err.find(c.said), std::string::npos) << restore.err;
        const double off = static_cast<double>(drift.Sim().ClockOffset()) / kNs;
        // Uncorrected, the hour's drift is 0.54 s, more for a set left late and the time a slow machine takes
        // (the chip drifts in it too); from the timed set four days before it would be 52 s.
        EXPECT_LT(std::abs(off), c.byHand ? 2.0 : 0.2) << "the restored clock is " << off << " s off";
        if (c.maxFileSize) {
            EXPECT_EQ(drift.History(), before) << "every interval measured before is kept";
        }
    }
}

// A record from a wrong clock never blocks the truth: once the clock is
// synchronised, records dated after it are set aside, kept apart and counted
// for nothing, and the records after them go on; while it is not, a set the
// history cannot place in time order leaves it as it was.
TEST(Drift, RecordsFromAClockAheadAreSetAside) {
    const Drift drift(0);
    const std::string future = HistoryText(RealNowSeconds() + days(365), 3, 0, 0.5);
    std::ofstream(drift.Sim().Dir() + "/drift") << future;
    drift.Sim().Configure("ticks\n");
    EXPECT_TRUE(Drift::SetTheChip(drift.Set()));
    EXPECT_EQ(drift.History(), future) << "an unsynchronised clock cannot tell which is wrong";
    const std::size_t unrecorded = drift.SetsRun(); // a late one's retry too

    drift.Sim().Configure("ticks\nclock-synced\n");
    const SimChip::Result status =
        drift.Sim().RunProgram(STATUS_BINARY, {}, {"STATE_DIRECTORY=" + drift.Sim().Dir(), "I2CSIM_LOG=off"});
    EXPECT_NE(status.out.find("later than the synchronised clock: it was made from a wrong clock; set the chip again: "
                              "sudo rtcsync set-time"),
              std::string::npos)
        << status.out;
    // The status's advice, taken: the set is recorded, the future records set aside.
    EXPECT_TRUE(Drift::SetTheChip(drift.Set()));
    const std::string history = drift.History();
    EXPECT_EQ(history.find(WrittenRecords(future)), std::string::npos) << history;
    EXPECT_NE(history.find(" - set no "), std::string::npos) << "the set is recorded: " << history;
    std::ifstream aheadFile(drift.Sim().Dir() + "/drift.ahead");
    const std::string ahead{std::istreambuf_iterator<char>(aheadFile), {}};
    EXPECT_NE(ahead.find(WrittenRecords(future)), std::string::npos) << "kept apart, not lost: " << ahead;

    // Timed sets go on from there, and the last set's metric is the real one.
    for (int set = 0; set < 3; ++set) {
        drift.Sim().AdvanceTime(kHour);
        const std::string said = drift.TimedSet();
        EXPECT_EQ(said.find("left out"), std::string::npos) << said;
    }
    const auto kept = Timekeeping::ParseHistory(drift.History());
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->size(), drift.SetsRun() - unrecorded)
        << "every set but the unsynchronised ones: " << drift.History();
    std::ifstream metrics(drift.TextfileDir() + "/rtcsync.prom");
    const std::string textfile{std::istreambuf_iterator<char>(metrics), {}};
    const auto at = textfile.find("\nrtcsync_last_set_timestamp_seconds ");
    ASSERT_NE(at, std::string::npos) << textfile;
    const double lastSet = std::stod(textfile.substr(at + 36));
    EXPECT_LE(lastSet, static_cast<double>(RealNowSeconds().time_since_epoch().count()) + 86400.0 * 2) << textfile;
}

// Runs side by side take turns: each keeps what the others added.
TEST(Drift, RunsSideBySideKeepEveryRecord) {
    const Drift drift(0);
    std::ofstream(drift.Sim().Dir() + "/drift") << HistoryText(RealNowSeconds() - hours(20), 18, 0, 0.5);
    std::vector<SimChip::Started> runs;
    for (int run = 0; run < 6; ++run) {
        runs.push_back(drift.Sim().StartProgram(DRIFT_BINARY, {"measure"}, {"I2CSIM_LOG=off"}, {},
                                                "measure" + std::to_string(run)));
    }
    for (const auto& run : runs) {
        const SimChip::Result result = drift.Sim().Finish(run);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err.find("Cannot"), std::string::npos) << result.err;
    }
    const std::string history = drift.History();
    EXPECT_EQ(std::count(history.begin(), history.end(), '\n'), 2 + 18 + 6) << history;
}

// The history keeps its newest 400 records, and what it keeps reads back.
TEST(Drift, TheHistoryKeepsItsNewest400) {
    const Drift drift(0);
    const std::string full = HistoryText(RealNowSeconds() - hours(401), 400, 0, 0.5);
    std::ofstream(drift.Sim().Dir() + "/drift") << full;
    CarryMarkOf(drift.Sim(), full);
    EXPECT_EQ(drift.Run("measure").status, 0);
    const std::string kept = drift.History();
    EXPECT_EQ(std::count(kept.begin(), kept.end(), '\n'), 2 + 400);
    const std::string written = WrittenRecords(full);
    const std::size_t second = written.find('\n') + 1;
    EXPECT_NE(kept.find(written.substr(second, written.find('\n', second) + 1 - second)), std::string::npos)
        << "the second record is kept";
    EXPECT_EQ(kept.find(written.substr(0, second)), std::string::npos) << "the first is dropped";
    const SimChip::Result status = drift.Run("status");
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_TRUE(status.out.starts_with("+0.0 ppm ")) << status.out;
}

TEST(Drift, AStepOfTheSystemClockLeavesItsIntervalOut) {
    const Drift drift(20);
    drift.TimedSet();
    drift.Sim().AdvanceTime(kHour);
    drift.Sim().SetClockOffset(kNs / 2); // stepped half a second, as a time client might
    const std::string line = drift.TimedSet();
    EXPECT_NE(line.find("this interval does not count (the system clock was stepped in it); no drift estimate yet"),
              std::string::npos)
        << line;
    EXPECT_NE(drift.History().find(" yes "), std::string::npos) << drift.History();
}

// A chip that lost power between sets lost time, not drift: the measurement before the next set is left
// out, so the interval ending there does not count, and the set starts the next one.
TEST(Drift, APowerLossLeavesItsIntervalOut) {
    const Drift drift(20);
    drift.TimedSet();
    const std::size_t lost = drift.SetsRun(); // the first record after the power loss
    drift.Sim().AdvanceTime(kHour);
    auto regs = drift.Sim().Registers();
    std::vector<std::uint8_t> image(regs.begin(), regs.begin() + 0x10);
    image[0] = 0x00; // back to the start of its minute, as a chip on no power stops
    image[0x0F] = 0x80;
    drift.Sim().SetRegisters(image);
    const SimChip::Result measured = drift.Run("measure");
    EXPECT_EQ(measured.status, 0);
    EXPECT_EQ(measured.err,
              "rtcsync-drift: the clock chip lost power since its last set (its oscillator-stop flag is set), so the "
              "time it lost is no drift; nothing measured\n");
    EXPECT_TRUE(Drift::SetTheChip(drift.Set()));
    EXPECT_EQ(drift.Run("settled").status, 0);
    const std::size_t next = drift.SetsRun(); // the next timed set's first record
    // Three hours: each end is measured to a few ms under a wrapper on a loaded machine.
    drift.Sim().AdvanceTime(3 * kHour);
    const std::string line = drift.TimedSet();
    EXPECT_NE(line.find("the clock chip was "), std::string::npos) << line;
    const auto history = Timekeeping::ParseHistory(drift.History());
    ASSERT_TRUE(history.has_value()) << drift.History();
    ASSERT_EQ(history->size(), drift.SetsRun()) << "every set recorded, retries too: " << drift.History();
    EXPECT_FALSE((*history)[lost].chipLeadMs.has_value())
        << "the set after the power loss was measured before: " << drift.History();
    EXPECT_FALSE(Timekeeping::IntervalPpm(*history, lost).has_value());
    ASSERT_TRUE(Timekeeping::IntervalPpm(*history, next).has_value()) << drift.History();
    EXPECT_NEAR(*Timekeeping::IntervalPpm(*history, next), 20, 2) << drift.History();
}

TEST(Drift, AFullDiskKeepsTheHistoryAndTheSet) {
    if (UnderWrapper()) GTEST_SKIP() << "the wrapper's log would meet the file size limit too";
    const Drift drift(20);
    for (int set = 0; set < 6; ++set) {
        drift.TimedSet();
        drift.Sim().AdvanceTime(kHour);
    }
    const std::string before = drift.History();
    SimChip::Launch full;
    full.maxFileSize = before.size() + 10; // the next history no longer fits
    const SimChip::Started run = drift.Sim().StartProgram(
        DRIFT_BINARY, {"measure"}, {"STATE_DIRECTORY=" + drift.Sim().Dir(), "I2CSIM_LOG=off"}, full, "full");
    const SimChip::Result measured = drift.Sim().Finish(run);
    EXPECT_EQ(measured.status, 1);
    EXPECT_NE(
        measured.err.find("rtcsync-drift: Cannot write " + drift.Sim().Dir() + "/drift.new: File too large (EFBIG)"),
        std::string::npos)
        << measured.err;
    EXPECT_NE(measured.err.find("; the drift history was left as it was\n"), std::string::npos) << measured.err;
    EXPECT_EQ(drift.History(), before);
    EXPECT_FALSE(std::ifstream(drift.Sim().Dir() + "/drift.new").good()) << "nothing left half written";
    EXPECT_TRUE(Drift::SetTheChip(drift.Set()));
}

// A settled measurement belongs to a set of the last 5 minutes, and to no older one.
// Only a set that reached the chip gets its measurement after and its mark:
// one long past, or one whose frame failed, gets nothing.
TEST(Drift, ASettleRecordsOnlyASetJustMade) {
    const struct {
        const char* name;
        bool failed;
        long long laterNs;
        const char* kept; // what the set's record stays
    } cases[] = {{"long after its set", false, 301LL * kNs, " set no "},
                 {"after a set that failed", true, 0, " failed no "}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Drift drift(0);
        drift.TimedSet();
        drift.Sim().AdvanceTime(kHour);
        const auto marked = drift.Sim().Registers();
        EXPECT_EQ(drift.Run("measure").status, 0);
        if (c.failed) {
            drift.Sim().Configure("ticks\nclock-synced\nfail-write EIO\n");
            EXPECT_EQ(drift.Set().status, 255);
            drift.Sim().Configure("ticks\nclock-synced\n");
        } else {
            EXPECT_TRUE(Drift::SetTheChip(drift.Set()));
        }
        drift.Sim().AdvanceTime(c.laterNs);
        const SimChip::Result settled = drift.Run("settled");
        EXPECT_EQ(settled.status, 0);
        EXPECT_EQ(settled.err, "rtcsync-drift: no set in the last 5 min to follow; nothing recorded\n");
        EXPECT_NE(drift.History().find(c.kept), std::string::npos) << "the set stays unmeasured: " << drift.History();
        const auto regs = drift.Sim().Registers();
        if (c.failed) {
            EXPECT_TRUE(std::equal(regs.begin() + 0x08, regs.begin() + 0x0B, marked.begin() + 0x08))
                << "no mark written";
        }
    }
}

TEST(Drift, MeasuresOnlyASynchronisedClock) {
    SimChip sim;
    sim.Configure("ticks\n");
    sim.SetRegisters(k2040);
    const SimChip::Result measured = sim.RunProgram(DRIFT_BINARY, {"measure"}, {"STATE_DIRECTORY=" + sim.Dir()});
    EXPECT_EQ(measured.status, 0);
    EXPECT_EQ(measured.err, "rtcsync-drift: the system clock is not synchronised; nothing measured\n");
    EXPECT_FALSE(std::ifstream(sim.Dir() + "/drift").good());
    EXPECT_EQ(sim.Log().find("rdwr"), std::string::npos) << "the chip was not read";
}

} // namespace
